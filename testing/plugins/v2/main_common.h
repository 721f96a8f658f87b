// What the three v2 test plugin programs' main functions share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/plugins/v2/mock_plugins.h"

namespace zelk::testing::plugins::v2 {

// Prints `help` and the settings' help to standard output when the arguments ask for help (the
// runner then prints its own options and ends with status 1).
inline void PrintHelpWhenAsked(int argc, char** argv, const char* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") {
      std::fputs(help, stdout);
      std::fputs(kSettingsHelp, stdout);
      std::fputs("\nThe library's options follow on standard error.\n", stdout);
      std::fflush(stdout);
      return;
    }
    if (a.empty() || a[0] != '-') return;
  }
}

// The settings of environment variable `env`; on failure prints the reason and ends the program
// with status 2.
inline ProcessSettings SettingsOrExit(const char* env, const char* default_name) {
  auto s = ReadProcessSettings(std::getenv(env), default_name);
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", env, s.error().Text().c_str());
    std::exit(2);
  }
  return *s;
}

}  // namespace zelk::testing::plugins::v2
