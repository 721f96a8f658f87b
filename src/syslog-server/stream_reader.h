// A reader that cuts a byte stream into frames with a split function, holding at most a fixed
// number of bytes. A message whose frame does not fit is cut: Frame() is the part the buffer
// holds, Truncated() says so, and the rest of that message is skipped (to its line feed, or by
// its octet count), so the messages after it are read as usual.
//
//   StreamReader r(StreamReader::FdReader(fd), RFC6587().GetSplitFunc());
//   while (r.Scan()) Handle(r.Frame());   // Frame() is valid until the next Scan()
//   if (r.Err()) ...a read error, the split's error, a count prefix that never ends...
//
// At the end of the stream (or on a read error) the split sees the buffered rest once more with
// the end flag set, so a last line without its line feed is not lost. The buffer starts small
// and grows to its limit for a long frame or a busy stream (one whose reads fill it).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "syslog-server/format.h"

namespace zelk::syslog_server {

class StreamReader {
 public:
  // Reads up to `size` bytes into `buf`: the count read, 0 at the end of the stream, or an error.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t size)>;
  static constexpr size_t kMaxBuffer = 65536;

  // `split` nullptr: the line split.
  explicit StreamReader(ReadFunc read, SplitFunc split = nullptr, size_t max_buffer = kMaxBuffer);

  // Reads a descriptor (retrying interrupted reads); a receive time-out (EAGAIN) is an error.
  static ReadFunc FdReader(int fd);

  // The next frame; false at the end of the stream or on an error.
  bool Scan();
  std::string_view Frame() const { return frame_; }
  // The last frame is the start of a longer message, cut at the buffer.
  bool Truncated() const { return truncated_; }
  // Why scanning stopped, or none for the end of the stream.
  const std::optional<Error>& Err() const { return err_; }

 private:
  bool Stop(std::optional<Error> err);

  ReadFunc read_;
  SplitFunc split_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool done_ = false;
  int empties_ = 0;
  bool filled_ = false;  // the last read filled all the room it was offered
  bool truncated_ = false;
  // The rest of a cut message still to be dropped: up to its line feed, or this many bytes.
  bool skip_line_ = false;
  uint64_t skip_bytes_ = 0;
  std::string_view frame_;
  std::optional<Error> err_;
  std::optional<Error> read_err_;
};

}  // namespace zelk::syslog_server
