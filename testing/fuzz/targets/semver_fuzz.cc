// Semantic versions: the strict reader and the tolerant one every plugin version text goes
// through. A version that reads writes a text that reads back as the same version, and the order
// of two versions does not depend on which is asked first. The input is one text, or two
// separated by a line feed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/semverutil/semverutil.h"
#include "testing/fuzz/fuzz_support.h"

namespace semver = zelk::pkg::semverutil;

namespace {

std::optional<semver::Version> ReadOne(std::string_view text) {
  if (auto strict = semver::Parse(text)) {
    auto back = semver::Parse(strict->String());
    ZELK_FUZZ_CHECK(back.has_value() && semver::Compare(*back, *strict) == 0 &&
                        back->String() == strict->String(),
                    "a strict version's text reads back as itself");
  }
  auto tolerant = semver::FromString(text);
  if (!tolerant) return std::nullopt;
  auto back = semver::FromString(tolerant->String());
  ZELK_FUZZ_CHECK(back.has_value() && semver::Compare(*back, *tolerant) == 0,
                  "a tolerant version's text reads back as the same version");
  return *tolerant;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  const size_t lf = text.find('\n');
  auto a = ReadOne(text.substr(0, lf));
  if (lf == std::string_view::npos) return 0;
  auto b = ReadOne(text.substr(lf + 1));
  if (a && b) {
    ZELK_FUZZ_CHECK(semver::Compare(*a, *b) == -semver::Compare(*b, *a),
                    "comparing is antisymmetric");
    ZELK_FUZZ_CHECK(semver::Compare(*a, *a) == 0, "a version equals itself");
  }
  return 0;
}
