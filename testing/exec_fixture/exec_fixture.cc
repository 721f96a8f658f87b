/*
 * Hands out the path in ZELK_EXEC_FIXTURE_PATH, which must be defined at compile time.
 */
#include "testing/exec_fixture/exec_fixture.h"

namespace zelk::testing::exec_fixture {

std::string ExecFixturePath() { return ZELK_EXEC_FIXTURE_PATH; }

}  // namespace zelk::testing::exec_fixture
