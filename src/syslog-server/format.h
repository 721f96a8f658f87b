// Formats: how a byte stream is cut into messages (the split) and which parser reads a message.
//
//   const Format& f = Automatic();
//   std::unique_ptr<LogParser> p = f.GetParser(frame);   // RFC 5424 or RFC 3164 by detection
//   SplitFunc split = f.GetSplitFunc();                   // nullptr: the line split applies
//
// The four formats hold no state; each is one shared instance, and a caller may recognise a
// format by comparing its address with RFC3164(), RFC5424(), RFC6587() or Automatic().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "pkg/errors/errors.h"
#include "syslog-server/syslogparser.h"

namespace zelk::syslog_server {

// What a split function gives for the bytes buffered so far: how many to consume and the frame
// (absent: none). Consuming nothing and giving no frame asks for more data; an error ends the
// stream.
struct Split {
  size_t advance = 0;
  std::optional<std::string_view> frame;
};
using SplitFunc = Result<Split> (*)(std::string_view data, bool at_eof);

class Format {
 public:
  virtual ~Format() = default;
  // A parser over `message`, which must outlive it.
  virtual std::unique_ptr<LogParser> GetParser(std::string_view message) const = 0;
  // The split of this format's streams, or nullptr for the line split.
  virtual SplitFunc GetSplitFunc() const = 0;
};

const Format& RFC3164();
const Format& RFC5424();
const Format& RFC6587();
const Format& Automatic();

enum class Detected { kRFC3164, kRFC5424, kRFC6587 };
// The format of a message, or of the buffered start of a stream.
Detected detect(std::string_view data);

// One frame per line, without the line feed and one carriage return before it.
Result<Split> LineSplit(std::string_view data, bool at_eof);
// Octet counting: "<length> <frame>". Data that begins with "<" carries no count and is cut by
// lines, so messages neither merge nor break wherever the network happened to cut the stream.
Result<Split> rfc6587ScannerSplit(std::string_view data, bool at_eof);
// Decides the framing of each message anew: octet counting where the data begins with a count,
// lines otherwise.
Result<Split> automaticScannerSplit(std::string_view data, bool at_eof);

// A message too long for the reader's buffer: the frame is the part of it the buffer holds, and
// the rest of it is skipped, up to and including its line feed, or by its octet count.
struct LongFrame {
  std::string_view frame;
  bool to_line_end = false;
  uint64_t skip = 0;  // octet counting: the message's bytes not yet read
};
// For `data`, a full buffer from which `split` (nullptr: the line split) takes no frame. Fails
// when the data holds no message start to cut at: an octet count whose space never comes.
Result<LongFrame> CutLongFrame(SplitFunc split, std::string_view data);

}  // namespace zelk::syslog_server
