#include "zelk-plugin-lib/args/args.h"

#include <algorithm>
#include <string_view>

namespace zelk::plugin_lib::args {

bool UsePluginAPIv2(const std::vector<std::string>& args) {
  return std::ranges::any_of(
      args, [](const std::string& a) { return a.find(kPluginAPIv2Marker) != std::string::npos; });
}

bool UsePluginAPIv2(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr &&
        std::string_view(argv[i]).find(kPluginAPIv2Marker) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace zelk::plugin_lib::args
