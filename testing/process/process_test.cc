#include "testing/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/exec_fixture/exec_fixture.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::process {
namespace {

using namespace std::chrono_literals;
using exec_fixture::ExecFixturePath;

constexpr std::chrono::milliseconds kLong = 20s;

Process Start(const std::vector<std::string>& argv, const Options& options = {}) {
  auto p = Process::Spawn(argv, options);
  if (!p) ADD_FAILURE() << p.error().Text();
  return std::move(p).value();
}

TEST(ProcessTest, ReadsLinesThenTheUnterminatedRest) {
  Process p = Start({ExecFixturePath(), "out=one", "crlf=two", "raw=three"});
  EXPECT_EQ(p.ReadLine(kLong), "one");
  EXPECT_EQ(p.ReadLine(kLong), "two\r");
  // "three" never gets its line feed: output ends without another line.
  EXPECT_EQ(p.ReadLine(kLong), std::nullopt);
  EXPECT_TRUE(p.StdoutEnded());
  EXPECT_EQ(p.ReadAll(kLong), "three");
  EXPECT_EQ(p.Wait(kLong), 0);
}

TEST(ProcessTest, ReadingAndWaitingGiveUpAtTheirDeadlines) {
  Process p = Start({ExecFixturePath(), "out=ready", "hang"});
  EXPECT_EQ(p.ReadLine(kLong), "ready");
  EXPECT_EQ(p.ReadLine(50ms), std::nullopt);
  EXPECT_FALSE(p.StdoutEnded());
  EXPECT_EQ(p.ReadAll(50ms), "");
  EXPECT_EQ(p.Wait(0ms), std::nullopt);
  p.Kill();
  EXPECT_EQ(p.Wait(0ms), 128 + SIGKILL);
  EXPECT_EQ(p.ReadLine(kLong), std::nullopt);
  EXPECT_TRUE(p.StdoutEnded());
  p.Signal(SIGTERM);  // after the end: reaches nothing
}

TEST(ProcessTest, ExitStatusIsTheCodeOr128PlusTheSignal) {
  struct Case {
    std::vector<std::string> steps;
    int want;
  } cases[] = {
      {{}, 0},
      {{"exit=3"}, 3},
      {{"raise=15"}, 128 + SIGTERM},
      {{"raise=9"}, 128 + SIGKILL},
      {{"ignore-term", "raise=15", "exit=7"}, 7},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ExecFixturePath()};
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    auto r = process::Run(argv);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.want) << ::testing::PrintToString(c.steps);
  }
}

TEST(ProcessTest, SignalsReachTheChild) {
  Process term = Start({ExecFixturePath(), "out=ready", "hang"});
  ASSERT_EQ(term.ReadLine(kLong), "ready");
  term.Signal(SIGTERM);
  EXPECT_EQ(term.Wait(kLong), 128 + SIGTERM);

  Process stubborn = Start({ExecFixturePath(), "ignore-term", "out=ready", "hang"});
  ASSERT_EQ(stubborn.ReadLine(kLong), "ready");
  stubborn.Signal(SIGTERM);
  stubborn.Kill();
  EXPECT_EQ(stubborn.Wait(0ms), 128 + SIGKILL);
}

// A descriptor without close-on-exec, an ignored SIGPIPE and a blocked SIGTERM in the test
// program, and an environment to change: the child gets none of the first three.
TEST(ProcessTest, ChildStartsCleanWithTheEnvironmentAsked) {
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  setenv("ZELK_PROCESS_KEEP", "kept", 1);
  setenv("ZELK_PROCESS_DROP", "dropped", 1);
  setenv("ZELK_PROCESS_SET", "old", 1);

  auto p = Process::Spawn(
      {ExecFixturePath(),
       "inspect=ZELK_PROCESS_KEEP,ZELK_PROCESS_DROP,ZELK_PROCESS_SET,ZELK_PROCESS_NEW", "hang"},
      {.env = {"ZELK_PROCESS_DROP", "ZELK_PROCESS_SET=new", "ZELK_PROCESS_NEW=a=b"}});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(stray);
  for (const char* name : {"ZELK_PROCESS_KEEP", "ZELK_PROCESS_DROP", "ZELK_PROCESS_SET"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(p) << p.error().Text();

  auto line = p->ReadLine(kLong);
  ASSERT_TRUE(line);
  auto doc = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << *line;
  EXPECT_EQ(doc["fds"], nlohmann::json({0, 1, 2}));
  EXPECT_EQ(doc["stdin"], "/dev/null");
  EXPECT_EQ(doc["sigpipe"], "default");
  EXPECT_EQ(doc["argv0"], ExecFixturePath());
  EXPECT_EQ(doc["env"], nlohmann::json({{"ZELK_PROCESS_KEEP", "kept"},
                                        {"ZELK_PROCESS_DROP", nullptr},
                                        {"ZELK_PROCESS_SET", "new"},
                                        {"ZELK_PROCESS_NEW", "a=b"}}));
  // SIGTERM is not blocked in the child, so it ends the wait.
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(kLong), 128 + SIGTERM);
}

TEST(ProcessTest, StderrIsGatheredWhileStandardOutputWaits) {
  // More than a pipe holds: the child must not block on standard error while the test reads
  // nothing.
  const std::string big(100000, 'e');
  Process p = Start({ExecFixturePath(), "err=warn", "err=" + big, "err=warn", "out=done"});
  EXPECT_TRUE(p.WaitForStderr("warn", kLong, 2));
  EXPECT_EQ(p.ReadLine(kLong), "done");
  EXPECT_EQ(p.Wait(kLong), 0);
  EXPECT_EQ(p.Stderr(), "warn\n" + big + "\nwarn\n");
  // Standard error has ended, so an absent text is known at once.
  EXPECT_FALSE(p.WaitForStderr("absent", kLong));
  EXPECT_FALSE(p.WaitForStderr("warn", kLong, 3));
}

TEST(ProcessTest, RunGathersOutputAsTheStderrModeSays) {
  const std::vector<std::string> argv = {ExecFixturePath(), "out=a",
                                         "err=(a line of the child on the test's stderr)", "out=c",
                                         "exit=4"};
  struct Case {
    StderrMode mode;
    std::string out, err;
  } cases[] = {
      {StderrMode::kCapture, "a\nc\n", "(a line of the child on the test's stderr)\n"},
      {StderrMode::kMerge, "a\n(a line of the child on the test's stderr)\nc\n", ""},
      {StderrMode::kInherit, "a\nc\n", ""},
  };
  for (const Case& c : cases) {
    auto r = process::Run(argv, {.stderr_mode = c.mode});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 4);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(ProcessTest, RunDrainsBothPipesOfLargeOutput) {
  const std::string big(100000, 'e');
  auto r =
      process::Run({ExecFixturePath(), "long=300000", "err=" + big, "long=300000", "err=" + big});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->out, std::string(600000, 'x'));
  EXPECT_EQ(r->err, big + "\n" + big + "\n");
}

TEST(ProcessTest, StartFailuresAreErrors) {
  auto missing = Process::Spawn({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "cannot start /nonexistent/program: No such file or directory");
  EXPECT_FALSE(Process::Spawn({}));
  EXPECT_FALSE(process::Run({"/nonexistent/program"}));

  // A bare name is looked up on PATH only when asked to.
  auto found = process::Run({"true"});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->status, 0);
  EXPECT_FALSE(Process::Spawn({"true"}, {.search_path = false}));
}

TEST(ProcessTest, RunKillsAProgramThatOutlivesItsTimeLimit) {
  support::TempDir dir;
  const std::string pidfile = dir.File("pid");
  // Long enough for the program to have written its id on a loaded machine.
  auto r = process::Run({ExecFixturePath(), "pidfile=" + pidfile, "hang"}, {}, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), ExecFixturePath() + " did not end within 2s");
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  // Killed and reaped: the id is no child of ours any more.
  const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
  const int e = errno;
  EXPECT_EQ(reaped, -1);
  EXPECT_EQ(e, ECHILD);
}

TEST(ProcessTest, OutputEndsWithTheChildThoughAGrandchildHoldsItsPipes) {
  Process p = Start({"sh", "-c", "sleep 600 & echo $!"});
  const std::string out = p.ReadAll(kLong);
  const pid_t grandchild = std::atoi(out.c_str());
  ASSERT_GT(grandchild, 0) << out;
  kill(grandchild, SIGKILL);  // not ours to reap; it only had to hold the pipes
  EXPECT_TRUE(p.StdoutEnded());
  EXPECT_EQ(p.Wait(kLong), 0);
  EXPECT_EQ(p.Stderr(), "");
}

// Grandchildren that go on writing into the pipes at full speed once the child has gone: each
// reader ends after what the child left, instead of reading their lines for as long as they live.
TEST(ProcessTest, OutputEndsWithTheChildThoughGrandchildrenGoOnWritingIntoItsPipes) {
  for (const StderrMode mode : {StderrMode::kMerge, StderrMode::kCapture}) {
    SCOPED_TRACE(mode == StderrMode::kMerge ? "merged" : "captured");
    // Each writer gives up by itself after a minute should the test fail to stop it.
    Process p = Start({"sh", "-c",
                       "timeout 60 sh -c 'while :; do echo tick; done' & a=$!; "
                       "timeout 60 sh -c 'while :; do echo tock; done' >&2 & "
                       "echo writers $a $!; sleep 0.5; echo last"},
                      {.stderr_mode = mode});
    std::vector<pid_t> writers;
    struct Stop {
      std::vector<pid_t>& pids;
      ~Stop() {
        for (pid_t pid : pids) kill(pid, SIGTERM);  // timeout passes it on; not ours to reap
      }
    } stop{writers};
    // Read as the daemon driver does, without a deadline of its own: only the end of output stops
    // this loop, and the test's own deadline marks a reader that never ends.
    const auto give_up = std::chrono::steady_clock::now() + kLong;
    bool saw_last = false;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::optional<std::string> line = p.ReadLine(std::chrono::hours(24));
      if (!line) break;
      if (line->starts_with("writers ")) {
        std::istringstream in(line->substr(8));
        for (pid_t pid; in >> pid;) writers.push_back(pid);
      }
      saw_last = saw_last || *line == "last";
    }
    EXPECT_TRUE(p.StdoutEnded()) << "standard output still going after " << kLong.count() << " ms";
    EXPECT_EQ(writers.size(), 2u);
    EXPECT_TRUE(saw_last);
    EXPECT_EQ(p.Wait(kLong), 0);  // joins the standard-error reader once the child has ended
  }
}

TEST(ProcessTest, DestroyingARunningProcessKillsAndReapsIt) {
  pid_t pid = -1;
  {
    Process p = Start({ExecFixturePath(), "ignore-term", "out=ready", "hang"});
    Process moved = std::move(p);
    EXPECT_EQ(p.pid(), -1);  // NOLINT(bugprone-use-after-move): a moved-from object is empty
    EXPECT_EQ(p.ReadLine(0ms), std::nullopt);
    EXPECT_EQ(p.Wait(0ms), std::nullopt);
    ASSERT_EQ(moved.ReadLine(kLong), "ready");
    pid = moved.pid();
  }
  ASSERT_GT(pid, 0);
  const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
  const int e = errno;
  EXPECT_EQ(reaped, -1);
  EXPECT_EQ(e, ECHILD);
}

TEST(ProcessTest, StandardInputGetsTheBytesThenEndOfFile) {
  // More than a pipe holds, so the writer has to wait for the child to read.
  std::string big(1 << 20, 'i');
  big += "\nlast line without a line feed";
  auto r = process::Run({"cat"}, {.stdin_mode = StdinMode::kData, .stdin_data = big});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);  // cat ended: its input was closed after the bytes
  EXPECT_EQ(r->out, big);

  auto empty = process::Run({"cat"}, {.stdin_mode = StdinMode::kData});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->status, 0);
  EXPECT_EQ(empty->out, "");

  // The child sees a pipe, not /dev/null.
  auto seen = process::Run({ExecFixturePath(), "inspect="},
                           {.stdin_mode = StdinMode::kData, .stdin_data = "x"});
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_TRUE(nlohmann::json::parse(seen->out)["stdin"].get<std::string>().starts_with("pipe:"))
      << seen->out;
}

TEST(ProcessTest, AnOpenStandardInputStaysSilentUntilClosed) {
  Process p = Start({"cat"}, {.stdin_mode = StdinMode::kOpen});
  EXPECT_EQ(p.ReadLine(100ms), std::nullopt);
  EXPECT_FALSE(p.StdoutEnded());
  EXPECT_EQ(p.Wait(0ms), std::nullopt);  // cat still waits for input
  p.CloseStdin();
  EXPECT_EQ(p.ReadAll(kLong), "");
  EXPECT_EQ(p.Wait(kLong), 0);
  p.CloseStdin();  // once closed: nothing
}

TEST(ProcessTest, UnreadStandardInputNeitherHoldsNorHurtsTheTest) {
  const std::string big(4 << 20, 'u');
  // The child ends without reading: the rest is dropped, the test lives on (SIGPIPE default).
  struct sigaction old = {};
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  {
    Process p =
        Start({ExecFixturePath(), "out=done"}, {.stdin_mode = StdinMode::kData, .stdin_data = big});
    EXPECT_EQ(p.ReadLine(kLong), "done");
    EXPECT_EQ(p.Wait(kLong), 0);
  }
  // A child that never reads and never ends: the destructor kills it and the writer ends too.
  pid_t pid = -1;
  {
    Process p = Start({ExecFixturePath(), "out=ready", "hang"},
                      {.stdin_mode = StdinMode::kData, .stdin_data = big});
    ASSERT_EQ(p.ReadLine(kLong), "ready");
    pid = p.pid();
  }
  // And an open one: the destructor closes it.
  {
    Process p = Start({"cat"}, {.stdin_mode = StdinMode::kOpen});
    EXPECT_EQ(p.ReadLine(50ms), std::nullopt);
  }
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace zelk::testing::process
