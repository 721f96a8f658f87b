/*
 * Cuts buffered stream data into messages and picks the parser for each message. The split
 * functions look only at the bytes they are given and keep no state between calls: they return a
 * frame with the bytes to consume, ask for more data, or fail. The automatic format relies on
 * detect twice, once to choose the framing and once to choose the parser. Frames are views into
 * the caller's data, so they are usable only as long as that data stays in place.
 */
#include "syslog-server/format.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>

#include "syslog-server/rfc3164.h"
#include "syslog-server/rfc5424.h"

namespace zelk::syslog_server {
namespace {

// Both the fixed and the automatic format create RFC 3164 parsers here, so that each of them gets
// the same Location call before use.
std::unique_ptr<LogParser> NewRFC3164(std::string_view message) {
  auto p = std::make_unique<rfc3164::Parser>(message);
  p->Location(0);
  return p;
}

class RFC3164Format : public Format {
 public:
  std::unique_ptr<LogParser> GetParser(std::string_view message) const override {
    return NewRFC3164(message);
  }
  SplitFunc GetSplitFunc() const override { return nullptr; }
};

class RFC5424Format : public Format {
 public:
  std::unique_ptr<LogParser> GetParser(std::string_view message) const override {
    return std::make_unique<rfc5424::Parser>(message);
  }
  SplitFunc GetSplitFunc() const override { return nullptr; }
};

// Only the framing differs from RFC5424Format: the count is removed by the split, and the parser
// sees the bare message.
class RFC6587Format : public Format {
 public:
  std::unique_ptr<LogParser> GetParser(std::string_view message) const override {
    return std::make_unique<rfc5424::Parser>(message);
  }
  SplitFunc GetSplitFunc() const override { return rfc6587ScannerSplit; }
};

class AutomaticFormat : public Format {
 public:
  std::unique_ptr<LogParser> GetParser(std::string_view message) const override {
    // Every other result gets the RFC 3164 parser, including a message that itself starts with a
    // count, such as "12 <13>x".
    if (detect(message) == Detected::kRFC5424) return std::make_unique<rfc5424::Parser>(message);
    return NewRFC3164(message);
  }
  SplitFunc GetSplitFunc() const override { return automaticScannerSplit; }
};

// Accepts a sign, so "-5" is a number here; a value beyond 64 bits is not, as its status is
// kRange.
bool IsNumber(std::string_view text) {
  int64_t v = 0;
  return ParseSignedDecimal(text, &v) == NumberStatus::kOk;
}

}  // namespace

// Built on the first call and kept until the program ends, so the address is stable and can
// identify the format. The other three accessors work the same way.
const Format& RFC3164() {
  static const RFC3164Format f;
  return f;
}
const Format& RFC5424() {
  static const RFC5424Format f;
  return f;
}
const Format& RFC6587() {
  static const RFC6587Format f;
  return f;
}
const Format& Automatic() {
  static const AutomaticFormat f;
  return f;
}

// Judges by the text before the first space. For "<13>1 x" the ">" is at 3, a digit at 4 and the
// space at 5 = 3 + 2, which gives RFC 5424; in "<13>10 x" the space is at 6, so it falls back to
// RFC 3164.
Detected detect(std::string_view data) {
  const size_t space = data.find(' ');
  if (space == std::string_view::npos || space == 0) return Detected::kRFC3164;
  if (IsNumber(data.substr(0, space))) return Detected::kRFC6587;
  if (data[0] != '<') return Detected::kRFC3164;
  const size_t gt = data.find('>');
  // A ">" after the first space does not close the priority: "<13 1 x>" is RFC 3164.
  if (gt == std::string_view::npos || gt > space) return Detected::kRFC3164;
  if (space == gt + 2 && data[gt + 1] >= '0' && data[gt + 1] <= '9') return Detected::kRFC5424;
  return Detected::kRFC3164;
}

Result<Split> LineSplit(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return Split{};
  // The advance covers the line end, the frame does not: "a\r\nb" has its line feed at 2, so 3
  // bytes are consumed for the frame "a". One carriage return is removed at most.
  if (const size_t lf = data.find('\n'); lf != std::string_view::npos) {
    std::string_view line = data.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return Split{lf + 1, line};
  }
  // At the end of the stream an unterminated last line still counts as a message.
  if (at_eof) return Split{data.size(), data};
  return Split{};
}

Result<Split> rfc6587ScannerSplit(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return Split{};
  // No count can begin with "<": such data is a message framed by its line end.
  if (data.front() == '<') return LineSplit(data, at_eof);
  const size_t space = data.find(' ');
  // Without a space the count may still be growing ("1" of "12 "), so it is not parsed yet.
  if (space == std::string_view::npos || space == 0) return Split{};
  const std::string_view prefix = data.substr(0, space);
  int64_t length = 0;
  switch (ParseSignedDecimal(prefix, &length)) {
    case NumberStatus::kOk:
      break;
    case NumberStatus::kSyntax:
      return Failf("parsing octet count \"{}\": invalid syntax", prefix);
    case NumberStatus::kRange:
      return Failf("parsing octet count \"{}\": value out of range", prefix);
  }
  if (length < 0) return Failf("parsing octet count \"{}\": negative length", prefix);
  // Checked before the sum below, which could otherwise wrap around and yield a small end.
  if (static_cast<uint64_t>(length) > SIZE_MAX - space - 1) {
    return Failf("parsing octet count \"{}\": value out of range", prefix);
  }
  // For "5 hello5 world" the space is at 1, so end is 1 + 1 + 5 = 7: the frame is "hello" and the
  // next call starts at "5 world".
  const size_t end = space + 1 + static_cast<size_t>(length);
  if (data.size() >= end) return Split{end, data.substr(space + 1, end - space - 1)};
  // The frame is incomplete. At the end of the stream the answer is the same, so a cut-off counted
  // message yields no frame.
  return Split{};
}

Result<Split> automaticScannerSplit(std::string_view data, bool at_eof) {
  if (at_eof && data.empty()) return Split{};
  // Until a count's space arrives, detect answers RFC 3164 and the line split asks for more data,
  // so a count cut by the network is recognised on a later call. A negative count is also sent
  // this way and fails there.
  if (detect(data) == Detected::kRFC6587) return rfc6587ScannerSplit(data, at_eof);
  return LineSplit(data, at_eof);
}

Result<LongFrame> CutLongFrame(SplitFunc split, std::string_view data) {
  // Has to mirror the choice the split functions make, or the rest of a long message would be
  // skipped by the wrong framing.
  const bool counted =
      !data.empty() && ((split == rfc6587ScannerSplit && data.front() != '<') ||
                        (split == automaticScannerSplit && detect(data) == Detected::kRFC6587));
  if (!counted) return LongFrame{.frame = data, .to_line_end = true};
  const size_t space = data.find(' ');
  int64_t length = 0;
  if (space == std::string_view::npos || space == 0 ||
      ParseSignedDecimal(data.substr(0, space), &length) != NumberStatus::kOk || length < 0) {
    return Failf("octet count prefix does not fit in {} bytes", data.size());
  }
  const std::string_view frame = data.substr(space + 1);
  const auto total = static_cast<uint64_t>(length);
  // With the 10 bytes "100 abcdef", the frame is the 6 bytes after the space and skip is 100 - 6 =
  // 94. The comparison keeps the unsigned subtraction from wrapping.
  return LongFrame{.frame = frame.substr(0, std::min<uint64_t>(frame.size(), total)),
                   .to_line_end = false,
                   .skip = total > frame.size() ? total - frame.size() : 0};
}

}  // namespace zelk::syslog_server
