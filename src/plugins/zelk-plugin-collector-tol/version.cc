/*
 * Turns the build's version text into a semantic version, with a default-constructed one when the
 * text does not parse.
 */
#include "plugins/zelk-plugin-collector-tol/version.h"

#ifndef ZELK_TOL_VERSION
#define ZELK_TOL_VERSION "0.0.0"
#endif

namespace zelk::plugins::tol {

std::string_view BuildVersionText() { return ZELK_TOL_VERSION; }

pkg::semverutil::Version SafeParseVersion(std::string_view text) {
  return pkg::semverutil::FromString(text).value_or(pkg::semverutil::Version{});
}

const pkg::semverutil::Version& ProgramVersion() {
  // The first caller parses; concurrent callers wait for it.
  static const pkg::semverutil::Version version = SafeParseVersion();
  return version;
}

}  // namespace zelk::plugins::tol
