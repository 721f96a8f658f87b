// Semantic versions of plugins and the agent: strict Semantic Versioning 2.0.0 parsing, precedence
// ordering, and the tolerant reader every plugin version text goes through.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "pkg/errors/errors.h"

namespace zelk::pkg::semverutil {

// One pre-release identifier: numeric ("1", compared by value) or alphanumeric ("rc",
// compared by bytes). Numeric identifiers rank below alphanumeric ones.
struct PreRelease {
  std::string text;
  uint64_t number = 0;
  bool numeric = false;

  static PreRelease Numeric(uint64_t n);
  // An alphanumeric identifier taken as given, without validation: the marker identifiers
  // ("_lowest_") are not valid Semantic Versioning text and are only built in code.
  static PreRelease Alpha(std::string text);

  std::string String() const;
};

int Compare(const PreRelease& a, const PreRelease& b);

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<PreRelease> pre;
  std::vector<std::string> build;

  // "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+b7".
  std::string String() const;
};

// Precedence: major, minor, patch by value; a version with pre-release identifiers ranks below
// the same version without; identifiers compared left to right, a shorter list ranking lower
// when all shared ones are equal. Build identifiers are ignored, so == means "same precedence".
int Compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return Compare(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) {
  return Compare(a, b) <=> 0;
}

// Reads a text strictly as Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH with optional
// "-pre.release" and "+build.meta". Numbers and numeric pre-release identifiers must not have
// leading zeros.
Result<Version> Parse(std::string_view text);

// The marker version 0.0.0-take-any-newer-version: a reference without a version carries it and
// takes the newest loaded version. It ranks below 0.0.0 and every released version.
inline constexpr std::string_view kAnyNewerVersionText = "0.0.0-take-any-newer-version";
const Version& AnyNewerVersion();

// The marker version 0.0.0-_lowest_ that the REST routes stand for a missing version; it ranks
// below 0.0.0 (and below AnyNewerVersion), so it selects a plugin's node for all its versions.
inline constexpr std::string_view kLowestVersionText = "0.0.0-_lowest_";
const Version& LowestVersion();

// The error of a short version ("1.2-rc1") that carries pre-release or build identifiers.
inline constexpr std::string_view kShortVersionError =
    "Short version cannot contain PreRelease/Build meta data";

// The tolerant reader of version texts: white space around the text is ignored, the marker's text
// gives the marker itself, a leading "v" is dropped, leading zeros of the parts are dropped and a
// missing minor or patch part counts as 0 ("v1" is 1.0.0, " 01.002.3 " is 1.2.3). Everything
// else is then read strictly. Callers that fall back on a bad text take the zero version,
// FromString(t).value_or(Version{}).
Result<Version> FromString(std::string_view text);

}  // namespace zelk::pkg::semverutil

template <>
struct fmt::formatter<zelk::pkg::semverutil::Version> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const zelk::pkg::semverutil::Version& v, Ctx& ctx) const {
    std::string text = v.String();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
