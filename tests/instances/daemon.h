// The built daemon on a temporary folder for the tests of its plugin instances and processes: its
// log is drained by a thread (so that the pipe never fills) and kept for the test; REST calls go
// over its Unix socket; plugins are loaded by path from a launcher folder the daemon may load
// from, each launcher setting the program's own settings and then running the real test program
// (so that the plugin processes keep the programs' names).
//
//   TempDir dir;
//   Daemon d(dir, "control:\n  plugins_healthcheck_frequency: 1s\n");
//   ASSERT_TRUE(d.Started()) << d.Log();
//   ASSERT_TRUE(d.Load("mock", MockCollectorPath()));
//   auto r = d.Do("POST", "/v3/tasks", manifest);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::instances {

inline constexpr auto kDeadline = std::chrono::seconds(60);

class Daemon {
 public:
  // `control_settings` are more lines of the configuration file's "control" section, each
  // indented by two blanks ("  plugins_healthcheck_frequency: 1s\n").
  Daemon(const testing::support::TempDir& dir, const std::string& control_settings = "");
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const;
  // Waits until the daemon has logged that it started.
  bool Started() { return WaitForLog("service started"); }
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = kDeadline);
  // The whole log so far.
  std::string Log();

  testing::resthttp::FetchResult Do(std::string method, std::string target,
                                    std::optional<std::string> body = {},
                                    std::vector<std::string> headers = {});
  // Loads `program` through a launcher named `name` that sets `env` ("NAME=value") first.
  Result<> Load(const std::string& name, const std::string& program,
                const std::vector<std::string>& env = {});
  // Creates a task from a manifest and starts it; its id.
  Result<std::string> CreateTask(const std::string& manifest);
  // The task's "task_state", or "" when it is not found.
  std::string TaskState(const std::string& id);

  // The daemon's running plugin processes.
  std::vector<pid_t> Children() const;
  // Its child processes whose command name is `comm` (15 bytes at most are compared).
  std::vector<pid_t> ChildrenNamed(std::string comm) const;

  // SIGKILL and reap: the daemon gets no chance to end anything it started.
  void Kill();

 private:
  const testing::support::TempDir& dir_;
  const std::string socket_;
  std::optional<testing::process::Process> process_;
  pid_t pid_ = -1;
  std::thread drain_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;
  bool ended_ = false;
  bool killed_ = false;
};

// The text of a version-1 task manifest in JSON: every `interval` the mock collector's
// /zelk/mock/foo goes to the file publisher, which appends one line per batch to `file`.
std::string CollectToFileTask(const std::string& file, std::string_view interval = "1s");

// Lines in a file (0 when it does not exist).
size_t LineCount(const std::string& path);

}  // namespace zelk::tests::instances
