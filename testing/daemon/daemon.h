// The built daemon for tests that start it on a temporary folder: its command line and
// environment, and a running daemon whose log is drained as it comes and whose REST API is
// reached over its Unix socket.
//
//   TempDir dir;
//   daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
//   ASSERT_TRUE(d.Started()) << d.Log();
//   auto r = d.Do("GET", "/v3/plugins");
//   EXPECT_EQ(d.Stop(), std::optional<int>(0));
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/process/process.h"
#include "testing/resthttp/resthttp.h"

namespace zelk::testing::daemon {

// How long the daemon is given to log something awaited, and to end once stopped.
inline constexpr std::chrono::milliseconds kDeadline = std::chrono::seconds(60);

// The daemon `binary` on `dir`: its log on standard output in the key=value layout at level info,
// its socket ("z.sock") and PID file ("z.pid") in `dir`, no signature check, no autoload folder and
// an ephemeral metric-manager port, so that tests may run side by side. `more` is appended (a
// flag given twice takes its last value). The task autoload folder and the folder of uploaded
// plugins are in `dir` too ("tasks-autoload.d", "uploaded"), set in a configuration file of
// `dir`: a copy of the one `more` names with "--config" (when it reads as a configuration that
// leaves one of them unset), or one of its own. Without them a test daemon would create the tasks
// of the machine's folder, where scripts/run.sh puts the example task, and keep the plugins it
// is handed under /opt/Quorvel.
std::vector<std::string> Args(const std::string& binary, const std::string& dir,
                              std::vector<std::string> more = {});

// The largest plugin upload a daemon of PluginArgs takes: 2 GiB.
inline constexpr int64_t kMaxUpload = int64_t{1} << 31;

// Args for a daemon that is handed plugin programs: the sanitized programs are larger than the
// default upload limit and slower to start, so the configuration file also gets, where it leaves
// them unset, restapi's "max_uploaded_file_size" (kMaxUpload), "uploaded_file_temp_dir" (the
// folder "uploads" of `dir`, created) and "plugin_load_timeout" (60s).
std::vector<std::string> PluginArgs(const std::string& binary, const std::string& dir,
                                    std::vector<std::string> more = {});

// A link in `folder` (created when missing) to each of `programs`, under the program's own file
// name, as a plugin path for tasks that name their program by its binary name; `folder`. A link
// that cannot be made fails the test.
std::string LinkPrograms(const std::string& folder, const std::vector<std::string>& programs);

// Hands the publishing of `task` (a task text in the examples' layout) to the test file publisher
// of testing/plugins ("mock-file"), writing into `file`: its "    publish:" section, the last of
// the text, is replaced. A text without one fails the test and is left as it was.
void PublishToFile(std::string& task, const std::string& file);

// Gives `flag` in `args` the value `value`: the word after each "flag" is replaced, and
// "flag value" is appended when `args` has none.
void SetFlag(std::vector<std::string>& args, std::string_view flag, const std::string& value);

// The test's environment without the daemon's own variables, standard error merged into standard
// output; `extra` entries ("NAME=value" or a bare "NAME") are applied after.
process::Options Env(std::vector<std::string> extra = {});

// A daemon the test started. Its merged output is read line by line by a thread of its own, so
// that the pipe never fills, and kept whole for the test. A daemon that cannot be started is a
// failure of the test; the object then has no process, and waits fail at once.
//
// Stop() ends it with SIGTERM and expects exit status 0; the destructor stops a daemon that
// still runs the same way. Kill() ends it with SIGKILL, and nothing about its end is checked.
// Do may be called from several threads at once.
class Daemon {
 public:
  // Starts `argv` (usually Args(...)) with `options`; REST calls go to the Unix socket `socket`.
  Daemon(const std::vector<std::string>& argv, std::string socket,
         const process::Options& options = Env());
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The daemon's process id, also once it has ended; -1 when it did not start.
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

  // Waits until the daemon has logged that it started.
  bool Started() { return WaitForLog("service started"); }
  // Waits until the log holds `needle`; false when it did not within `timeout` or the output
  // ended without it.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout = kDeadline);
  // Waits until `pred` holds for the lines logged so far; false as WaitForLog.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = kDeadline);
  // The log so far, each line ended by a line feed.
  std::string Log();
  // The lines of the log so far, without their line feeds.
  std::vector<std::string> Lines();

  // One exchange over the daemon's socket; `o.url` is the target ("/v3/plugins?x=1"). A failed
  // exchange is a failure of the test and gives an empty result (status 0).
  resthttp::FetchResult Do(resthttp::FetchOptions o);
  // The same with a time limit of two minutes, generous for loads under a sanitizer.
  resthttp::FetchResult Do(std::string method, std::string target,
                           std::optional<std::string> body = {},
                           std::vector<std::string> headers = {});

  // Runs the command-line client `tolzelk` (its path) against this daemon's socket with `args`
  // ("task", "create", "-t", file), its own environment settings for the daemon's address and
  // password left out, within kDeadline.
  Result<process::Output> Client(const std::string& tolzelk, std::vector<std::string> args) const;

  // Loads each of `programs` in turn with "tolzelk plugin load" (an upload the daemon cut at its
  // read limit, "i/o timeout", is tried again up to twice); the first that does not load gives a
  // failure holding the client's output and the daemon's log:
  //   ASSERT_TRUE(d.LoadPlugins(ZELK_TOLZELK_PATH, {program}));
  ::testing::AssertionResult LoadPlugins(const std::string& tolzelk,
                                         const std::vector<std::string>& programs);
  // Writes `yaml` to `file` and creates the task of it with "tolzelk task create -t"; the new
  // task's id. A task that is not created fails the test (with the text, the client's output and
  // the daemon's log) and gives "".
  std::string CreateTask(const std::string& tolzelk, const std::string& file,
                         const std::string& yaml);
  // The state ("Running", "Stopped", ...) the daemon gives the task `id` over REST (v3); "no task
  // <id>" when it gives none.
  std::string TaskState(const std::string& id);

  // SIGTERM, the end of the output and the exit: expects status 0 and returns the status. A
  // daemon still running kDeadline later is killed (a failure too). Later calls return the same
  // status without checking again; the log stays readable.
  std::optional<int> Stop();
  // SIGKILL, the end of the output and the reaping: the daemon gets no chance to end anything it
  // started.
  void Kill();

 private:
  // Sends `sig`, joins the reader and reaps the daemon into status_; once.
  void End(int sig);

  const std::string socket_;
  std::optional<process::Process> process_;
  pid_t pid_ = -1;
  std::thread drain_;
  bool done_ = false;
  std::optional<int> status_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::string log_;                      // guarded by mu_
  std::vector<std::string> lines_;       // guarded by mu_
  bool ended_ = false;                   // guarded by mu_
  std::atomic<bool> abandoned_ = false;  // the reader is to stop at once
};

}  // namespace zelk::testing::daemon
