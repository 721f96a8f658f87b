// A container's log stream through the container log collector's reader, from the engine's
// answer in memory handed over in pieces whose sizes the input's first byte picks; the byte also
// picks the terminal form (raw text) or the engine's frames, whether the stream ends with a
// transfer error, and after how many lines the taker goes away. Every line ends with a line feed,
// a terminal's lines are the text itself, a frame's line is no longer than the stream, and the
// reader stops when the taker is gone.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/docker/docker.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/dockerlogs/dockerlogs.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

// The engine's answer, `chunk` bytes at most per read; at its end 0, or the error of a broken
// transfer.
class MemoryStream final : public zelk::pkg::docker::Stream {
 public:
  MemoryStream(std::string_view in, size_t chunk, bool broken)
      : in_(in), chunk_(chunk), broken_(broken) {}

  zelk::Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return 0;
    n = std::min({n, chunk_, in_.size() - at_});
    if (n == 0 && broken_) return zelk::Fail("connection reset by peer");
    std::copy_n(in_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string_view in_;
  size_t chunk_;
  bool broken_;
  size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace

// The reader holds no more than the stream gave it: an allocation far beyond any input fails as a
// crash at once instead of taking the machine's memory.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const bool tty = pick & 1;
  const bool broken = pick & 2;
  const size_t stop_after = (pick >> 2) & 3;  // 0: the taker stays
  const size_t chunk = (pick >> 4) * 61 + 1;
  const std::string_view in = zelk::testing::fuzz::Text(data + 1, size - 1);
  MemoryStream stream(in, chunk, broken);
  std::string text;
  size_t lines = 0;
  bool gone = false;
  auto r = zelk::plugins::logs::dockerlogs::ReadContainerStream(
      stream, tty, "0123456789ab", zelk::pkg::log::Entry(), [&](std::string line) {
        ZELK_FUZZ_CHECK(!gone, "no line reaches a taker that has gone");
        ZELK_FUZZ_CHECK(!line.empty() && line.back() == '\n', "a line ends with a line feed");
        ZELK_FUZZ_CHECK(line.size() <= in.size() + 1, "a line is no longer than the stream");
        text += line;
        ++lines;
        if (stop_after != 0 && lines == stop_after) gone = true;
        return !gone;
      });
  if (!r) ZELK_FUZZ_CHECK(!r.error().Text().empty(), "a failed read says why");
  if (tty) {
    ZELK_FUZZ_CHECK(lines <= in.size(), "every terminal line consumes text");
    if (r && !gone) {
      // Line ends are made line feeds: the text without carriage returns and line feeds is the
      // stream's.
      auto bare = [](std::string_view s) {
        std::string out;
        for (char c : s) {
          if (c != '\r' && c != '\n') out += c;
        }
        return out;
      };
      ZELK_FUZZ_CHECK(bare(text) == bare(in), "a terminal's lines are its text");
    }
  } else {
    ZELK_FUZZ_CHECK(lines * 8 <= in.size(), "every frame has its header");
  }
  return 0;
}
