// Where the test program zelk-exec-fixture is; see main.cc (or its --help) for its steps.
#pragma once

#include <string>

namespace zelk::testing::exec_fixture {

// Path of the built program.
std::string ExecFixturePath();

}  // namespace zelk::testing::exec_fixture
