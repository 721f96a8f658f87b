#include "plugins/zelk-plugin-logs/follower/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"

namespace zelk::plugins::logs::follower {

namespace fswatch = pkg::fswatch;
namespace sync = pkg::sync;

namespace {
constexpr size_t kBufferSize = 4096;
constexpr size_t kNulLookAhead = 1024;

// The identity of what `fd` (with `path` empty) or `path` names; errno on failure.
int IdentifyAt(int fd, const char* path, FileID* out) {
  struct statx st {};
  const int flags = path[0] == '\0' ? AT_EMPTY_PATH : 0;
  if (statx(fd, path, flags, STATX_INO | STATX_BTIME, &st) != 0) return errno;
  out->dev = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  out->ino = st.stx_ino;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    out->born_sec = st.stx_btime.tv_sec;
    out->born_nsec = st.stx_btime.tv_nsec;
  }
  return 0;
}

int IdentifyFd(int fd, FileID* out) { return IdentifyAt(fd, "", out); }
}  // namespace

const Error kFollowedElsewhere("the file is followed under another name");

Result<FileID> Identify(const std::string& path) {
  FileID id;
  if (int e = IdentifyAt(AT_FDCWD, path.c_str(), &id); e != 0) {
    return Fail(pkg::paths::PathError("stat", path, e));
  }
  return id;
}

Files::Take Files::Claim(const FileID& id, int64_t* offset) {
  std::lock_guard lock(mu_);
  auto [it, added] = known_.try_emplace(id);
  Known& k = it->second;
  k.seen = pass_;
  if (added) {
    k.busy = true;
    return Take::kNew;
  }
  if (k.busy) return Take::kBusy;
  k.busy = true;
  *offset = k.offset;
  return Take::kKnown;
}

void Files::Release(const FileID& id, int64_t offset) {
  std::lock_guard lock(mu_);
  Known& k = known_[id];
  k.busy = false;
  k.offset = offset;
  k.seen = pass_;
}

bool Files::Look(const FileID& id) {
  std::lock_guard lock(mu_);
  auto it = known_.find(id);
  if (it == known_.end()) return false;
  it->second.seen = pass_;
  return it->second.busy;
}

void Files::EndPass() {
  std::lock_guard lock(mu_);
  std::erase_if(known_, [&](const auto& e) { return !e.second.busy && e.second.seen + 1 < pass_; });
  ++pass_;
}

size_t Files::Size() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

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
  FileID id;
  if (int e = IdentifyFd(fd, &id); e != 0) {
    close(fd);
    return Fail(pkg::paths::PathError("stat", path, e));
  }
  std::optional<int64_t> resume;
  if (options.files) {
    int64_t offset = 0;
    switch (options.files->Claim(id, &offset)) {
      case Files::Take::kBusy:
        close(fd);
        return Fail(Error::Wrap(fmt::format("{}: {}", path, kFollowedElsewhere.Text()),
                                kFollowedElsewhere));
      case Files::Take::kKnown:
        resume = offset;
        break;
      case Files::Take::kNew:
        break;
    }
  }
  return std::unique_ptr<Follower>(new Follower(path, fd, id, resume, config, std::move(options)));
}

Follower::Follower(std::string path, int fd, FileID id, std::optional<int64_t> resume,
                   Config config, Options options)
    : path_(std::move(path)),
      fd_(fd),
      id_(id),
      claimed_(options.files != nullptr),
      config_(config),
      options_(std::move(options)) {
  if (!options_.new_watcher) options_.new_watcher = [] { return fswatch::NewWatcher(); };
  // Positioned before New returns, so a line completed after New is never skipped by a start at
  // the end; a failure still ends the follower through its reading thread. A file let go by
  // another follower goes on where that one left it (from its start when it has shrunk below).
  off_t at = -1;
  if (resume) {
    struct stat st {};
    at = lseek(fd_, fstat(fd_, &st) == 0 && st.st_size >= *resume ? *resume : 0, SEEK_SET);
  } else {
    at = lseek(fd_, config_.Offset, config_.Whence);
  }
  if (at < 0) {
    first_seek_errno_ = errno;
  } else {
    pos_ = offset_ = at;
  }
  reading_ = pkg::recovery::Go("file-follower", options_.logger, [this] {
    Result<> res = Run();
    if (claimed_) options_.files->Release(id_, pos_);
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
        FileID open_id, path_id;
        const int open_err = IdentifyFd(fd_, &open_id);
        if (open_err != 0 && open_err != ENOENT) {
          return Fail(pkg::paths::PathError("stat", path_, open_err));
        }
        const int path_err = IdentifyAt(AT_FDCWD, path_.c_str(), &path_id);
        if (path_err != 0 && path_err != ENOENT) {
          return Fail(pkg::paths::PathError("stat", path_, path_err));
        }
        if (open_err == 0 && path_err == 0 && open_id == path_id) break;
        if (auto res = ReadToEnd(reader); !res) return res;
        auto again = Rewatch(reader);
        if (!again) return Unexpected(again.error());
        if (!*again) return {};
        break;
      }
      case 1:
        (void)watcher_->Remove(path_);
        return {};
      case 2:
        if (failure && *failure) return Unexpected(**failure);
        return {};
      case 3: {
        auto again = CheckTruncated(reader);
        if (!again) return Unexpected(again.error());
        if (!*again) return {};
        break;
      }
      case 4: {
        if (!ev) return {};
        if (ev->op == fswatch::kWrite || ev->op == fswatch::kChmod) {
          auto again = CheckTruncated(reader);
          if (!again) return Unexpected(again.error());
          if (!*again) return {};
          break;
        }
        if (!config_.Reopen) return {};
        // An event that leaves the path to the open file changes nothing: one that arrives after
        // the follower moved on (the old file renamed again) would else read the new file twice.
        if (PathNamesOpenFile()) break;
        // The old file may hold lines written before the rotation: read them first.
        if (auto res = ReadToEnd(reader); !res) return res;
        auto again = Rewatch(reader);
        if (!again) return Unexpected(again.error());
        if (!*again) return {};
        break;
      }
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
      offset_ = pos_ = pos;
      reader.Reset(fd_);
      return {};
    }
    const int64_t consumed = discarded + static_cast<int64_t>(line.size());
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool sent = false;
    if (sync::Select().Send(lines_, Line(std::move(line), discarded), &sent).Closed(stop_).Run() !=
            0 ||
        !sent) {
      return {};
    }
    pos_ += consumed;
  }
}

Result<bool> Follower::CheckTruncated(Reader& reader) {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    if (errno == ENOENT) return Rewatch(reader);
    return Fail(pkg::paths::PathError("stat", path_, errno));
  }
  if (st.st_size < offset_) {
    if (lseek(fd_, 0, SEEK_SET) < 0) return Fail(pkg::paths::PathError("seek", path_, errno));
    offset_ = pos_ = 0;
    reader.Reset(fd_);
  }
  return true;
}

bool Follower::PathNamesOpenFile() const {
  FileID now;
  return IdentifyAt(AT_FDCWD, path_.c_str(), &now) == 0 && now == id_;
}

Result<bool> Follower::Rewatch(Reader& reader) {
  (void)watcher_->Remove(path_);
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    close(fd_);
    fd_ = -1;
    return Fail(pkg::paths::PathError("open", path_, e));
  }
  FileID id;
  if (int e = IdentifyFd(fd, &id); e != 0) {
    close(fd);
    return Fail(pkg::paths::PathError("stat", path_, e));
  }
  if (id == id_) {
    // Still the open file: read on where the follower is.
    close(fd);
    (void)watcher_->Add(path_);
    return true;
  }
  int64_t start = 0;
  if (options_.files) {
    options_.files->Release(id_, pos_);
    claimed_ = false;
  }
  close(fd_);
  fd_ = fd;
  id_ = id;
  if (options_.files) {
    int64_t offset = 0;
    switch (options_.files->Claim(id_, &offset)) {
      case Files::Take::kBusy:
        // Another follower reads what the path names now; this one has nothing left to do.
        return false;
      case Files::Take::kKnown: {
        struct stat st {};
        if (fstat(fd_, &st) == 0 && st.st_size >= offset) start = offset;
        break;
      }
      case Files::Take::kNew:
        break;
    }
    claimed_ = true;
  }
  if (start != 0 && lseek(fd_, start, SEEK_SET) < 0) {
    return Fail(pkg::paths::PathError("seek", path_, errno));
  }
  offset_ = pos_ = start;
  reader.Reset(fd_);
  (void)watcher_->Add(path_);
  return true;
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
