// Starting and watching child programs for tests, without a shell: standard output read line by
// line with a deadline, standard error gathered in the background (or merged into standard output,
// or left to the test's own), waits with a time limit, signals, and a run to completion.
//
//   auto p = Process::Spawn({path, "--flag"}, {.env = {"ZELK_X=1"}});
//   ASSERT_TRUE(p) << p.error().Text();
//   std::optional<std::string> line = p->ReadLine(std::chrono::seconds(20));
//   p->Signal(SIGTERM);
//   std::optional<int> status = p->Wait(std::chrono::seconds(10));  // 143
//
//   auto r = Run({"openssl", "version"});  // r->status, r->out, r->err
//
//   // Standard input: bytes written in the background, then closed; or a pipe kept open.
//   auto c = Process::Spawn({path}, {.stdin_mode = StdinMode::kData, .stdin_data = certs_json});
//   auto s = Process::Spawn({path}, {.stdin_mode = StdinMode::kOpen});  // ... s->CloseStdin();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::testing::process {

// Where the child's standard error goes.
enum class StderrMode {
  kCapture,  // a pipe read in the background: Stderr(), WaitForStderr(), Output::err
  kMerge,    // the standard-output pipe, interleaved as the child writes
  kInherit,  // the test's own standard error
};

// What the child's standard input is.
enum class StdinMode {
  kNull,  // /dev/null
  kData,  // a pipe: Options::stdin_data is written to it in the background, then it is closed
  kOpen,  // a pipe kept open and silent until CloseStdin or the end of the Process
};

struct Options {
  // Changes to the test's environment, in order: "NAME=value" sets or replaces NAME, a bare
  // "NAME" removes it.
  std::vector<std::string> env = {};
  StderrMode stderr_mode = StderrMode::kCapture;
  // A first argument without a slash is looked up on PATH; otherwise it is a path as given.
  bool search_path = true;
  StdinMode stdin_mode = StdinMode::kNull;
  // The bytes a kData standard input gets. A child that exits (or closes its standard input)
  // before reading them all simply loses the rest.
  std::string stdin_data = {};
};

// A running (or ended) child. Standard input is what Options::stdin_mode says; the child inherits
// no descriptor but 0, 1 and 2, default dispositions for every signal and an empty signal mask. The
// object is used from one thread, except Signal, Stderr and WaitForStderr, which any thread may
// call. Destroying it kills a child that still runs and reaps it.
class Process {
 public:
  // Starts argv[0] with arguments argv[1...]. Fails when the program cannot be started.
  static Result<Process> Spawn(const std::vector<std::string>& argv, const Options& options = {});

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // -1 for a moved-from object.
  pid_t pid() const;

  // The next line of standard output without its line feed, or nothing when none came in time or
  // output ended. Output ends when the pipe closes or the child has exited and what it wrote has
  // been read (a grandchild holding the pipe open does not keep it going).
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything on standard output until it ends (or `timeout`), including a last line without a
  // line feed.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Whether standard output has ended; what is buffered may still be read.
  bool StdoutEnded() const;

  // Standard error so far (empty unless captured); complete once Wait has returned a status.
  std::string Stderr() const;
  // Waits until standard error holds `needle` `count` times; false when it did not in time or
  // standard error ended without it.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds timeout,
                     size_t count = 1) const;

  // The exit status (the code, or 128 + signal when a signal ended the child), or nothing when it
  // still runs after `timeout`. Reaps the child.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends a signal; harmless once the child has ended (never reaches a recycled process id).
  void Signal(int sig) const;
  // SIGKILL and reap.
  void Kill();
  // Closes a kOpen standard input, so the child reads end of file; nothing for the other modes.
  void CloseStdin();

 private:
  struct State;
  Process();
  std::unique_ptr<State> state_;
};

// What a program run to completion left.
struct Output {
  int status = -1;  // exit code, or 128 + signal
  std::string out;  // standard output (with standard error under StderrMode::kMerge)
  std::string err;  // standard error under StderrMode::kCapture
};

// Runs a program to its end and gathers its output. Fails when it cannot be started or has not
// ended within `timeout` (then it is killed).
Result<Output> Run(const std::vector<std::string>& argv, const Options& options = {},
                   std::chrono::milliseconds timeout = std::chrono::minutes(2));

}  // namespace zelk::testing::process
