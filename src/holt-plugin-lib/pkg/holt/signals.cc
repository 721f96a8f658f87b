#include "holt-plugin-lib/pkg/holt/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/recovery/recovery.h"

namespace zelk::holt_plugin_lib::pkg::holt::internal {
namespace {

namespace zsync = ::zelk::pkg::sync;

constexpr int kSignals[] = {SIGHUP, SIGTERM, SIGINT};

std::atomic<int> g_write_fd{-1};

void OnSignal(int signo) {
  int saved = errno;
  auto b = static_cast<unsigned char>(signo);
  int fd = g_write_fd.load(std::memory_order_relaxed);
  // A full pipe drops the byte: a signal already waits there, which is all a subscriber needs.
  if (fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

struct Watch {
  std::mutex mu;
  bool ready = false;
  std::vector<zsync::Channel<int>> subscribers;
  struct sigaction previous[std::size(kSignals)];
};

Watch& TheWatch() {
  static Watch* w = new Watch();  // lives as long as the process and its reader thread
  return *w;
}

Result<> EnsureReaderLocked(Watch& w) {
  if (w.ready) return {};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failf("signal pipe: {}", std::strerror(errno));
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_write_fd.store(fds[1]);
  int read_fd = fds[0];
  std::thread([read_fd] {
    ::zelk::pkg::recovery::SetThreadName("holt-signals");
    for (;;) {
      unsigned char b = 0;
      ssize_t n = read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      Watch& w = TheWatch();
      std::lock_guard lock(w.mu);
      for (const auto& ch : w.subscribers) ch.TrySend(static_cast<int>(b));
    }
  }).detach();
  w.ready = true;
  return {};
}

}  // namespace

Result<std::unique_ptr<SignalSubscription>> SignalSubscription::Subscribe() {
  Watch& w = TheWatch();
  std::lock_guard lock(w.mu);
  if (auto r = EnsureReaderLocked(w); !r) return Fail(r.error());
  if (w.subscribers.empty()) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &w.previous[i]);
  }
  zsync::Channel<int> ch(1);
  w.subscribers.push_back(ch);
  return std::unique_ptr<SignalSubscription>(new SignalSubscription(ch));
}

SignalSubscription::~SignalSubscription() {
  Watch& w = TheWatch();
  std::lock_guard lock(w.mu);
  std::erase(w.subscribers, signals_);
  if (w.subscribers.empty()) {
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &w.previous[i], nullptr);
  }
}

}  // namespace zelk::holt_plugin_lib::pkg::holt::internal
