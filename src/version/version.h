// The version printer of the programs: what "--version" writes.
//
//   auto print = version::Printer("tolzelk", "4.14.10");
//   print(std::cout);
//   // package version: 4.14.10-1      (only when the agent's version file names the package)
//   // tolzelk version: 4.14.10
//   //  built with:                    (a tab before "built with:"; then one line per component)
//
// The package line comes from the agent's version file (/opt/Quorvel/Zelk/VERSION); a file that
// does not open or lacks the agent's entry only leaves the line out.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::version {

// A component the program was built with: its path and its version.
struct BuildModule {
  std::string path;
  std::string version;
};

// The components of this build whose path holds "zelk-" (the project's own libraries).
const std::vector<BuildModule>& BuildInfo();

using PrintFn = std::function<void(std::ostream&)>;

// The printer for `name` and `version`, reading the version file at `version_file`.
PrintFn Printer(std::string name, std::string version,
                std::string version_file = "/opt/Quorvel/Zelk/VERSION");

}  // namespace zelk::version
