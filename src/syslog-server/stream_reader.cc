#include "syslog-server/stream_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelk::syslog_server {
namespace {

constexpr size_t kInitialBuffer = 4096;
// A split that keeps giving empty frames without consuming anything would spin forever.
constexpr int kMaxEmptyFrames = 100;

}  // namespace

StreamReader::StreamReader(ReadFunc read, SplitFunc split, size_t max_buffer)
    : read_(std::move(read)), split_(split != nullptr ? split : LineSplit), max_(max_buffer) {
  if (max_ == 0) max_ = 1;
}

StreamReader::ReadFunc StreamReader::FdReader(int fd) {
  return [fd](char* buf, size_t size) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("read: i/o timeout");
      return Failf("read: {}", std::strerror(errno));
    }
  };
}

bool StreamReader::Stop(std::optional<Error> err) {
  done_ = true;
  frame_ = {};
  if (err && !err_) err_ = std::move(err);
  return false;
}

bool StreamReader::Scan() {
  if (done_) return false;
  truncated_ = false;
  for (;;) {
    if (skip_line_ && end_ > start_) {
      const std::string_view data(buf_.data() + start_, end_ - start_);
      const size_t lf = data.find('\n');
      start_ = lf == std::string_view::npos ? end_ : start_ + lf + 1;
      skip_line_ = lf == std::string_view::npos;
    }
    if (skip_bytes_ > 0 && end_ > start_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_bytes_, end_ - start_));
      start_ += n;
      skip_bytes_ -= n;
    }
    if (skip_line_ || skip_bytes_ > 0) {
      // The stream ended inside the message that was cut.
      if (eof_) return Stop(std::move(read_err_));
    } else if (end_ > start_ || eof_) {
      const std::string_view data(buf_.data() + start_, end_ - start_);
      auto split = split_(data, eof_);
      if (!split) return Stop(split.error());
      if (split->advance > data.size()) return Stop(Error("split consumed more than was read"));
      start_ += split->advance;
      if (split->frame) {
        if (split->advance == 0 && ++empties_ > kMaxEmptyFrames) {
          return Stop(Error("split gives frames without consuming the stream"));
        }
        if (split->advance > 0) empties_ = 0;
        frame_ = *split->frame;
        return true;
      }
      if (eof_) return Stop(std::move(read_err_));
      if (split->advance > 0) continue;
    }
    // More data is needed: make room at the end, growing the buffer up to its limit.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size() && end_ > 0 && buf_.size() >= max_ && !skip_line_ && skip_bytes_ == 0) {
      // A message longer than the buffer: hand out what it holds and drop the rest.
      auto cut = CutLongFrame(split_, std::string_view(buf_.data(), end_));
      if (!cut) return Stop(cut.error());
      start_ = end_;
      skip_line_ = cut->to_line_end;
      skip_bytes_ = cut->skip;
      frame_ = cut->frame;
      truncated_ = true;
      empties_ = 0;
      return true;
    }
    // Grown for a frame that does not fit, and for a busy stream: a read that filled all the
    // room offered leaves more waiting, so the next read takes more at once.
    if ((end_ == buf_.size() || filled_) && buf_.size() < max_) {
      buf_.resize(std::min(max_, std::max(kInitialBuffer, buf_.size() * 2)));
    }
    const size_t room = buf_.size() - end_;
    auto n = read_(buf_.data() + end_, room);
    filled_ = n && *n == room;
    if (!n) {
      // What was read before the failure is still framed, then the error ends the stream.
      read_err_ = n.error();
      eof_ = true;
      continue;
    }
    if (*n == 0) {
      eof_ = true;
      continue;
    }
    end_ += std::min(*n, buf_.size() - end_);
  }
}

}  // namespace zelk::syslog_server
