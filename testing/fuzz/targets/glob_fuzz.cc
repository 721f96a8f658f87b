// Path patterns (pkg/paths Glob): a pattern either compiles or fails as a pattern syntax error,
// a compiled one matches any name without fault, and a pattern that spells a name out with every
// character escaped matches that name and no other.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/paths/glob.h"
#include "testing/fuzz/fuzz_support.h"

namespace paths = zelk::pkg::paths;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  // The first line is the pattern, the rest the name it is tried on.
  const size_t cut = text.find('\n');
  const std::string_view pattern = text.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? "" : text.substr(cut + 1);

  auto glob = paths::Glob::Compile(pattern);
  if (!glob) {
    ZELK_FUZZ_CHECK(glob.error().Is(paths::BadPattern()), "a refused pattern is a syntax error");
    return 0;
  }
  (void)glob->Match(name);
  (void)glob->Match(pattern);

  // The name spelled out literally: ASCII without "/", each character escaped.
  bool plain = true;
  std::string literal;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) >= 0x80) {
      plain = false;
      break;
    }
    literal += '\\';
    literal += c;
  }
  if (plain) {
    auto exact = paths::Glob::Compile(literal);
    ZELK_FUZZ_CHECK(exact.has_value(), "an escaped name is a valid pattern");
    ZELK_FUZZ_CHECK(exact->Match(name), "an escaped name matches itself");
    ZELK_FUZZ_CHECK(!exact->Match(std::string(name) + "x"), "an escaped name matches only itself");
  }
  return 0;
}
