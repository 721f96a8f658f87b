// The help text every bridge program prints before its plugin library's own options.
#pragma once

#include <cstdio>
#include <string_view>

#include "zelk-plugin-lib/args/args.h"

namespace zelk::plugins::bridge::cmd {

// Prints `text` on standard output when an argument asks for help; the plugin library then prints
// its options and ends the program.
inline void HelpIfAsked(int argc, char** argv, std::string_view text) {
  if (!plugin_lib::args::HelpAsked(argc, argv)) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputs(
      "\nStarted by tolzelkd (tolzelk plugin load <this program>), it serves plugin API v1; "
      "an\n"
      "argument holding -plugin-api-v2 makes it serve plugin API v2. The plugin library's\n"
      "options follow.\n\n",
      stdout);
  std::fflush(stdout);
}

}  // namespace zelk::plugins::bridge::cmd
