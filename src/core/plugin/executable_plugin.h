// One plugin program run as a child process: started with the daemon's environment plus extra
// entries, its standard output read up to the first line that is a JSON object (the handshake,
// handed to the caller to decode), every output line logged at a level chosen from markers in
// the line, its end recorded, and stopped with SIGTERM followed by SIGKILL.
//
//   auto ep = NewExecutablePluginWithEnv({path, arg.ToJSON()}, {"EXTRA=1"});
//   if (!ep) return Fail(ep.error());
//   Response response;
//   if (auto r = (*ep)->Run(std::chrono::seconds(30), response, true); !r) ...
//   ...
//   (*ep)->Kill();
//
// Each object owns three threads (standard-output reader, standard-error reader, waiter). They
// never outlive it: destroying the object ends a process that still runs (the kill sequence)
// and joins them. The process gets SIGTERM when the daemon's process ends (see spawner.h).
//
// An end the daemon asked for (Kill, or ExpectExit before it told the plugin to end over its
// protocol) is logged at info level; any other end of a non-zero status or by a signal at error
// level. OnExit lets the owner hear of the end at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace zelk::core::plugin {

// The process handle that ExecutablePlugin drives. The real one starts a program; tests put a
// double in its place.
class command {
 public:
  virtual ~command() = default;

  // Whether the end of the process has been recorded (setExited), and the error of that end
  // (none for exit status 0).
  virtual std::pair<bool, std::optional<Error>> hasExited() const = 0;
  // Sends `signal` to the process. Fails with ProcessDone() once the process has finished.
  virtual Result<> kill(int signal) = 0;
  // The executable's path.
  virtual std::string path() const = 0;
  // Records the end of the process; called once, by the waiter.
  virtual void setExited(std::optional<Error> err) = 0;
  virtual Result<> start() = 0;
  // Waits for the process to end. The result is none for exit status 0, otherwise the end:
  // "exit status 3" (kind kExitStatusKind), "signal: killed" (kind kSignalKind) or a failure
  // of waiting.
  virtual std::optional<Error> wait() = 0;
};

// Kinds of the errors command::wait gives for a non-zero exit status and for a signal.
inline constexpr std::string_view kExitStatusKind = "exit-status";
inline constexpr std::string_view kSignalKind = "signal";
// Kind of Run's errors for a program that ended by itself before its handshake: one that does
// not speak the protocol it was started for, which a probe of a file expects.
inline constexpr std::string_view kEndedBeforeHandshakeKind = "ended-before-handshake";

// "os: process already finished".
const Error& ProcessDone();
// "process does not exist": Kill of a process that was never started.
const Error& ProcessDoesNotExist();

// The text of a signal as process ends name it: "terminated" for SIGTERM, "killed" for SIGKILL,
// "segmentation fault" for SIGSEGV, "signal 40" for a number without a name.
std::string SignalText(int signal);

struct ExecutableOptions {
  // How long Kill waits for the process to end after a signal was delivered before it sends
  // SIGKILL (and, after SIGKILL, before it reports that the process still runs).
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(5);
  // The pause after a signal that could not be sent, before the next one is tried.
  std::chrono::nanoseconds signal_retry_pause = std::chrono::seconds(5);
};

class ExecutablePlugin {
 public:
  // Decodes the handshake line into the caller's structure.
  using HandshakeDecoder = std::function<Result<>(std::string_view line)>;

  // Prefer NewExecutablePluginWithEnv. Takes ownership of the read ends of the two output pipes.
  ExecutablePlugin(std::unique_ptr<command> cmd, std::vector<std::string> args, int stdout_fd,
                   int stderr_fd, ExecutableOptions options = {});
  ExecutablePlugin(const ExecutablePlugin&) = delete;
  ExecutablePlugin& operator=(const ExecutablePlugin&) = delete;
  ~ExecutablePlugin();

  // The name used in log fields; empty until SetName.
  std::string Name() const;
  void SetName(std::string name);

  // Starts the process and waits for its handshake: the first standard-output line that is a
  // JSON object (or null), which `decode` reads on the calling thread. Returns once the
  // handshake is decoded, or with:
  //   the start error, unchanged;
  //   "error reading plugin output: <decode error>";
  //   "plugin has prematurely exited: exit status 3" (or "signal: killed", ...);
  //   "plugin exited before sending its handshake" (exit status 0 without a handshake);
  //   (these two of kind kEndedBeforeHandshakeKind)
  //   "timed out waiting for plugin output <executable file name>" after `timeout`, when the
  //   process has been killed and reaped, or "error killing plugin: <kill error>".
  // `log_output` says whether output lines are logged. Called once per object.
  Result<> Run(std::chrono::nanoseconds timeout, const HandshakeDecoder& decode, bool log_output);

  // Run decoding into `response` with UnmarshalJSON(line, response), found next to T.
  template <typename T>
  requires requires(std::string_view line, T& t) {
    { UnmarshalJSON(line, t) } -> std::same_as<Result<>>;
  }
  Result<> Run(std::chrono::nanoseconds timeout, T& response, bool log_output) {
    return Run(
        timeout, [&response](std::string_view line) { return UnmarshalJSON(line, response); },
        log_output);
  }

  // Ends the process: SIGTERM, then SIGKILL when it has not ended within the grace period; a
  // signal that cannot be sent is retried with the next one after a pause. Returns once the
  // waiter has recorded the end. Fails with ProcessDoesNotExist() when the process was never
  // started, and with "process is still running" when it outlived every signal.
  Result<> Kill();

  // (false, none) before the start and while the process runs; (true, none) after exit status
  // 0; (true, error) after any other end.
  std::pair<bool, std::optional<Error>> Exited() const;

  // Says that the daemon is about to make the process end (it asks the plugin over its protocol
  // to exit): the end that follows is an expected one, logged at info level. Kill says so
  // itself. A run that only probes a program (reads what it prints, whatever it is) says so
  // before Run: however that program ends, it is no failure.
  void ExpectExit();

  // Called once the end of the process has been recorded: whether that end was expected (see
  // ExpectExit) and its error as Exited gives it.
  using ExitHandler = std::function<void(bool expected, std::optional<Error> err)>;
  // Sets the one handler of the end; it runs once, on a thread of its own (so it may drop the
  // last reference to this object), at once when the end is recorded already. Never called for
  // a process that was never started.
  void OnExit(ExitHandler handler);

 private:
  void ReadOutput(int fd, std::string_view source, bool handshake, bool log_output);
  void LogLine(std::string_view line, std::string_view source) const;
  void Wait();
  static void DispatchExit(ExitHandler handler, bool expected, std::optional<Error> err);
  // Waits until the waiter recorded the end or `timeout` passed; true when it ended.
  bool WaitEnded(std::chrono::nanoseconds timeout);
  pkg::log::Entry ModuleLog() const;

  std::unique_ptr<command> cmd_;
  const std::vector<std::string> args_;
  const ExecutableOptions options_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int stop_fd_ = -1;  // readable once the readers are to stop

  mutable std::mutex name_mu_;
  std::string name_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool run_called_ = false;
  bool started_ = false;
  std::optional<std::string> handshake_line_;
  bool stdout_done_ = false;
  bool ended_ = false;
  bool end_expected_ = false;  // what the waiter found when it recorded the end
  ExitHandler on_exit_;
  std::atomic<bool> exit_expected_{false};

  std::latch readers_started_{2};
  std::jthread stdout_reader_;
  std::jthread stderr_reader_;
  std::jthread waiter_;
};

// The environment entry every plugin process of either plugin API gets besides the daemon's
// environment: it asks the plugin's run time for its fullest crash report (the stacks of all
// threads, then an abort). Name and value apart, and as one "NAME=value" entry.
inline constexpr std::string_view kCrashReportEnvName = "ZELK_TRACEBACK";
inline constexpr std::string_view kCrashReportEnvValue = "crash";
inline constexpr std::string_view kCrashReportEnv = "ZELK_TRACEBACK=crash";

// Prepares (does not start) the program `args[0]` with the arguments `args` (args[0] included)
// and the daemon's environment followed by `env` (NAME=value entries; a later entry of the same
// name wins). The child's standard input is /dev/null and it inherits no other descriptor of the
// daemon. Fails when `args` is empty or a pipe cannot be made.
Result<std::unique_ptr<ExecutablePlugin>> NewExecutablePluginWithEnv(
    std::vector<std::string> args, const std::vector<std::string>& env,
    ExecutableOptions options = {});

}  // namespace zelk::core::plugin
