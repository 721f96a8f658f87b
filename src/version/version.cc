/*
 * Builds a function that writes the version text: an optional package line, the program's own line
 * and then one line per component.
 */
#include "version/version.h"

#include <fstream>

#include <fmt/format.h>

#include "zelk-nvutils/nvversion/nvversion.h"

namespace zelk::version {

const std::vector<BuildModule>& BuildInfo() {
  // Every library of the program is built from this tree, at the tree's version.
  static const std::vector<BuildModule> modules = {{"quorvel/zelk-agent", "4.14.10"}};
  return modules;
}

PrintFn Printer(std::string name, std::string version, std::string version_file) {
  // The function owns its three strings, so it may outlive the caller's. The version file is read
  // anew on each call.
  return [name = std::move(name), version = std::move(version),
          version_file = std::move(version_file)](std::ostream& out) {
    {
      std::ifstream in(version_file);
      if (in) {
        auto parsed = nvutils::nvversion::ParseVersionFile(in);
        if (auto it = parsed.versions.find(std::string(nvutils::nvversion::kAgentPackage));
            it != parsed.versions.end()) {
          out << fmt::format("package version: {}\n", it->second);
        }
      }
    }
    out << fmt::format("{} version: {}\n", name, version);
    const auto& modules = BuildInfo();
    if (modules.empty()) return;
    out << "\tbuilt with:\n";
    for (const auto& m : modules) {
      size_t at = m.path.find("zelk-");
      if (at == std::string::npos) continue;
      // Skips the five characters of "zelk-" and then cuts at the next slash: "zelk-agent" prints
      // as "agent". Without a slash the whole rest is kept.
      std::string part = m.path.substr(at + 5);
      part = part.substr(0, part.find('/'));
      out << fmt::format("\t{} ({})\n", part, m.version);
    }
  };
}

}  // namespace zelk::version
