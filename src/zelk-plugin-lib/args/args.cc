/*
 * Scans the program's arguments for two questions: the API marker may stand anywhere inside an
 * argument, while a help option must match a whole one.
 */
#include "zelk-plugin-lib/args/args.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace zelk::plugin_lib::args {

bool UsePluginAPIv2(const std::vector<std::string>& args) {
  return std::ranges::any_of(
      args, [](const std::string& a) { return a.find(kPluginAPIv2Marker) != std::string::npos; });
}

bool UsePluginAPIv2(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    // The null test must come first, since a string_view cannot be made from a null pointer.
    if (argv[i] != nullptr &&
        std::string_view(argv[i]).find(kPluginAPIv2Marker) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

bool HelpAsked(int argc, const char* const* argv) {
  // Starts at 1 to pass over the program's path.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

void PrintIfHelpAsked(int argc, const char* const* argv, std::string_view preface) {
  if (!HelpAsked(argc, argv)) return;
  std::fwrite(preface.data(), 1, preface.size(), stdout);
  // Flushing puts the preface out before anything written later past stdio's buffer.
  std::fflush(stdout);
}

}  // namespace zelk::plugin_lib::args
