#include "plugins/zelk-plugin-logs/follower/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"

namespace zelk::plugins::logs::follower {

namespace fswatch = pkg::fswatch;
namespace sync = pkg::sync;

namespace {
constexpr size_t kBufferSize = 4096;
constexpr size_t kNulLookAhead = 1024;
}  // namespace

// A buffered reader over the open file that can look ahead without consuming. Once it meets the
// end of the file it stays there until Reset, so one pass reads what was there when it began.
class Follower::Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(kBufferSize) {}

  void Reset(int fd) {
    fd_ = fd;
    r_ = w_ = 0;
    eof_ = false;
    errno_ = 0;
  }

  // Up to `n` (at most the buffer's size) next bytes, fewer at the end of the file.
  std::string_view Peek(size_t n) {
    while (w_ - r_ < n && Fill()) {
    }
    return {buf_.data() + r_, std::min(n, w_ - r_)};
  }
  void Discard(size_t n) { r_ += n; }

  // Appends to `out` through the next line feed; false at the end of the file or on an error,
  // with what was read so far in `out`.
  bool ReadLine(std::string& out) {
    for (;;) {
      const char* begin = buf_.data() + r_;
      const void* lf = std::memchr(begin, '\n', w_ - r_);
      if (lf != nullptr) {
        size_t n = static_cast<const char*>(lf) - begin + 1;
        out.append(begin, n);
        r_ += n;
        return true;
      }
      out.append(begin, w_ - r_);
      r_ = w_;
      if (!Fill()) return false;
    }
  }

  int error() const { return errno_; }

 private:
  // Reads more into the buffer; false at the end of the file, on an error or with a full buffer.
  bool Fill() {
    if (eof_ || errno_ != 0) return false;
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    if (w_ == buf_.size()) return false;
    for (;;) {
      ssize_t n = read(fd_, buf_.data() + w_, buf_.size() - w_);
      if (n > 0) {
        w_ += static_cast<size_t>(n);
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return false;
      }
      if (errno == EINTR) continue;
      errno_ = errno;
      return false;
    }
  }

  int fd_;
  std::vector<char> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

Result<std::unique_ptr<Follower>> Follower::New(const std::string& path, Config config,
                                                Options options) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pkg::paths::PathError("open", path, errno));
  return std::unique_ptr<Follower>(new Follower(path, fd, config, std::move(options)));
}

Follower::Follower(std::string path, int fd, Config config, Options options)
    : path_(std::move(path)), fd_(fd), config_(config), options_(std::move(options)) {
  if (!options_.new_watcher) options_.new_watcher = [] { return fswatch::NewWatcher(); };
  // Positioned before New returns, so a line completed after New is never skipped by a start at
  // the end; a failure still ends the follower through its reading thread.
  if (lseek(fd_, config_.Offset, config_.Whence) < 0) first_seek_errno_ = errno;
  reading_ = pkg::recovery::Go("file-follower", options_.logger, [this] {
    Result<> res = Run();
    {
      std::lock_guard lock(mu_);
      if (!res) err_ = res.error();
    }
    close(fd_);
    fd_ = -1;
    lines_.Close();
  });
}

Follower::~Follower() {
  stop_.Close();
  close_.Close();
  if (reading_.joinable()) reading_.join();
}

std::optional<Error> Follower::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Result<> Follower::Run() {
  if (first_seek_errno_ != 0) return Fail(pkg::paths::PathError("seek", path_, first_seek_errno_));
  auto made = options_.new_watcher();
  if (!made) return Unexpected(made.error());
  watcher_ = std::move(*made);
  sync::Signal done;
  std::jthread events =
      pkg::recovery::Go("follower-events", options_.logger, [this, done] { Events(done); });
  // Whatever ends the follower, the watcher goes first so the event thread can end.
  struct Cleanup {
    Follower* f;
    sync::Signal done;
    std::jthread& events;
    ~Cleanup() {
      done.Close();
      (void)f->watcher_->Close();
      if (events.joinable()) events.join();
    }
  } cleanup{this, done, events};
  (void)watcher_->Add(path_);

  Reader reader(fd_);
  for (;;) {
    if (auto res = ReadToEnd(reader); !res) return res;
    if (stop_.IsClosed()) return {};

    std::optional<fswatch::Event> ev;
    std::optional<std::optional<Error>> failure;
    switch (sync::Select()
                .After(options_.poll)
                .Closed(close_)
                .Recv(errors_, &failure)
                .Recv(writes_)
                .Recv(others_, &ev)
                .Closed(stop_)
                .Run()) {
      case 0: {  // poll: a replaced or vanished file is noticed even when events were lost
        struct stat open_st {
        }, path_st{};
        bool open_ok = fstat(fd_, &open_st) == 0;
        if (!open_ok && errno != ENOENT) return Fail(pkg::paths::PathError("stat", path_, errno));
        bool path_ok = stat(path_.c_str(), &path_st) == 0;
        if (!path_ok && errno != ENOENT) return Fail(pkg::paths::PathError("stat", path_, errno));
        if (open_ok && path_ok && open_st.st_dev == path_st.st_dev &&
            open_st.st_ino == path_st.st_ino) {
          break;
        }
        if (auto res = ReadToEnd(reader); !res) return res;
        if (auto res = Rewatch(reader); !res) return res;
        break;
      }
      case 1:
        (void)watcher_->Remove(path_);
        return {};
      case 2:
        if (failure && *failure) return Unexpected(**failure);
        return {};
      case 3:
        if (auto res = CheckTruncated(reader); !res) return res;
        break;
      case 4:
        if (!ev) return {};
        if (ev->op == fswatch::kWrite || ev->op == fswatch::kChmod) {
          if (auto res = CheckTruncated(reader); !res) return res;
          break;
        }
        if (!config_.Reopen) return {};
        // The old file may hold lines written before the rotation: read them first.
        if (auto res = ReadToEnd(reader); !res) return res;
        if (auto res = Rewatch(reader); !res) return res;
        break;
      default:
        return {};
    }
  }
}

Result<> Follower::ReadToEnd(Reader& reader) {
  for (;;) {
    // Bytes that end in a NUL ahead of the next line are skipped; the look-ahead stops at the
    // first line feed, so a complete line ahead of a NUL is never skipped with it.
    int64_t discarded = 0;
    for (;;) {
      std::string_view ahead = reader.Peek(kNulLookAhead);
      size_t lf = ahead.find('\n');
      std::string_view window = lf == std::string_view::npos ? ahead : ahead.substr(0, lf);
      size_t nul = window.rfind('\0');
      if (nul == std::string_view::npos) break;
      reader.Discard(nul + 1);
      discarded += static_cast<int64_t>(nul + 1);
      if (lf != std::string_view::npos || nul + 1 != kNulLookAhead) break;
    }
    std::string line;
    if (!reader.ReadLine(line)) {
      if (reader.error() != 0) return Fail(pkg::paths::PathError("read", path_, reader.error()));
      // The unfinished last line is read again once its line feed is there.
      off_t pos = lseek(fd_, -static_cast<off_t>(line.size()), SEEK_CUR);
      if (pos < 0) return Fail(pkg::paths::PathError("seek", path_, errno));
      offset_ = pos;
      reader.Reset(fd_);
      return {};
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool sent = false;
    if (sync::Select().Send(lines_, Line(std::move(line), discarded), &sent).Closed(stop_).Run() !=
            0 ||
        !sent) {
      return {};
    }
  }
}

Result<> Follower::CheckTruncated(Reader& reader) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    if (errno == ENOENT) return Rewatch(reader);
    return Fail(pkg::paths::PathError("stat", path_, errno));
  }
  if (st.st_size < offset_) {
    if (lseek(fd_, 0, SEEK_SET) < 0) return Fail(pkg::paths::PathError("seek", path_, errno));
    offset_ = 0;
    reader.Reset(fd_);
  }
  return {};
}

Result<> Follower::Rewatch(Reader& reader) {
  (void)watcher_->Remove(path_);
  close(fd_);
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Fail(pkg::paths::PathError("open", path_, errno));
  offset_ = 0;
  reader.Reset(fd_);
  (void)watcher_->Add(path_);
  return {};
}

void Follower::Events(sync::Signal done) {
  try {
    auto events = watcher_->Events();
    auto errors = watcher_->Errors();
    for (;;) {
      std::optional<fswatch::Event> ev;
      std::optional<Error> err;
      int got = sync::Select().Recv(events, &ev).Recv(errors, &err).Closed(done).Run();
      if (got == 1) {
        errors_.TrySend(std::optional<Error>(std::move(err)));
        return;
      }
      if (got != 0 || !ev) return;
      if (ev->op == fswatch::kWrite) {
        // One pending write is enough: the reading thread reads to the end on every wake.
        writes_.TrySend(1);
        continue;
      }
      int handed =
          sync::Select().Send(others_, std::move(*ev)).Recv(errors, &err).Closed(done).Run();
      if (handed == 1) {
        errors_.TrySend(std::optional<Error>(std::move(err)));
        return;
      }
      if (handed != 0) return;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    auto crash = std::current_exception();
    options_.logger.Warn(pkg::recovery::StackTrace());
    options_.logger.WithError(Error(pkg::recovery::CrashText(crash)))
        .Error("Recovered from a crash in the file follower's event thread");
  }
}

}  // namespace zelk::plugins::logs::follower
