#include "plugins/zelk-plugin-logs/follower/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"

namespace zelk::plugins::logs::follower {

namespace fswatch = pkg::fswatch;
namespace sync = pkg::sync;

namespace {
// One read(2) brings this much: hundreds of lines, handed over together.
constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kNulLookAhead = 1024;
// What a turn reads of one file before the others that have data get theirs.
constexpr size_t kTurnBudget = 1024 * 1024;
// A reader that does not take the lines holds the follower back past this.
constexpr pkg::sync::BatchQueue<Line>::Limits kLinesQueued{.items = 8192, .bytes = size_t{4} << 20};
// Follower events, as the group records them until the follower's next turn.
enum Pending : uint32_t {
  kStart = 1,     // the first turn
  kWrite = 2,     // the file was written to
  kChmod = 4,     // its attributes changed
  kOther = 8,     // the path was removed, renamed or created
  kPoll = 16,     // it waited a poll interval
  kRescan = 32,   // events were lost: everything is checked
  kFailed = 64,   // the watcher failed: end with its error
  kClosing = 128  // Close was asked
};
constexpr uint32_t kFileOps =
    fswatch::kWrite | fswatch::kChmod | fswatch::kRename | fswatch::kRemove | fswatch::kCreate;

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

// A reader over the open file with the reading thread's buffer: one read(2) fills it, and the
// lines in it go out together. Once it meets the end of the file it stays there, so one turn
// reads what was there when it began.
class Follower::Reader {
 public:
  Reader(int fd, std::vector<char>& buf) : fd_(fd), buf_(buf) {}

  size_t avail() const { return w_ - r_; }
  const char* data() const { return buf_.data() + r_; }
  void Consume(size_t n) { r_ += n; }
  bool full() const { return r_ == 0 && w_ == buf_.size(); }
  bool eof() const { return eof_; }
  int error() const { return errno_; }
  // Bytes read from the file and not consumed.
  size_t unread() const { return w_ - r_; }

  // Reads more behind what is there; false at the end of the file, on an error or with a full
  // buffer.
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
        read_ += static_cast<size_t>(n);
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
  size_t bytes_read() const { return read_; }

 private:
  int fd_;
  std::vector<char>& buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  size_t read_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

// --- the group ----------------------------------------------------------------------------------

Group::Group(GroupOptions options) : options_(std::move(options)) {
  if (!options_.new_watcher) options_.new_watcher = [] { return fswatch::NewWatcher(); };
  const int threads = std::max(1, options_.threads);
  for (int i = 0; i < threads; ++i) {
    pool_.push_back(pkg::recovery::Go("file-follower", options_.logger, [this] { Work(); }));
  }
  dispatcher_ = pkg::recovery::Go("follower-events", options_.logger, [this] { Dispatch(); });
}

Group::~Group() {
  std::shared_ptr<fswatch::Watcher> w;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    w = std::move(watcher_);
  }
  work_.notify_all();
  stop_.Close();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  if (dispatcher_.joinable()) dispatcher_.join();
  if (w) (void)w->Close();
}

size_t Group::Size() const {
  std::lock_guard lock(mu_);
  return all_.size();
}

bool Group::EnsureWatcherLocked(std::optional<Error>* failure) {
  if (watcher_) return true;
  auto made = options_.new_watcher();
  if (!made) {
    *failure = made.error();
    return false;
  }
  watcher_ = std::shared_ptr<fswatch::Watcher>(std::move(*made));
  watched_.clear();
  kick_.TrySend(1);
  return true;
}

void Group::Attach(Follower* f) {
  std::lock_guard lock(mu_);
  all_.insert(f);
  std::optional<Error> failure;
  if (EnsureWatcherLocked(&failure)) {
    WatchLocked(f);
    f->pending_ |= kStart;
  } else {
    f->failure_ = std::move(failure);
    f->pending_ |= kStart | kFailed;
  }
  ScheduleLocked(f);
}

void Group::WatchLocked(Follower* f) {
  by_path_[f->path_].push_back(f);
  if (!watcher_) return;
  if (++watched_[f->path_] == 1) AddWatchLocked(f->path_, kFileOps);
  // The folder tells when the path is removed, which the file's own watch does not while the
  // follower holds the file open.
  if (!f->folder_.empty() && ++watched_[f->folder_] == 1) {
    AddWatchLocked(f->folder_, fswatch::kRemove);
  }
}

void Group::AddWatchLocked(const std::string& path, uint32_t ops) {
  auto added = watcher_->Add(path, ops);
  if (added || watch_failure_told_) return;
  // The poll still notices what the events would have told, only later: said once, since a
  // watch limit reached fails every later watch alike.
  watch_failure_told_ = true;
  options_.logger.With("path", path)
      .WithError(added.error())
      .Warn("cannot watch a followed file for changes; it is checked at each poll instead");
}

void Group::UnwatchLocked(Follower* f) {
  if (auto it = by_path_.find(f->path_); it != by_path_.end()) {
    std::erase(it->second, f);
    if (it->second.empty()) by_path_.erase(it);
  }
  auto drop = [&](const std::string& name) {
    auto it = watched_.find(name);
    if (it == watched_.end()) return;
    if (--it->second > 0) return;
    watched_.erase(it);
    if (watcher_) (void)watcher_->Remove(name);
  };
  drop(f->path_);
  if (!f->folder_.empty()) drop(f->folder_);
}

void Group::Rewatch(Follower* f) {
  std::lock_guard lock(mu_);
  // The path names a new file: its watch moves there.
  if (watcher_ && watched_.contains(f->path_)) AddWatchLocked(f->path_, kFileOps);
}

void Group::Leave(Follower* f) {
  std::lock_guard lock(mu_);
  UnwatchLocked(f);
  if (f->poll_at_) {
    polls_.erase({*f->poll_at_, f});
    f->poll_at_.reset();
  }
  all_.erase(f);
}

void Group::Detach(Follower* f) {
  std::unique_lock lock(mu_);
  f->detached_ = true;
  if (f->queued_) {
    std::erase(ready_, f);
    f->queued_ = false;
  }
  if (f->poll_at_) {
    polls_.erase({*f->poll_at_, f});
    f->poll_at_.reset();
  }
  idle_.wait(lock, [&] { return !f->running_; });
  if (!f->ended_) UnwatchLocked(f);
  all_.erase(f);
}

void Group::ScheduleLocked(Follower* f) {
  if (f->ended_ || f->detached_) return;
  if (f->poll_at_) {
    polls_.erase({*f->poll_at_, f});
    f->poll_at_.reset();
  }
  if (f->queued_ || f->running_) return;
  f->queued_ = true;
  ready_.push_back(f);
  work_.notify_one();
}

void Group::Work() {
  // The buffer of this thread: a follower holds none while it waits, so thousands of idle files
  // cost no memory for it.
  std::vector<char> buf(kBufferSize);
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    Follower* f = ready_.front();
    ready_.pop_front();
    f->queued_ = false;
    f->running_ = true;
    const uint32_t pending = std::exchange(f->pending_, 0);
    std::optional<Error> failure = std::exchange(f->failure_, std::nullopt);
    lock.unlock();
    Follower::Step step;
    try {
      step = f->Turn(pending, std::move(failure), buf);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A crash reading one file ends that follower, not the thread the others share.
      auto crash = std::current_exception();
      f->options_.logger.Warn(pkg::recovery::StackTrace());
      const Error err(pkg::recovery::CrashText(crash));
      f->options_.logger.WithError(err).Error("Recovered from a crash in the file follower");
      step = f->Ended(Fail(err));
    }
    if (step == Follower::Step::kEnded) {
      Leave(f);
      f->Finish();
    }
    lock.lock();
    f->running_ = false;
    if (step == Follower::Step::kEnded) {
      f->ended_ = true;
    } else if (!f->detached_) {
      if (step == Follower::Step::kMore || f->pending_ != 0) {
        f->queued_ = true;
        ready_.push_back(f);
      } else {
        // Waiting now: a fresh poll interval.
        const auto at =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(f->options_.poll);
        f->poll_at_ = at;
        polls_.insert({at, f});
        if (polls_.begin()->second == f) kick_.TrySend(1);
      }
    }
    idle_.notify_all();
  }
}

void Group::Dispatch() {
  for (;;) {
    std::shared_ptr<fswatch::Watcher> w;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      w = watcher_;
      if (!polls_.empty()) deadline = polls_.begin()->first;
    }
    pkg::sync::BatchQueue<fswatch::Event> events;
    pkg::sync::Channel<Error> errors;
    if (w) {
      events = w->Events();
      errors = w->Errors();
    }
    std::optional<std::vector<fswatch::Event>> batch;
    std::optional<Error> err;
    pkg::sync::Select sel;
    sel.Closed(stop_).Recv(kick_).RecvBatch(events, &batch).Recv(errors, &err);
    if (deadline) sel.Until(*deadline);
    switch (sel.Run()) {
      case 0:
        return;
      case 1:
        break;
      case 2:
        if (!batch) {
          OnError(w, std::nullopt);
          break;
        }
        OnEvents(*batch);
        break;
      case 3:
        OnError(w, std::move(err));
        break;
      default: {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        while (!polls_.empty() && polls_.begin()->first <= now) {
          Follower* f = polls_.begin()->second;
          polls_.erase(polls_.begin());
          f->poll_at_.reset();
          f->pending_ |= kPoll;
          ScheduleLocked(f);
        }
        break;
      }
    }
  }
}

void Group::OnEvents(std::vector<fswatch::Event>& batch) {
  std::lock_guard lock(mu_);
  for (const fswatch::Event& ev : batch) {
    auto it = by_path_.find(ev.name);
    if (it == by_path_.end()) continue;
    const uint32_t bit = ev.op == fswatch::kWrite   ? kWrite
                         : ev.op == fswatch::kChmod ? kChmod
                                                    : kOther;
    for (Follower* f : it->second) {
      f->pending_ |= bit;
      ScheduleLocked(f);
    }
  }
}

void Group::OnError(const std::shared_ptr<fswatch::Watcher>& w, std::optional<Error> err) {
  std::unique_lock lock(mu_);
  if (err && err->Text() == fswatch::kOverflowed) {
    // Events were lost, the watches stay: every file is looked at as a poll would.
    lock.unlock();
    options_.logger.Warn("file change events were lost; every followed file is checked");
    lock.lock();
    for (Follower* f : all_) {
      f->pending_ |= kRescan;
      ScheduleLocked(f);
    }
    return;
  }
  if (watcher_ != w || !w) return;
  // The watcher is broken: its followers end with its error, later ones get a new watcher.
  watcher_.reset();
  watched_.clear();
  if (err) {
    for (Follower* f : all_) {
      f->failure_ = *err;
      f->pending_ |= kFailed;
      ScheduleLocked(f);
    }
  }
  lock.unlock();
  (void)w->Close();
}

// --- the follower -------------------------------------------------------------------------------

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
  std::unique_ptr<Follower> f(new Follower(path, fd, id, resume, config, std::move(options)));
  f->group_->Attach(f.get());
  return f;
}

namespace {
std::string FolderOf(const std::string& path) {
  if (path.empty() || path.front() != '/' || pkg::paths::Clean(path) != path) return {};
  return pkg::paths::Dir(path);
}
}  // namespace

Follower::Follower(std::string path, int fd, FileID id, std::optional<int64_t> resume,
                   Config config, Options options)
    : path_(std::move(path)),
      folder_(FolderOf(path_)),
      fd_(fd),
      id_(id),
      claimed_(options.files != nullptr),
      config_(config),
      options_(std::move(options)),
      group_(options_.group),
      lines_(kLinesQueued) {
  if (!group_) {
    group_ = std::make_shared<Group>(
        GroupOptions{.new_watcher = options_.new_watcher, .logger = options_.logger, .threads = 1});
  }
  // Positioned before New returns, so a line completed after New is never skipped by a start at
  // the end; a failure still ends the follower at its first turn. A file let go by another
  // follower goes on where that one left it (from its start when it has shrunk below).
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
}

Follower::~Follower() {
  stop_.Close();
  group_->Detach(this);
  {
    std::lock_guard lock(group_->mu_);
    if (ended_) return;
  }
  Finish();
}

std::optional<Error> Follower::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Follower::Close() {
  close_.store(true);
  std::lock_guard lock(group_->mu_);
  pending_ |= kClosing;
  group_->ScheduleLocked(this);
}

void Follower::Finish() {
  if (claimed_) {
    options_.files->Release(id_, pos_);
    claimed_ = false;
  }
  {
    std::lock_guard lock(mu_);
    err_ = end_;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // Told before Lines closes: whoever sees it closed knows the end was handled.
  if (options_.on_end && !stop_.IsClosed()) options_.on_end(end_);
  lines_.Close();
}

Follower::Step Follower::Ended(Result<> why) {
  if (!why) end_ = why.error();
  return Step::kEnded;
}

Follower::Step Follower::Turn(uint32_t pending, std::optional<Error> failure,
                              std::vector<char>& buf) {
  if (stop_.IsClosed()) return Ended({});
  if ((pending & kFailed) != 0) return Ended(failure ? Fail(*failure) : Result<>());
  if ((pending & kStart) != 0 && first_seek_errno_ != 0) {
    return Ended(Fail(pkg::paths::PathError("seek", path_, first_seek_errno_)));
  }
  if ((pending & (kWrite | kChmod | kRescan)) != 0) {
    auto again = CheckTruncated();
    if (!again) return Ended(Unexpected(again.error()));
    if (!*again) return Ended({});
  }
  if ((pending & kOther) != 0) {
    if (!config_.Reopen) return Ended({});
    // An event that leaves the path to the open file changes nothing: one that arrives after
    // the follower moved on (the old file renamed again) would else read the new file twice.
    // Else the old file may hold lines written before the rotation: it is read to its end first.
    if (!PathNamesOpenFile()) rotate_ = true;
  }
  if ((pending & (kPoll | kRescan)) != 0 && !rotate_) {
    // A replaced or vanished file is noticed even when events were lost.
    FileID open_id, path_id;
    const int open_err = IdentifyFd(fd_, &open_id);
    if (open_err != 0 && open_err != ENOENT) {
      return Ended(Fail(pkg::paths::PathError("stat", path_, open_err)));
    }
    const int path_err = IdentifyAt(AT_FDCWD, path_.c_str(), &path_id);
    if (path_err != 0 && path_err != ENOENT) {
      return Ended(Fail(pkg::paths::PathError("stat", path_, path_err)));
    }
    if (!(open_err == 0 && path_err == 0 && open_id == path_id)) rotate_ = true;
  }
  size_t budget = kTurnBudget;
  for (;;) {
    Reader reader(fd_, buf);
    auto read = ReadSome(reader, budget);
    if (!read) return Ended(Unexpected(read.error()));
    if (*read == Read::kStopped) return Ended({});
    if (*read == Read::kBudget) return Step::kMore;
    budget -= std::min(budget, reader.bytes_read());
    if (!rotate_) break;
    rotate_ = false;
    auto again = Reopen();
    if (!again) return Ended(Unexpected(again.error()));
    if (!*again) return Ended({});
    if (budget == 0) return Step::kMore;
  }
  if (close_.load()) return Ended({});
  return Step::kWait;
}

bool Follower::Deliver(std::vector<Line>& batch, size_t bytes) {
  if (batch.empty()) return !stop_.IsClosed();
  bool ok = false;
  if (options_.on_lines) {
    ok = options_.on_lines(batch);
  } else {
    size_t size = 0;
    for (const Line& l : batch) size += l.Bytes().size();
    bool sent = false;
    ok =
        pkg::sync::Select().SendBatch(lines_, &batch, size, &sent).Closed(stop_).Run() == 0 && sent;
  }
  batch.clear();
  if (ok) pos_ += static_cast<int64_t>(bytes);
  return ok && !stop_.IsClosed();
}

Result<Follower::Read> Follower::ReadSome(Reader& reader, size_t budget) {
  std::vector<Line> batch;
  size_t batch_bytes = 0;  // consumed for the lines of the batch, NUL bytes skipped included
  std::string long_line;   // a line longer than the buffer, gathered
  // Stops at a line's start: the unread rest is read again at the next turn, from the file.
  auto stop_here = [&](Read why) -> Result<Read> {
    if (!Deliver(batch, batch_bytes)) return Read::kStopped;
    if (reader.unread() > 0 && lseek(fd_, -static_cast<off_t>(reader.unread()), SEEK_CUR) < 0) {
      return Fail(pkg::paths::PathError("seek", path_, errno));
    }
    return why;
  };
  for (;;) {
    if (reader.bytes_read() - reader.unread() >= budget) return stop_here(Read::kBudget);
    // Bytes that end in a NUL ahead of the next line are skipped; the look-ahead stops at the
    // first line feed, so a complete line ahead of a NUL is never skipped with it.
    int64_t discarded = 0;
    for (;;) {
      while (reader.avail() < kNulLookAhead &&
             std::memchr(reader.data(), '\n', reader.avail()) == nullptr) {
        if (!Deliver(batch, batch_bytes)) return Read::kStopped;
        batch_bytes = 0;
        if (!reader.Fill()) break;
      }
      std::string_view ahead(reader.data(), std::min(reader.avail(), kNulLookAhead));
      const size_t lf = ahead.find('\n');
      const std::string_view window = lf == std::string_view::npos ? ahead : ahead.substr(0, lf);
      const size_t nul = window.rfind('\0');
      if (nul == std::string_view::npos) break;
      reader.Consume(nul + 1);
      discarded += static_cast<int64_t>(nul + 1);
      if (lf != std::string_view::npos || nul + 1 != kNulLookAhead) break;
    }
    // The line, through its line feed.
    for (;;) {
      const char* begin = reader.data();
      const void* lf = std::memchr(begin, '\n', reader.avail());
      if (lf != nullptr) {
        const size_t n = static_cast<const char*>(lf) - begin;
        std::string bytes;
        if (long_line.empty()) {
          bytes.assign(begin, n);
        } else {
          bytes = std::move(long_line);
          long_line.clear();
          bytes.append(begin, n);
        }
        reader.Consume(n + 1);
        batch_bytes += static_cast<size_t>(discarded) + bytes.size() + 1;
        if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
        batch.emplace_back(std::move(bytes), discarded);
        break;
      }
      if (reader.full()) {
        long_line.append(begin, reader.avail());
        reader.Consume(reader.avail());
      }
      if (!Deliver(batch, batch_bytes)) return Read::kStopped;
      batch_bytes = 0;
      if (reader.Fill()) continue;
      if (reader.error() != 0) return Fail(pkg::paths::PathError("read", path_, reader.error()));
      // The end of the file: the unfinished last line is read again once its line feed is there.
      const off_t unfinished = static_cast<off_t>(long_line.size() + reader.unread());
      const off_t pos = lseek(fd_, -unfinished, SEEK_CUR);
      if (pos < 0) return Fail(pkg::paths::PathError("seek", path_, errno));
      offset_ = pos_ = pos;
      return Read::kEnd;
    }
  }
}

Result<bool> Follower::CheckTruncated() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    if (errno == ENOENT) return Reopen();
    return Fail(pkg::paths::PathError("stat", path_, errno));
  }
  if (st.st_size < offset_) {
    if (lseek(fd_, 0, SEEK_SET) < 0) return Fail(pkg::paths::PathError("seek", path_, errno));
    offset_ = pos_ = 0;
  }
  return true;
}

bool Follower::PathNamesOpenFile() const {
  FileID now;
  return IdentifyAt(AT_FDCWD, path_.c_str(), &now) == 0 && now == id_;
}

Result<bool> Follower::Reopen() {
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
    group_->Rewatch(this);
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
  group_->Rewatch(this);
  return true;
}

}  // namespace zelk::plugins::logs::follower
