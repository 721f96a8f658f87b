// The built daemon on a temporary folder for the tests of its plugin instances and processes:
// testing/daemon's running daemon (its log drained and kept, REST calls over its socket) with
// plugins loaded by path from a launcher folder the daemon may load from, each launcher setting
// the program's own settings and then running the real test program (so that the plugin
// processes keep the programs' names).
//
//   TempDir dir;
//   Daemon d(dir, "  plugins_healthcheck_frequency: 1s\n");
//   ASSERT_TRUE(d.Started()) << d.Log();
//   ASSERT_TRUE(d.Load("mock", MockCollectorPath()));
//   auto r = d.Do("POST", "/v3/tasks", manifest);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/daemon/daemon.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::instances {

inline constexpr auto kDeadline = testing::daemon::kDeadline;

// testing/daemon's running daemon with this suite's configuration, its plugin loads through
// launchers, its tasks and its child processes.
class Daemon : public testing::daemon::Daemon {
 public:
  // `control_settings` are more lines of the configuration file's "control" section, each
  // indented by two blanks ("  plugins_healthcheck_frequency: 1s\n").
  explicit Daemon(const testing::support::TempDir& dir, const std::string& control_settings = "");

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

 private:
  const testing::support::TempDir& dir_;
};

// The text of a version-1 task manifest in JSON: every `interval` the mock collector's
// /zelk/mock/foo goes to the file publisher, which appends one line per batch to `file`.
std::string CollectToFileTask(const std::string& file, std::string_view interval = "1s");

// Lines in a file (0 when it does not exist).
size_t LineCount(const std::string& path);

}  // namespace zelk::tests::instances
