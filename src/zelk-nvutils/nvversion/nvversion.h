// The agent package's version file: "Build: <id>" and "Package: <name> Version: <version>" lines.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::nvutils::nvversion {

// The agent's own package, whose version must be a semantic version.
inline constexpr std::string_view kAgentPackage = "quorvel-zelk-agent";
// Where the daemon and the publishers read the file.
inline constexpr std::string_view kVersionFilePath = "/opt/Quorvel/Zelk/VERSION";
// The longest line read, without its line end.
inline constexpr size_t kMaxLineBytes = 65'535;

struct VersionFile {
  // "Build" -> build id, package name -> version text.
  std::map<std::string, std::string> versions;
  // One error per line that could not be read; the lines that were read are kept all the same.
  std::vector<::zelk::Error> errors;
};

// Reads the file's lines (a carriage return before the line feed is dropped). A line whose part
// before the first ":" is "Build" is read as "Build: %s"; one whose part is "Package" as
// "Package: %s Version:%s"; other lines are skipped. A later line for the same name replaces an
// earlier one. Errors: "could not parse build line <line>, <reason>",
// "could not parse package line <line>, <reason>", "could not parse agent semver <version>,
// Malformed version: <version>" (nothing is stored), and "line <n> is longer than 65535 bytes"
// (the line is skipped, reading goes on).
VersionFile ParseVersionFile(std::istream& in);

// Whether `version` is a semantic version as the agent's package carries it: dot-separated
// numbers, an optional leading "v", an optional pre-release and build part of letters, digits,
// "-" and "~" ("4.14.10", "v1.2-rc.1+b~7").
bool IsAgentSemver(std::string_view version);

}  // namespace zelk::nvutils::nvversion
