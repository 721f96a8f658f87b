// The three splits of syslog streams (lines, octet counting, automatic) through the stream
// reader, over the input fed in pieces whose sizes the input's first byte picks. Frames are
// pieces of the stream, the reader never holds more than its limit, and a datagram split once
// with the end flag consumes no more than it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "syslog-server/format.h"
#include "syslog-server/stream_reader.h"
#include "testing/fuzz/fuzz_support.h"

namespace ss = zelk::syslog_server;

namespace {

void Stream(std::string_view in, size_t chunk, ss::SplitFunc split) {
  // A small limit lets short inputs reach the frame limit too.
  constexpr size_t kLimit = 64;
  size_t at = 0;
  ss::StreamReader r(
      [&](char* buf, size_t n) -> zelk::Result<size_t> {
        n = std::min({n, chunk, in.size() - at});
        std::copy_n(in.data() + at, n, buf);
        at += n;
        return n;
      },
      split, kLimit);
  size_t frames = 0, bytes = 0;
  while (r.Scan()) {
    ZELK_FUZZ_CHECK(r.Frame().size() <= kLimit, "a frame fits in the reader's buffer");
    bytes += r.Frame().size();
    ZELK_FUZZ_CHECK(bytes <= in.size(), "frames are pieces of the stream");
    ZELK_FUZZ_CHECK(++frames <= in.size() + 1, "every frame but an empty last one consumes");
    (void)ss::Automatic().GetParser(r.Frame())->Parse();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  const std::string in(zelk::testing::fuzz::Text(data + 1, size - 1));
  for (ss::SplitFunc split : {ss::SplitFunc{ss::LineSplit}, ss::SplitFunc{ss::rfc6587ScannerSplit},
                              ss::SplitFunc{ss::automaticScannerSplit}}) {
    Stream(in, chunk, split);
    auto once = split(in, true);
    if (once) {
      ZELK_FUZZ_CHECK(once->advance <= in.size(), "a split consumes what it was given");
      if (once->frame) {
        ZELK_FUZZ_CHECK(once->frame->data() >= in.data() &&
                            once->frame->data() + once->frame->size() <= in.data() + in.size(),
                        "a frame lies inside the data");
      }
    }
    (void)ss::detect(in);
  }
  return 0;
}
