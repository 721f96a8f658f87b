// The version reader of the log plugins: tolerant of a leading "v", surrounding white space,
// leading zeros and missing minor or patch parts, and never failing.
#pragma once

#include <string_view>

#include "pkg/semverutil/semverutil.h"

namespace zelk::plugins::logs::utils {

// "v1.2" is 1.2.0 and " 01.02.03 " is 1.2.3; "1.2.3-rc.1+b5" keeps its pre-release and build
// identifiers. A text that still does not read, and a short version with pre-release or build
// identifiers ("1.2-beta"), gives 0.0.0.
pkg::semverutil::Version SafeParseVersion(std::string_view text);

}  // namespace zelk::plugins::logs::utils
