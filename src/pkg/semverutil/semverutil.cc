/*
 * Parses, prints and orders semantic versions. Parse is strict: it cuts the text into three
 * numbers, then takes the build part and the pre-release part off the third, and checks each
 * piece. FromString is lenient: it trims the text, drops a leading v, fills in absent numbers and
 * strips leading zeros, then hands the rewritten text to Parse, so both share one set of checks.
 * Compare ranks the numbers first and the pre-release identifiers after them.
 */
#include "pkg/semverutil/semverutil.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::pkg::semverutil {
namespace {

using value::Quote;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The hyphen belongs to the identifier characters, so "rc-1" is one valid identifier.
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }
bool AllAlnum(std::string_view s) { return std::all_of(s.begin(), s.end(), IsAlnum); }
// A lone "0" is fine; "00" and "01" are not.
bool HasLeadingZero(std::string_view s) { return s.size() > 1 && s[0] == '0'; }

// Splits at the first two dots: the third part keeps any further dots. Returns the count.
size_t SplitThree(std::string_view s, std::array<std::string_view, 3>& parts) {
  // "1.2.3-a.b" gives "1", "2" and "3-a.b". The count is at least 1, as an empty text yields one
  // empty part.
  size_t n = 0;
  while (n < 2) {
    size_t i = s.find('.');
    if (i == std::string_view::npos) break;
    parts[n++] = s.substr(0, i);
    s.remove_prefix(i + 1);
  }
  parts[n++] = s;
  return n;
}

// Calls fn on every dot-separated identifier of s; stops at the first failure.
template <typename Fn>
Result<> ForEachIdentifier(std::string_view s, Fn&& fn) {
  // An empty text still makes one call with an empty identifier; that is how "1.2.3-" reaches the
  // check that refuses it.
  while (true) {
    size_t i = s.find('.');
    if (auto r = fn(s.substr(0, i)); !r) return r;
    if (i == std::string_view::npos) return {};
    s.remove_prefix(i + 1);
  }
}

Result<uint64_t> ParseNumber(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Failf("strconv.ParseUint: parsing {}: value out of range", Quote(s));
  }
  // from_chars stops at the first character it cannot use, so the end pointer is compared to make
  // sure the whole text was read.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Failf("strconv.ParseUint: parsing {}: invalid syntax", Quote(s));
  }
  return v;
}

// One of the three numbers: digits only, no leading zero.
Result<uint64_t> ParsePart(std::string_view s, std::string_view what, std::string_view title) {
  if (s.empty()) return Failf("{} number is empty", title);
  if (!AllDigits(s)) return Failf("Invalid character(s) found in {} number {}", what, Quote(s));
  if (HasLeadingZero(s))
    return Failf("{} number must not contain leading zeroes {}", title, Quote(s));
  return ParseNumber(s);
}

Result<PreRelease> ParsePreRelease(std::string_view s) {
  if (s.empty()) return Fail("Prerelease meta data can not be empty");
  // Digits alone make a numeric identifier, which compares by value, so 9 ranks below 10. A text
  // such as "1a" is alphanumeric, and there a leading zero is allowed.
  if (AllDigits(s)) {
    if (HasLeadingZero(s)) {
      return Failf("Numeric PreRelease version must not contain leading zeroes {}", Quote(s));
    }
    auto n = ParseNumber(s);
    if (!n) return Fail(n.error());
    return PreRelease::Numeric(*n);
  }
  if (!AllAlnum(s)) return Failf("Invalid character(s) found in prerelease {}", Quote(s));
  return PreRelease::Alpha(std::string(s));
}

Version MakeMarker(std::string_view identifier) {
  Version v;
  v.pre.push_back(PreRelease::Alpha(std::string(identifier)));
  return v;
}

}  // namespace

PreRelease PreRelease::Numeric(uint64_t n) {
  PreRelease p;
  p.number = n;
  p.numeric = true;
  p.text = std::to_string(n);
  return p;
}

PreRelease PreRelease::Alpha(std::string text) {
  PreRelease p;
  p.text = std::move(text);
  return p;
}

std::string PreRelease::String() const { return numeric ? std::to_string(number) : text; }

int Compare(const PreRelease& a, const PreRelease& b) {
  // Two numbers compare by value, a number ranks below a text, and two texts compare byte by byte.
  if (a.numeric && b.numeric) return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  if (a.numeric) return -1;
  if (b.numeric) return 1;
  int c = a.text.compare(b.text);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < pre.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre[i].String();
  }
  for (size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

// Build data is left out, so 1.0.0+a and 1.0.0+b compare as equal although String prints them
// differently.
int Compare(const Version& a, const Version& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) {
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  }
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = Compare(a.pre[i], b.pre[i])) return c;
  }
  // When the shared identifiers are equal the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

Result<Version> Parse(std::string_view text) {
  if (text.empty()) return Fail("Version string empty");
  std::array<std::string_view, 3> parts;
  if (SplitThree(text, parts) != 3) return Fail("No Major.Minor.Patch elements found");

  Version v;
  auto major = ParsePart(parts[0], "major", "Major");
  if (!major) return Fail(major.error());
  auto minor = ParsePart(parts[1], "minor", "Minor");
  if (!minor) return Fail(minor.error());
  v.major = *major;
  v.minor = *minor;

  std::string_view rest = parts[2];
  std::string_view build, pre;
  // The flags tell an empty part from an absent one: "1.2.3-" must fail, while "1.2.3" has no
  // pre-release at all.
  bool has_build = false, has_pre = false;
  // The plus is looked for first because build data may hold hyphens: in "1.2.3+a-b" the hyphen
  // belongs to the build part and there is no pre-release.
  if (size_t i = rest.find('+'); i != std::string_view::npos) {
    build = rest.substr(i + 1);
    rest = rest.substr(0, i);
    has_build = true;
  }
  if (size_t i = rest.find('-'); i != std::string_view::npos) {
    pre = rest.substr(i + 1);
    rest = rest.substr(0, i);
    has_pre = true;
  }
  auto patch = ParsePart(rest, "patch", "Patch");
  if (!patch) return Fail(patch.error());
  v.patch = *patch;

  if (has_pre) {
    auto r = ForEachIdentifier(pre, [&](std::string_view id) -> Result<> {
      auto p = ParsePreRelease(id);
      if (!p) return Fail(p.error());
      v.pre.push_back(std::move(*p));
      return {};
    });
    if (!r) return Fail(r.error());
  }
  if (has_build) {
    auto r = ForEachIdentifier(build, [&](std::string_view id) -> Result<> {
      if (id.empty()) return Fail("Build meta data can not be empty");
      if (!AllAlnum(id)) {
        return Failf("Invalid character(s) found in build meta data {}", Quote(id));
      }
      v.build.emplace_back(id);
      return {};
    });
    if (!r) return Fail(r.error());
  }
  return v;
}

const Version& AnyNewerVersion() {
  // Built once on first use and kept for the life of the program, so callers may hold the
  // reference.
  static const Version v = MakeMarker("take-any-newer-version");
  return v;
}

const Version& LowestVersion() {
  // The underscore is not an identifier character, so Parse cannot produce this value from any
  // text.
  static const Version v = MakeMarker("_lowest_");
  return v;
}

Result<Version> FromString(std::string_view text) {
  text = stringutils::TrimSpace(text);
  if (text == kAnyNewerVersionText) return AnyNewerVersion();

  text = stringutils::TrimSpace(text);
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  std::array<std::string_view, 3> parts;
  size_t n = SplitThree(text, parts);
  // A short version may not carry a suffix: "1.2-beta" is refused here, before zeros are added
  // behind it.
  if (n < 3 && parts[n - 1].find_first_of("+-") != std::string_view::npos) {
    return Fail(std::string(kShortVersionError));
  }
  std::string normal;
  // Filling "1" up to "1.0.0" adds four characters, the most this loop can add.
  normal.reserve(text.size() + 4);
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) normal += '.';
    if (i >= n) {
      normal += '0';
      continue;
    }
    std::string_view p = parts[i];
    // Leading zeros go, but one digit must stay: "01" becomes "1", "00" becomes "0", and "0-rc"
    // shrinks to "-rc" and gets its 0 back. An empty part is passed on unchanged for Parse to
    // refuse.
    if (p.size() > 1) {
      size_t zeros = p.find_first_not_of('0');
      p.remove_prefix(zeros == std::string_view::npos ? p.size() : zeros);
      if (p.empty() || !IsDigit(p[0])) normal += '0';
    }
    normal += p;
  }
  return Parse(normal);
}

}  // namespace zelk::pkg::semverutil
