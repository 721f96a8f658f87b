// Which plugin library a program of both plugin APIs runs: the daemon starts a plugin for plugin
// API v2 with "--plugin-api-v2" among its arguments, and for plugin API v1 with a launch argument
// of JSON text only.
//
//   int main(int argc, char** argv) {
//     if (args::UsePluginAPIv2(argc, argv)) return StartOnV2();
//     return StartOnV1();
//   }
//
// The test is a plain text search, so that an option the daemon or a wrapper joins with others
// ("--plugin-api-v2=true", a launcher's "x--plugin-api-v2") counts too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::plugin_lib::args {

// The text whose presence in any argument selects plugin API v2.
inline constexpr char kPluginAPIv2Marker[] = "-plugin-api-v2";

// True when at least one argument, the program's own path included, contains "-plugin-api-v2".
bool UsePluginAPIv2(const std::vector<std::string>& args);
bool UsePluginAPIv2(int argc, const char* const* argv);

// True when an argument after the program's path asks the plugin library for its help page: "-h",
// "--h", "-help" or "--help", as the library's option parser reads them.
bool HelpAsked(int argc, const char* const* argv);

// Writes `preface` to standard output when HelpAsked: a program's own description, which the
// plugin library's option list then follows before it ends the program.
void PrintIfHelpAsked(int argc, const char* const* argv, std::string_view preface);

}  // namespace zelk::plugin_lib::args
