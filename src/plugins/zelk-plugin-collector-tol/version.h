// The version tol reports: the build's version text ("0.0.0" unless the build sets
// ZELK_TOL_VERSION) read with the tolerant version rules.
#pragma once

#include <string_view>

#include "pkg/semverutil/semverutil.h"

namespace zelk::plugins::tol {

// The build's version text.
std::string_view BuildVersionText();

// `text` as a semantic version ("v1.2" is 1.2.0); 0.0.0 when it does not read as one.
pkg::semverutil::Version SafeParseVersion(std::string_view text = BuildVersionText());

// The program's version, read once from the build's text. Its String() is the canonical text
// (major.minor.patch, "-" and the pre-release parts, "+" and the build parts).
const pkg::semverutil::Version& ProgramVersion();

}  // namespace zelk::plugins::tol
