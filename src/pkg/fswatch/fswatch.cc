#include "pkg/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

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

constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

uint32_t OpOf(uint32_t mask) {
  uint32_t op = 0;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) op |= kCreate;
  if ((mask & IN_MODIFY) != 0) op |= kWrite;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) op |= kRemove;
  if ((mask & (IN_MOVE_SELF | IN_MOVED_FROM)) != 0) op |= kRename;
  if ((mask & IN_ATTRIB) != 0) op |= kChmod;
  return op;
}

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {
    reader_ = recovery::Go("fswatch", log::Entry(), [this] { ReadLoop(); });
  }
  ~InotifyWatcher() override { (void)Close(); }

  Result<> Add(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("watcher is closed");
    int wd = inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) return Fail(paths::PathError("watch", path, errno));
    if (auto it = by_path_.find(path); it != by_path_.end() && it->second != wd) {
      by_wd_.erase(it->second);
    }
    by_path_[path] = wd;
    by_wd_[wd] = path;
    return {};
  }

  Result<> Remove(const std::string& path) override {
    std::lock_guard lock(mu_);
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return Failf("can't remove non-existent watch: {}", path);
    int wd = it->second;
    by_path_.erase(it);
    by_wd_.erase(wd);
    // The kernel may have dropped the watch already (the file is gone); the mapping is gone too.
    if (inotify_rm_watch(fd_, wd) < 0 && errno != EINVAL) {
      return Fail(paths::PathError("unwatch", path, errno));
    }
    return {};
  }

  sync::Channel<Event> Events() override { return events_; }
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
  // Hands `v` to the reader of `ch`; false when the watcher is closing.
  template <typename T>
  bool Deliver(const sync::Channel<T>& ch, T v) {
    return sync::Select().Send(ch, std::move(v)).Closed(done_).Run() == 0;
  }

  void ReadLoop() {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                       {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Deliver(errors_, Error(fmt::format("poll: {}", std::strerror(errno))));
        return;
      }
      if (fds[1].revents != 0 || done_.IsClosed()) return;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Deliver(errors_, Error(fmt::format("read inotify events: {}", std::strerror(errno))));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          if (!Deliver(errors_, Error("event queue overflowed"))) return;
          continue;
        }
        std::string name;
        {
          std::lock_guard lock(mu_);
          auto it = by_wd_.find(ev->wd);
          if (it == by_wd_.end()) continue;
          name = it->second;
          if ((ev->mask & IN_IGNORED) != 0) {
            // The kernel dropped the watch: the file is gone or unwatched.
            by_path_.erase(name);
            by_wd_.erase(it);
            continue;
          }
        }
        if (ev->len > 0 && ev->name[0] != '\0') name.append("/").append(ev->name);
        uint32_t op = OpOf(ev->mask);
        if (op == 0) continue;
        if (!Deliver(events_, Event{.name = std::move(name), .op = op})) return;
      }
    }
  }

  const int fd_;
  const int wake_fd_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, int> by_path_;
  std::unordered_map<int, std::string> by_wd_;
  sync::Channel<Event> events_{0};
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
