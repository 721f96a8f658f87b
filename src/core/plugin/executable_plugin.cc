/*
 * Runs a plugin program as a child process and watches it from its handshake to its end.
 * NewExecutablePluginWithEnv makes two pipes, giving the write ends to the process handle and the
 * read ends to ExecutablePlugin. Run starts a reader thread per pipe, then the process, then a
 * waiter thread, and blocks until a handshake line, the end of the process or the deadline. The
 * threads report through fields guarded by mu_ and wake sleepers through cv_. Kill signals the
 * process and waits for the waiter to record the end; the destructor kills what still runs and
 * joins the threads before closing descriptors.
 */
#include "core/plugin/executable_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/plugin/spawner.h"
#include "pkg/json/json.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/redact/redact.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

extern char** environ;

namespace zelk::core::plugin {

namespace log = pkg::log;
namespace value = pkg::value;
using Clock = std::chrono::steady_clock;

namespace {

// The longest output line split as a line; longer ones are logged in one piece after a warning.
constexpr size_t kMaxLineBytes = 65535;
// An overlong line is logged in pieces of at most this many bytes, so a plugin that never ends
// its line cannot make the reader hold an unbounded amount of output.
constexpr size_t kOverlongPieceBytes = 1 << 20;
// After the process ended without a handshake, how long Run lets the reader catch up with what
// the process wrote just before it ended.
constexpr auto kEndDrain = std::chrono::seconds(2);

// Serves the case where the process ended with status 0 and so left no error to wrap. It carries
// the same kind as the wrapped form in Run, so a caller can treat both alike.
const Error& ExitedBeforeHandshake() {
  static const Error e = Error("plugin exited before sending its handshake")
                             .WithKind(std::string(kEndedBeforeHandshakeKind));
  return e;
}

// strerror in the lower-case form error texts use ("no such file or directory").
std::string ErrnoText(int errnum) {
  std::string reason = std::strerror(errnum);
  // Lowers the first letter unless the second is a capital too, which keeps a leading acronym
  // intact.
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// Resetting to -1 makes a second call harmless: the process handle closes its write ends in start
// and again in its destructor.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Clock::time_point DeadlineAfter(Clock::time_point start, std::chrono::nanoseconds timeout) {
  // With a zero or negative timeout the deadline is already reached, so a wait with a predicate
  // just checks the current state.
  if (timeout <= std::chrono::nanoseconds::zero()) return start;
  // A huge timeout is capped at the largest time point, since adding it to `start` would overflow.
  if (timeout >= Clock::time_point::max() - start) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

// The daemon's environment followed by `extra`; where a name occurs twice the later entry wins,
// in the place of its last occurrence.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  // Maps each name to the index of its last entry. With A=1, B=2 from the daemon and A=3 in
  // `extra`, the result is B=2, A=3. Entries without an equals sign are kept as they are.
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) {
    size_t eq = all[i].find('=');
    if (eq != std::string::npos) last[all[i].substr(0, eq)] = i;
  }
  std::vector<std::string> out;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    size_t eq = all[i].find('=');
    if (eq != std::string::npos && last[all[i].substr(0, eq)] != i) continue;
    out.push_back(std::move(all[i]));
  }
  return out;
}

// The end of a process from its wait status: none for exit status 0.
std::optional<Error> EndError(int status) {
  // The kind set here matters later: Wait uses it to tell an end of the process from a failure to
  // wait, and Kill to recognise an ordinary exit. Status 3 becomes "exit status 3", a crash with a
  // dump "signal: segmentation fault (core dumped)".
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Errorf("exit status {}", WEXITSTATUS(status)).WithKind(std::string(kExitStatusKind));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text)).WithKind(std::string(kSignalKind));
  }
  return Errorf("unexpected wait status {:#x}", status);
}

// The process handle of a real program: started by the spawner without a shell, no descriptor but
// the three standard ones inherited, signals at their defaults, SIGTERM when the daemon ends,
// reaped by wait.
class commandWrapper final : public command {
 public:
  commandWrapper(std::vector<std::string> args, std::vector<std::string> env, int stdout_w,
                 int stderr_w)
      : args_(std::move(args)), env_(std::move(env)), stdout_w_(stdout_w), stderr_w_(stderr_w) {}
  // Closes the write ends when start was never called; after start both are already -1.
  ~commandWrapper() override {
    CloseFd(stdout_w_);
    CloseFd(stderr_w_);
  }

  std::pair<bool, std::optional<Error>> hasExited() const override {
    std::lock_guard lock(exit_mu_);
    return {exited_, exit_err_};
  }

  // Called by ExecutablePlugin::Wait, not by wait below, so hasExited can still say no for a
  // moment after the process was reaped.
  void setExited(std::optional<Error> err) override {
    std::lock_guard lock(exit_mu_);
    exited_ = true;
    exit_err_ = std::move(err);
  }

  std::string path() const override { return args_.front(); }

  Result<> start() override {
    // The pointers lead into args_ and env_, which must not change until SpawnPlugin returns. Each
    // list ends with a null pointer, as exec expects.
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    auto pid = SpawnPlugin({.path = args_.front().c_str(),
                            .argv = argv.data(),
                            .envp = envp.data(),
                            .stdout_fd = stdout_w_,
                            .stderr_fd = stderr_w_});
    // The child holds its own copies; the reader sees the end of the stream once it is gone.
    CloseFd(stdout_w_);
    CloseFd(stderr_w_);
    // Checked after both write ends were closed, so the readers do not keep waiting for this side
    // when the start failed.
    if (!pid) return Fail(pkg::paths::PathError("fork/exec", args_.front(), pid.error()));
    std::lock_guard lock(mu_);
    pid_ = *pid;
    started_ = true;
    return {};
  }

  Result<> kill(int signal) override {
    // Under the lock the process is not reaped yet, so its id cannot belong to another process.
    std::lock_guard lock(mu_);
    if (!started_) return Fail("os: process not initialized");
    if (reaped_) return Fail(ProcessDone());
    if (::kill(pid_, signal) != 0) {
      // ESRCH is reported as ProcessDone, so that the caller can recognise with one test a process
      // that is gone.
      if (errno == ESRCH) return Fail(ProcessDone());
      return Fail(ErrnoText(errno));
    }
    return {};
  }

  std::optional<Error> wait() override {
    pid_t pid;
    {
      // The id is copied and the lock released, because the wait below lasts as long as the
      // process; holding mu_ through it would block kill.
      std::lock_guard lock(mu_);
      if (!started_) return Error("exec: not started");
      pid = pid_;
    }
    // Wait without reaping first, so that kill never signals a reused process id.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      std::lock_guard lock(mu_);
      // With no child left to wait for, the id can no longer be relied on, so kill must refuse to
      // use it from here on.
      reaped_ = true;
      return Error("wait: " + ErrnoText(errnum));
    }
    int status = 0;
    int rc;
    {
      // Reaping and setting reaped_ happen under one lock. A concurrent kill therefore sees either
      // a process whose id is still held or the flag, never the gap between them. The process has
      // already ended, so the lock is held briefly.
      std::lock_guard lock(mu_);
      do {
        rc = ::waitpid(pid, &status, 0);
      } while (rc < 0 && errno == EINTR);
      reaped_ = true;
    }
    if (rc < 0) return Error("wait: " + ErrnoText(errno));
    return EndError(status);
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  int stdout_w_;
  int stderr_w_;

  // Guards pid_, started_ and reaped_.
  std::mutex mu_;
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;

  // Guards the recorded end apart from mu_, so hasExited does not compete with signalling and
  // reaping.
  mutable std::mutex exit_mu_;
  bool exited_ = false;
  std::optional<Error> exit_err_;
};

// Changes ASCII letters alone, whatever the locale; the bytes of other UTF-8 characters pass
// through.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

// A line that parses as one JSON object (or null) is the handshake.
bool IsHandshakeLine(std::string_view line) {
  std::string_view t = pkg::stringutils::TrimSpace(line);
  // The first character rules out ordinary log lines cheaply, before any JSON parsing; "n" lets
  // null through.
  if (t.empty() || (t.front() != '{' && t.front() != 'n')) return false;
  auto v = pkg::json::Parse(t, {.numbers = pkg::json::Numbers::kRaw});
  return v && (v->is_object() || v->is_null());
}

// The handshake line as logs may show it: secret values (the "Token") masked. A line without
// secrets is returned unchanged.
value::Value ArgsValue(const std::vector<std::string>& args) {
  value::List list;
  list.reserve(args.size());
  for (const auto& a : args) list.emplace_back(a);
  return value::Value(std::move(list));
}

}  // namespace

const Error& ProcessDone() {
  // The object is never destroyed, so a thread that still runs while statics are torn down can use
  // it.
  static const Error& e = *new Error("os: process already finished");
  return e;
}

const Error& ProcessDoesNotExist() {
  static const Error& e = *new Error("process does not exist");
  return e;
}

std::string SignalText(int signal) {
  // The index is the Linux signal number, so the order must not change: 9 gives "killed" and 15
  // "terminated". Entry 0 is a filler that the range test below excludes, and 34 falls through to
  // "signal 34".
  static const char* const kNames[] = {"",
                                       "hangup",
                                       "interrupt",
                                       "quit",
                                       "illegal instruction",
                                       "trace/breakpoint trap",
                                       "aborted",
                                       "bus error",
                                       "floating point exception",
                                       "killed",
                                       "user defined signal 1",
                                       "segmentation fault",
                                       "user defined signal 2",
                                       "broken pipe",
                                       "alarm clock",
                                       "terminated",
                                       "stack fault",
                                       "child exited",
                                       "continued",
                                       "stopped (signal)",
                                       "stopped",
                                       "stopped (tty input)",
                                       "stopped (tty output)",
                                       "urgent I/O condition",
                                       "CPU time limit exceeded",
                                       "file size limit exceeded",
                                       "virtual timer expired",
                                       "profiling timer expired",
                                       "window changed",
                                       "I/O possible",
                                       "power failure",
                                       "bad system call"};
  if (signal > 0 && signal < static_cast<int>(std::size(kNames))) return kNames[signal];
  return fmt::format("signal {}", signal);
}

// Takes over both read ends, which the destructor closes. stop_fd_ is the event that tells the
// readers to finish.
ExecutablePlugin::ExecutablePlugin(std::unique_ptr<command> cmd, std::vector<std::string> args,
                                   int stdout_fd, int stderr_fd, ExecutableOptions options)
    : cmd_(std::move(cmd)),
      args_(std::move(args)),
      options_(options),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Readers poll, so that they can be stopped while a stream stays open.
  for (int fd : {stdout_fd_, stderr_fd_}) {
    // The flag is added to those already set. On a pipe it affects this end alone, so the plugin's
    // own writes still block as usual.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

ExecutablePlugin::~ExecutablePlugin() {
  bool running;
  {
    std::lock_guard lock(mu_);
    // The state is copied and the lock released, because Kill locks mu_ itself.
    running = started_ && !ended_;
  }
  if (running) (void)Kill();
  if (stop_fd_ >= 0) {
    // No reader consumes the event, so it stays readable and both of them see the one write.
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  // A process that outlived every signal keeps the waiter until it ends.
  if (waiter_.joinable()) waiter_.join();
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // Closed after the joins: a reader still polling could otherwise meet a descriptor number that
  // has been given to something else.
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(stop_fd_);
}

std::string ExecutablePlugin::Name() const {
  std::lock_guard lock(name_mu_);
  return name_;
}

void ExecutablePlugin::SetName(std::string name) {
  std::lock_guard lock(name_mu_);
  name_ = std::move(name);
}

log::Entry ExecutablePlugin::ModuleLog() const {
  return log::Entry().With("_module", "plugin-exec");
}

std::pair<bool, std::optional<Error>> ExecutablePlugin::Exited() const { return cmd_->hasExited(); }

Result<> ExecutablePlugin::Run(std::chrono::nanoseconds timeout, const HandshakeDecoder& decode,
                               bool log_output) {
  {
    std::lock_guard lock(mu_);
    if (run_called_) return Fail("plugin process has already been run");
    // Set before anything can fail, so a Run that failed cannot be repeated on the same object.
    run_called_ = true;
  }
  try {
    stderr_reader_ = pkg::recovery::Go("plugin stderr", ModuleLog(), [this, log_output] {
      ReadOutput(stderr_fd_, "stderr", false, log_output);
    });
    stdout_reader_ = pkg::recovery::Go("plugin stdout", ModuleLog(), [this, log_output] {
      ReadOutput(stdout_fd_, "stdout", true, log_output);
    });
  } catch (const std::system_error& e) {
    // No process exists yet. A reader that did start keeps polling until the destructor signals
    // stop_fd_.
    return Failf("cannot start plugin output reader: {}", e.what());
  }
  // Both readers are running before the process starts, so its first output finds them ready.
  readers_started_.wait();

  log::Entry().With("cmd", ArgsValue(args_)).Info("Starting process");
  // Taken before the start, so the time spent starting the process counts against the timeout.
  const Clock::time_point deadline = DeadlineAfter(Clock::now(), timeout);
  // started_ stays false on this path, so Kill answers that the process does not exist and the
  // destructor sends no signal.
  if (Result<> started = cmd_->start(); !started) return started;
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  try {
    waiter_ = pkg::recovery::Go(
        "core plugin Run",
        ModuleLog().With("function", "Run").With("block", "wait").With("plugin", Name()),
        [this] { Wait(); });
  } catch (const std::system_error& e) {
    // Without a waiter nobody would reap the process: end it here.
    (void)cmd_->kill(SIGKILL);
    // Runs the whole end sequence on this thread: reaping, recording the end, waking waiters and
    // dispatching a handler.
    Wait();
    return Failf("cannot start plugin waiter: {}", e.what());
  }

  std::optional<std::string> line;
  bool ended;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return handshake_line_.has_value() || ended_; });
    // The waiter can report the end while the handshake still sits in the pipe. stdout_done_ cuts
    // this wait short; the time limit covers a descendant of the plugin that inherited stdout and
    // keeps it open.
    if (!handshake_line_ && ended_) {
      cv_.wait_for(lock, kEndDrain, [&] { return handshake_line_.has_value() || stdout_done_; });
    }
    line = handshake_line_;
    ended = ended_;
  }

  // Tested before `ended`: a process that wrote its handshake and then ended still has it decoded,
  // and its end is reported through OnExit.
  if (line) {
    const std::string shown = pkg::redact::MaskJSONText(*line);
    // The decoder receives the raw line while the logs get the masked one. A rejected handshake
    // does not end the process here; that is left to Kill or the destructor.
    if (Result<> decoded = decode(*line); !decoded) {
      ModuleLog()
          .With("plugin-raw-response", shown)
          .WithError(decoded.error())
          .Error("error reading plugin response");
      return Fail(Wrapf(decoded.error(), "error reading plugin output: {}"));
    }
    log::Entry()
        .With("function", "Run")
        .With("module", "ExecutablePlugin")
        .With("plugin-raw-response", shown)
        .Info("Plugin response received");
    return {};
  }
  if (ended) {
    // The recorded end is complete by now, since Wait stores it before it sets ended_. Exit status
    // 3 gives "plugin has prematurely exited: exit status 3".
    auto [exited, err] = Exited();
    if (err) {
      return Fail(Wrapf(*err, "plugin has prematurely exited: {}")
                      .WithKind(std::string(kEndedBeforeHandshakeKind)));
    }
    return Fail(ExitedBeforeHandshake());
  }
  const Error timed_out =
      Errorf("timed out waiting for plugin output {}", pkg::paths::Base(cmd_->path()));
  // If the process cannot be ended, that error is returned in place of the timeout.
  if (Result<> killed = Kill(); !killed) {
    return Fail(Wrapf(killed.error(), "error killing plugin: {}"));
  }
  return Fail(timed_out);
}

// Body of the waiter thread, also called directly by Run when that thread cannot be created. The
// order matters: the end is stored in cmd_ first, then ended_ is set, then sleepers are woken, so
// whoever sees ended_ can read the final state.
void ExecutablePlugin::Wait() {
  std::optional<Error> err = cmd_->wait();
  // Read once, after the end: a Kill or ExpectExit that came before it makes it expected.
  const bool expected = exit_expected_.load();
  if (!err) {
    log::Entry().With("error", nullptr).Info("Plugin exited");
  } else {
    // False when waiting itself failed, in which case nothing is known about how the process
    // ended.
    const bool end_state = err->Kind() == kExitStatusKind || err->Kind() == kSignalKind;
    // The daemon asked for this end: it is no failure of the plugin.
    const log::Level level = expected ? log::Level::kInfo : log::Level::kError;
    if (end_state) {
      ModuleLog()
          .With("function", "Run")
          .With("block", "wait")
          .With("plugin", Name())
          .Log(expected ? log::Level::kDebug : log::Level::kError, err->Text());
    }
    log::Entry().WithError(*err).Log(level, "Plugin exited");
  }
  cmd_->setExited(err);
  ExitHandler handler;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Kept for an OnExit call that comes after the end.
    end_expected_ = expected;
    handler = std::move(on_exit_);
    // Taking the handler out under the lock makes it run at most once; the explicit reset is there
    // because a moved-from function object need not be empty.
    on_exit_ = nullptr;
  }
  cv_.notify_all();
  if (handler) DispatchExit(std::move(handler), expected, std::move(err));
}

void ExecutablePlugin::DispatchExit(ExitHandler handler, bool expected, std::optional<Error> err) {
  try {
    // The handler gets a thread of its own, which captures nothing of this object, so it may
    // destroy the plugin. On the waiter thread the destructor would have to join the thread it
    // runs on.
    pkg::recovery::GoDetached(
        "plugin-exit", log::Entry().With("_module", "plugin-exec"),
        [handler = std::move(handler), expected, err = std::move(err)]() mutable {
          handler(expected, std::move(err));
        });
  } catch (const std::system_error& e) {
    log::Entry()
        .With("_module", "plugin-exec")
        .With("error", e.what())
        .Error("cannot report the end of a plugin process");
  }
}

// Has to come before the process ends to have an effect, as Wait reads the flag once. It sends no
// signal.
void ExecutablePlugin::ExpectExit() { exit_expected_.store(true); }

void ExecutablePlugin::OnExit(ExitHandler handler) {
  std::optional<Error> err;
  bool expected;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock with which Wait takes the handler, so an end is not missed between
    // the two. Before the end, a later call replaces the earlier handler.
    if (!ended_) {
      on_exit_ = std::move(handler);
      return;
    }
    expected = end_expected_;
  }
  // Can be read without mu_, because the stored end no longer changes once ended_ is set.
  err = cmd_->hasExited().second;
  DispatchExit(std::move(handler), expected, std::move(err));
}

// Returns true as soon as the waiter has recorded the end, and false when the timeout passes
// first.
bool ExecutablePlugin::WaitEnded(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, DeadlineAfter(Clock::now(), timeout), [&] { return ended_; });
}

Result<> ExecutablePlugin::Kill() {
  const log::Entry lg = log::Entry()
                            .With("_module", "plugin-exec")
                            .With("_block", "Kill")
                            .With("cmd-path", cmd_->path());
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      lg.WithError(ProcessDoesNotExist()).Warn("Give up killing process");
      return Fail(ProcessDoesNotExist());
    }
  }
  // Set before the first signal, or a process that ends at once would be logged as a failure.
  ExpectExit();
  int delivered = 0;
  // The loop stops at the first signal that is delivered. The second SIGTERM and the SIGKILL are
  // therefore fallbacks for failed sending, not for a process that ignores SIGTERM; that case is
  // handled after the loop.
  for (int sig : {SIGTERM, SIGTERM, SIGKILL}) {
    auto [exited, err] = cmd_->hasExited();
    // A process ended by a signal does not meet this test; for it the kill below answers
    // ProcessDone and the loop ends there.
    if (exited && (!err || err->Kind() == kExitStatusKind)) {
      lg.Info("Process exited already");
      break;
    }
    Result<> sent = cmd_->kill(sig);
    if (sent) {
      delivered = sig;
      break;
    }
    if (sent.error().Is(ProcessDone())) break;
    lg.WithError(sent.error()).With("signal", SignalText(sig)).Warn("Cannot signal process");
    // Pauses before the next try, but no longer than the process lives.
    WaitEnded(options_.signal_retry_pause);
  }
  // A plugin may ignore or be slow to honour SIGTERM; Kill reports success only once it is gone.
  if (delivered != 0 && delivered != SIGKILL && !WaitEnded(options_.kill_grace)) {
    lg.With("signal", SignalText(delivered))
        .Warn("Process did not end after the signal, sending SIGKILL");
    Result<> sent = cmd_->kill(SIGKILL);
    if (!sent && !sent.error().Is(ProcessDone())) {
      lg.WithError(sent.error()).With("signal", SignalText(SIGKILL)).Warn("Cannot signal process");
    }
  }
  // Success depends on the recorded end, not on delivery. A process that ignores SIGTERM can thus
  // hold the caller for two grace periods: one before the SIGKILL and one here.
  if (!WaitEnded(options_.kill_grace)) {
    lg.Debug("Process never started or still running");
    return Fail("process is still running");
  }
  return {};
}

void ExecutablePlugin::LogLine(std::string_view line, std::string_view source) const {
  const std::string lower = ToLower(line);
  log::Level level;
  bool unknown = false;
  // The first group that matches wins, from most to least severe, so a line with "level=info" that
  // also mentions a panic is logged as an error. Lines without a marker count as errors on stderr
  // and as info of unknown level on stdout.
  if (ContainsAny(lower, {"level=error", "\"level\":\"error\"", "panic", "sigsegv"})) {
    level = log::Level::kError;
  } else if (ContainsAny(lower, {"level=warning", "\"level\":\"warning\"", "data race",
                                 "level=warn", "\"level\":\"warn\""})) {
    level = log::Level::kWarning;
  } else if (ContainsAny(lower, {"level=info", "\"level\":\"info\""})) {
    level = log::Level::kInfo;
  } else if (ContainsAny(lower, {"level=debug", "\"level\":\"debug\""})) {
    level = log::Level::kDebug;
  } else if (ContainsAny(lower, {"level=trace", "\"level\":\"trace\""})) {
    level = log::Level::kTrace;
  } else if (source == "stderr") {
    level = log::Level::kError;
  } else {
    level = log::Level::kInfo;
    unknown = true;
  }
  const log::Entry lg =
      ModuleLog().With("source-name", cmd_->path()).With("source-io", std::string(source));
  // Leaves before the text is cleaned up when the level would not be logged anyway.
  if (!lg.Enabled(level)) return;
  std::string text = pkg::stringutils::SanitizeString(line);
  lg.Log(level, unknown ? "(unknown log level) " + text : text);
}

// Body of both reader threads. Bytes go from read through `feed`, which cuts them into lines, to
// `line_done` or, for overlong lines, `overlong_done`. Output is read even when it is not logged,
// since a full pipe would block the plugin.
void ExecutablePlugin::ReadOutput(int fd, std::string_view source, bool handshake,
                                  bool log_output) {
  const log::Entry lg =
      ModuleLog().With("source-name", cmd_->path()).With("source-io", std::string(source));
  // Each reader counts down once; Run does not start the process before both have done so.
  readers_started_.count_down();

  bool handed = false;  // the handshake candidate has been taken
  auto line_done = [&](std::string_view line) {
    // Drops the carriage return of a line that ends in CR LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first match on stdout is the handshake; later JSON lines are logged like other output.
    if (handshake && !handed && IsHandshakeLine(line)) {
      handed = true;
      {
        std::lock_guard lock(mu_);
        handshake_line_ = std::string(line);
      }
      cv_.notify_all();
      // The handshake may carry secrets, so this log gets the masked text, while handshake_line_
      // keeps the original for the decoder.
      if (log_output) LogLine(pkg::redact::MaskJSONText(line), source);
      return;
    }
    if (log_output) LogLine(line, source);
  };
  // Output of an overlong line is logged as it is, never taken for the handshake.
  auto overlong_done = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (log_output && !text.empty()) LogLine(text, source);
  };
  auto too_long = [&] { lg.With("error", "bufio.Scanner: token too long").Warn("Scanner failed"); };

  std::string pending;    // bytes after the last line feed
  bool overlong = false;  // inside a line longer than kMaxLineBytes
  std::string piece;      // the part of that line not logged yet
  auto feed = [&](std::string_view data) {
    if (overlong) {
      size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        piece.append(data);
        // Logged and dropped in pieces, so memory stays bounded however long the line grows.
        if (piece.size() >= kOverlongPieceBytes) {
          overlong_done(piece);
          piece.clear();
        }
        return;
      }
      piece.append(data.substr(0, lf));
      overlong_done(piece);
      piece.clear();
      overlong = false;
      data.remove_prefix(lf + 1);
    }
    // What was pending holds no line feed, so the search starts at the new bytes. With "ab"
    // pending and "c\nd" arriving, it starts at 2, finds the line feed at 3, hands on "abc" and
    // leaves "d".
    size_t scanned = pending.size();
    pending.append(data);
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', scanned)) != std::string::npos; scanned = start) {
      std::string_view line(pending.data() + start, lf - start);
      // A line of exactly 65535 bytes is still an ordinary line; one byte more makes it overlong.
      if (line.size() > kMaxLineBytes) {
        too_long();
        overlong_done(line);
      } else {
        line_done(line);
      }
      start = lf + 1;
    }
    // Erased after the loop, because the line views point into `pending`.
    pending.erase(0, start);
    // The unfinished line is already too long: the warning is given once, and later data goes to
    // the branch at the top until a line feed comes.
    if (pending.size() > kMaxLineBytes) {
      too_long();
      overlong = true;
      piece = std::move(pending);
      pending.clear();
    }
  };

  bool stopping = false;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    // Zero means that no write end is open any more, neither here nor in the plugin or its
    // descendants.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Stopping takes effect once the pipe is empty, so output already written is still read.
      if (stopping) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        lg.With("error", ErrnoText(errno)).Warn("Scanner failed");
        break;
      }
      // Does not leave at once; the next read picks up what arrived together with the stop event.
      if ((fds[1].revents & POLLIN) != 0) stopping = true;
      continue;
    }
    const std::string reason = "read: " + ErrnoText(errno);
    lg.With("error", reason).Warn("Scanner failed");
    if (log_output) lg.With("error", reason).Warn("Failed flushing plugin output");
    break;
  }
  // The last line without a line feed still counts.
  if (overlong) {
    overlong_done(piece);
  } else if (!pending.empty()) {
    line_done(pending);
  }
  lg.Debug("Scanner ended");
  if (handshake) {
    {
      std::lock_guard lock(mu_);
      // Set after the last line was handled, so when Run sees it without a handshake, none will
      // follow.
      stdout_done_ = true;
    }
    cv_.notify_all();
  }
}

Result<std::unique_ptr<ExecutablePlugin>> NewExecutablePluginWithEnv(
    std::vector<std::string> args, const std::vector<std::string>& env, ExecutableOptions options) {
  // A plugin that goes away must not end the daemon when it writes to the plugin.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, pkg::recovery::IgnoreSigpipe);
  // The first argument is used as the program path without further checks, so an empty list has to
  // be refused here.
  if (args.empty()) return Fail("no executable given");

  int out[2];
  // Index 0 is the read end and 1 the write end. Close-on-exec keeps programs started elsewhere in
  // the daemon from inheriting an end and holding the stream open.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe2: " + ErrnoText(errno));
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the two closes may overwrite errno.
    const int errnum = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail("pipe2: " + ErrnoText(errnum));
  }
  // `args` is copied here and moved on the next statement, so both objects own a list. The
  // environment is the daemon's at this moment, not at the time of Run.
  auto cmd = std::make_unique<commandWrapper>(args, MergeEnvironment(env), out[1], err[1]);
  return std::make_unique<ExecutablePlugin>(std::move(cmd), std::move(args), out[0], err[0],
                                            options);
}

}  // namespace zelk::core::plugin
