#include "pkg/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"

namespace zelk::pkg::fswatch {

std::string OpText(uint32_t op) {
  static constexpr std::pair<Op, const char*> kNames[] = {{kCreate, "CREATE"},
                                                          {kWrite, "WRITE"},
                                                          {kRemove, "REMOVE"},
                                                          {kRename, "RENAME"},
                                                          {kChmod, "CHMOD"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((op & bit) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  return out;
}

namespace {

uint32_t MaskOf(uint32_t ops) {
  uint32_t mask = 0;
  if ((ops & kCreate) != 0) mask |= IN_CREATE | IN_MOVED_TO;
  if ((ops & kWrite) != 0) mask |= IN_MODIFY;
  if ((ops & kRemove) != 0) mask |= IN_DELETE | IN_DELETE_SELF;
  if ((ops & kRename) != 0) mask |= IN_MOVE_SELF | IN_MOVED_FROM;
  if ((ops & kChmod) != 0) mask |= IN_ATTRIB;
  return mask;
}

uint32_t OpOf(uint32_t mask) {
  uint32_t op = 0;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) op |= kCreate;
  if ((mask & IN_MODIFY) != 0) op |= kWrite;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) op |= kRemove;
  if ((mask & (IN_MOVE_SELF | IN_MOVED_FROM)) != 0) op |= kRename;
  if ((mask & IN_ATTRIB) != 0) op |= kChmod;
  return op;
}

// A batch of events waits here while its reader is busy: a bound in events and in the bytes of
// their names, past which the kernel's own queue holds what comes.
constexpr sync::BatchQueue<Event>::Limits kQueued{.items = 8192, .bytes = size_t{4} << 20};

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {
    reader_ = recovery::Go("fswatch", log::Entry(), [this] { ReadLoop(); });
  }
  ~InotifyWatcher() override { (void)Close(); }

  Result<> Add(const std::string& path, uint32_t ops) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("watcher is closed");
    // Added to what the file's watch has already, so that the other names of the file keep
    // theirs; then narrowed to what its names want together.
    int wd = inotify_add_watch(fd_, path.c_str(), MaskOf(ops) | IN_MASK_ADD);
    if (wd < 0) return Fail(paths::PathError("watch", path, errno));
    if (auto it = by_path_.find(path); it != by_path_.end() && it->second.wd != wd) {
      DropLocked(path, it->second.wd);
    }
    by_path_[path] = Watch{.wd = wd, .ops = ops};
    auto& names = by_wd_[wd];
    if (std::find(names.begin(), names.end(), path) == names.end()) names.push_back(path);
    uint32_t all = 0;
    for (const std::string& name : names) all |= by_path_[name].ops;
    (void)inotify_add_watch(fd_, path.c_str(), MaskOf(all));
    return {};
  }

  Result<> Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return Failf("can't remove non-existent watch: {}", path);
    const int wd = it->second.wd;
    by_path_.erase(it);
    return DropLocked(path, wd);
  }

  sync::BatchQueue<Event> Events() override { return events_; }
  sync::Channel<Error> Errors() override { return errors_; }

  Result<> Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    done_.Close();
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    close(fd_);
    close(wake_fd_);
    events_.Close();
    errors_.Close();
    return {};
  }

 private:
  struct Watch {
    int wd = -1;
    uint32_t ops = 0;
  };

  // `path` no longer uses the watch `wd`; the kernel's watch goes with its last name.
  Result<> DropLocked(const std::string& path, int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return {};
    std::erase(it->second, path);
    if (!it->second.empty()) return {};
    by_wd_.erase(it);
    // The kernel may have dropped the watch already (the file is gone); the mapping is gone too.
    if (inotify_rm_watch(fd_, wd) < 0 && errno != EINVAL) {
      return Fail(paths::PathError("unwatch", path, errno));
    }
    return {};
  }

  bool Deliver(Error err) {
    return sync::Select().Send(errors_, std::move(err)).Closed(done_).Run() == 0;
  }
  bool Deliver(std::vector<Event>& batch) {
    if (batch.empty()) return true;
    size_t bytes = 0;
    for (const Event& ev : batch) bytes += ev.name.size();
    bool sent = false;
    const bool ok =
        sync::Select().SendBatch(events_, &batch, bytes, &sent).Closed(done_).Run() == 0 && sent;
    batch.clear();
    return ok;
  }

  void ReadLoop() {
    // Room for hundreds of events a read: a burst of changes costs the reader one wake-up.
    std::vector<char> storage(64 * 1024);
    char* buf = storage.data();
    std::vector<Event> batch;
    for (;;) {
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Deliver(Error(fmt::format("poll: {}", std::strerror(errno))));
        return;
      }
      if (fds[1].revents != 0 || done_.IsClosed()) return;
      ssize_t n = read(fd_, buf, storage.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Deliver(Error(fmt::format("read inotify events: {}", std::strerror(errno))));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* entry = buf + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
          // What came before the overflow goes first.
          if (!Deliver(batch) || !Deliver(Error(kOverflowed))) return;
          continue;
        }
        const uint32_t op = OpOf(ev.mask);
        std::lock_guard lock(mu_);
        auto it = by_wd_.find(ev.wd);
        if (it == by_wd_.end()) continue;
        if ((ev.mask & IN_IGNORED) != 0) {
          // The kernel dropped the watch: the file is gone or unwatched.
          for (const std::string& name : it->second) by_path_.erase(name);
          by_wd_.erase(it);
          continue;
        }
        if (op == 0) continue;
        for (const std::string& name : it->second) {
          auto w = by_path_.find(name);
          const uint32_t mine = w == by_path_.end() ? 0 : op & w->second.ops;
          if (mine == 0) continue;
          Event out{.name = name, .op = mine};
          if (ev.len > 0 && entry[0] != '\0') out.name.append("/").append(entry);
          batch.push_back(std::move(out));
        }
      }
      if (!Deliver(batch)) return;
    }
  }

  const int fd_;
  const int wake_fd_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, Watch> by_path_;
  std::unordered_map<int, std::vector<std::string>> by_wd_;
  sync::BatchQueue<Event> events_{kQueued};
  sync::Channel<Error> errors_{0};
  sync::Signal done_;
  std::jthread reader_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewWatcher() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return Failf("inotify_init1: {}", std::strerror(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    close(fd);
    return Failf("eventfd: {}", std::strerror(err));
  }
  return std::make_unique<InotifyWatcher>(fd, wake);
}

}  // namespace zelk::pkg::fswatch
