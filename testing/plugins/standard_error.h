// Points this process's standard error at a pipe or at a pseudo-terminal while the object lives,
// as the daemon or a person at a terminal would hold a plugin program's, for tests of what the
// plugin libraries choose from it. What is written meanwhile is read and thrown away, so no
// writer blocks; the old standard error is back once the object is gone.
//
//   {
//     StandardErrorOn on(StandardErrorOn::kPipe);
//     ... start the entry point; its log layout is chosen now ...
//   }
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zelk::testing::plugins {

class StandardErrorOn {
 public:
  enum Kind { kPipe, kTerminal };

  explicit StandardErrorOn(Kind kind) {
    int fds[2] = {-1, -1};
    const bool made = kind == kPipe ? ::pipe2(fds, O_CLOEXEC) == 0
                                    : ::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0;
    if (!made) return;
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    read_ = fds[0];
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ok_ = saved_ >= 0 && ::dup2(fds[1], 2) == 2;
    ::close(fds[1]);
    drain_ = std::jthread([fd = read_] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        return;  // end of the pipe, or EIO once the terminal's last writer is gone
      }
    });
  }
  ~StandardErrorOn() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    if (drain_.joinable()) drain_.join();
    if (read_ >= 0) ::close(read_);
  }
  StandardErrorOn(const StandardErrorOn&) = delete;
  StandardErrorOn& operator=(const StandardErrorOn&) = delete;

  // Whether standard error was replaced.
  bool ok() const { return ok_; }

 private:
  int read_ = -1;
  int saved_ = -1;
  bool ok_ = false;
  std::jthread drain_;
};

}  // namespace zelk::testing::plugins
