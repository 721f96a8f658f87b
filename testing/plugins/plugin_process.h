// Starts the test plugin programs (or any program) for a test: standard output is read line by
// line, standard error is gathered in the background, and the exit status is waited for with a
// deadline.
//
//   auto p = PluginProcess::Start(MockCollectorPath(), {"{}"});
//   ASSERT_TRUE(p) << p.error().Text();
//   std::optional<std::string> handshake = p->ReadLine(std::chrono::seconds(20));
//   ...  p->Wait(std::chrono::seconds(10));  // exit status
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::testing::plugins {

// Paths of the built programs.
std::string MockCollectorPath();
std::string MockStreamCollectorPath();
std::string PassthroughProcessorPath();
std::string FilePublisherPath();

// A TCP port of 127.0.0.1 that was free a moment ago.
int FreePort();

class PluginProcess {
 public:
  // Runs `path` with `args` and the test's environment plus `env` ("KEY=value", replacing a
  // variable of the same name). Standard input is /dev/null.
  static Result<PluginProcess> Start(const std::string& path, const std::vector<std::string>& args,
                                     const std::vector<std::string>& env = {});

  PluginProcess(PluginProcess&&) noexcept;
  PluginProcess& operator=(PluginProcess&&) noexcept;
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  // Kills a process that still runs.
  ~PluginProcess();

  pid_t pid() const;
  // The next line of standard output, or nothing when none came in time or output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything on standard output until it closes (or `timeout`).
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Standard error so far.
  std::string Stderr() const;
  // Waits until standard error holds `needle` `count` times.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                     size_t count = 1) const;
  // The exit status (128 + signal when a signal ended it), or nothing when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig) const;
  // SIGKILL and reap.
  void Kill();

 private:
  struct State;
  PluginProcess() = default;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::testing::plugins
