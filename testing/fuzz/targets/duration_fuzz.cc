// Duration texts ("1m30s", "1.5µs"): the reader, and the writer's round trip. A text that reads
// writes a text that reads back as the same number of nanoseconds, and so does every number.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "pkg/duration/duration.h"
#include "testing/fuzz/fuzz_support.h"

namespace duration = zelk::pkg::duration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  if (auto n = duration::Parse(text)) {
    const std::string written = duration::Format(*n);
    auto back = duration::Parse(written);
    ZELK_FUZZ_CHECK(back.has_value() && *back == *n, "a written duration reads back");
  } else {
    ZELK_FUZZ_CHECK(!duration::QuoteForError(text).empty(), "error texts quote the input");
  }
  (void)duration::ParseChrono(text);

  if (size >= sizeof(int64_t)) {
    int64_t nanos;
    std::memcpy(&nanos, data, sizeof nanos);
    auto back = duration::Parse(duration::Format(nanos));
    ZELK_FUZZ_CHECK(back.has_value() && *back == nanos, "every duration's text reads back");
  }
  return 0;
}
