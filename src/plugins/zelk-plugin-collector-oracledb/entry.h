// The entry of the zelk-plugin-collector-oracledb program: its --help, its version and the start
// of plugin library v1 with the Oracle collector. The program's main calls it with the collect
// wait of 40 s; the test twin with a shorter one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zelk::plugins::oracledb {

inline constexpr std::string_view kVersion = "v4.0.3";

// The major number of `text` read leniently ("v" and missing parts allowed), "0.0.0" when it
// does not read, and 1 in place of 0.
int64_t pluginVersion(std::string_view text);

// Runs the program on its arguments with a collect call waiting `wait` for its databases.
int Run(int argc, char** argv, std::chrono::nanoseconds wait);

}  // namespace zelk::plugins::oracledb
