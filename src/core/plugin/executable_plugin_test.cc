/*
 * Runs ExecutablePlugin against a child program scripted by its arguments, and in one test against
 * a command double, and checks the Result of Run or Kill, the end that Exited reports and the
 * records caught in a log sink. Most tests build the object with Make, pass the handshake through
 * RunCollecting and then end the process by Kill, by an exit step or by a signal from outside. The
 * reader and waiter threads log in their own time, so tests wait through Entries or WaitExited
 * before they judge what those threads wrote. Process ids reach the tests through a file named in
 * the child's steps.
 */
#include "core/plugin/executable_plugin.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/exec_fixture/exec_fixture.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::core::plugin {
namespace {

namespace log = pkg::log;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::zelk::testing::exec_fixture::ExecFixturePath;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;

// GoogleTest makes a new fixture object for each test, so sink and directory are not shared
// between tests. Plugin objects are locals of the test bodies and are destroyed, with their
// threads joined, before these members go.
class ExecutablePluginTest : public ::testing::Test {
 protected:
  // Capture begins before the test body, so the records of a plugin's whole life land in the sink.
  void SetUp() override { sink_ = log::CaptureForTest(log::Default()); }

  // The fixture program with `steps` as its arguments.
  std::unique_ptr<ExecutablePlugin> Make(std::vector<std::string> steps,
                                         const std::vector<std::string>& env = {},
                                         ExecutableOptions options = {}) {
    // The program must be args[0]: {"exit=3"} becomes {fixture path, "exit=3"}. `steps` is a copy,
    // so a caller's case table keeps its own values.
    steps.insert(steps.begin(), ExecFixturePath());
    auto ep = NewExecutablePluginWithEnv(std::move(steps), env, options);
    // The streamed text is evaluated only when the check fails, so error() is not asked of a good
    // result.
    EXPECT_TRUE(ep) << ep.error().Text();
    return ep ? std::move(*ep) : nullptr;
  }

  // Runs `ep`, collecting every line handed to the decoder.
  Result<> RunCollecting(ExecutablePlugin& ep, std::vector<std::string>& lines,
                         std::chrono::nanoseconds timeout = seconds(20)) {
    // The decoder runs on the calling thread, so `lines` needs no lock. Returning {} accepts the
    // line and ends the search, which leaves at most one entry per Run.
    return ep.Run(
        timeout,
        [&](std::string_view line) -> Result<> {
          lines.emplace_back(line);
          return {};
        },
        true);
  }

  std::string PidFile() const { return dir_.path() + "/pid"; }

  // Gives -1 when the file cannot be opened or is empty, and 0 when its text is no number, so a
  // check for a positive id tells a real one. Tests put the pidfile step ahead of the handshake
  // step, so the id can be read as soon as Run returns.
  static pid_t ReadPid(const std::string& path) {
    pid_t pid = -1;
    std::ifstream(path) >> pid;
    return pid;
  }

  // True when no process (not even a zombie) has the id.
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // "running" while the end is not recorded, then "exit 0" or the end's error text.
  static std::string EndText(const ExecutablePlugin& ep) {
    // Exited never pairs an error with a process that has not ended; should it do so, the odd text
    // makes every comparison fail visibly.
    auto [exited, err] = ep.Exited();
    if (!exited) return err ? "running with an error?" : "running";
    return err ? err->Text() : "exit 0";
  }

  // Polls until the waiter has recorded the end. False means that the time ran out, which a test
  // can also want: a short timeout then shows that the process stayed up.
  static bool WaitExited(const ExecutablePlugin& ep, milliseconds timeout = milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ep.Exited().first) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  // The entries with `message`, once at least `count` of them were written.
  std::vector<log::Record> Entries(std::string_view message, size_t count = 1) {
    // The outcome of the wait is not looked at: after 20 seconds whatever is there is returned,
    // and the caller's size check fails. `count` is a minimum, so more records than asked for can
    // come back.
    sink_->WaitFor(
        [&](const std::vector<log::Record>& rs) {
          return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const auto& r) {
                   return r.message == message;
                 })) >= count;
        },
        milliseconds(20000));
    return sink_->WithMessage(message);
  }

  // A text of its own for an absent key keeps it apart from a field that is present with a nil
  // value, which prints as "<nil>".
  static std::string Field(const log::Record& r, const std::string& key) {
    auto it = r.fields.find(key);
    return it == r.fields.end() ? "<absent>" : pkg::value::Sprint(it->second);
  }

  std::shared_ptr<log::MemorySink> sink_;
  TempDir dir_;
};

TEST_F(ExecutablePluginTest, HandshakeAfterTextLinesIsDecodedAndLaterObjectsOnlyLogged) {
  // [1,2] is valid JSON but no object, so the search passes over it. The a:1 object is the
  // handshake; b:2 is an object too but comes later, so the decoder sees one of the five lines.
  auto ep = Make({"out=first line", "out=second line", "out=[1,2]",
                  R"(out={"ListenAddress":"a:1"})", R"(out={"ListenAddress":"b:2"})", "hang"});
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  EXPECT_EQ(lines, std::vector<std::string>{R"({"ListenAddress":"a:1"})"});

  for (const char* text :
       {"(unknown log level) first line", "(unknown log level) second line",
        "(unknown log level) [1,2]", R"((unknown log level) {"ListenAddress":"b:2"})"}) {
    auto rs = Entries(text);
    ASSERT_EQ(rs.size(), 1u) << text;
    EXPECT_EQ(rs[0].level, log::Level::kInfo);
    EXPECT_EQ(Field(rs[0], "_module"), "plugin-exec");
    EXPECT_EQ(Field(rs[0], "source-io"), "stdout");
    EXPECT_EQ(Field(rs[0], "source-name"), ExecFixturePath());
  }
  auto received = Entries("Plugin response received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Field(received[0], "plugin-raw-response"), R"({"ListenAddress":"a:1"})");
  EXPECT_EQ(Field(received[0], "function"), "Run");
  EXPECT_EQ(Field(received[0], "module"), "ExecutablePlugin");
  auto starting = Entries("Starting process");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(Field(starting[0], "_module"), "<absent>");
  // The start record holds the full command line, arguments included.
  EXPECT_NE(Field(starting[0], "cmd").find("out=first line"), std::string::npos);
  EXPECT_EQ(EndText(*ep), "running");
  EXPECT_TRUE(ep->Kill());
}

TEST_F(ExecutablePluginTest, OutputLinesAreLoggedAtTheLevelTheirMarkersGive) {
  struct Case {
    std::string step;
    std::string message;
    log::Level level;
    std::string source;
  };
  // Markers count in any letter case and as level=... or as a JSON "level" member, and the more
  // severe of two wins. Without a marker the stream decides: standard output gives info with the
  // "(unknown log level)" prefix, standard error gives error with the line unchanged.
  const std::vector<Case> cases = {
      {"out=time=1 level=info msg=hello", "time=1 level=info msg=hello", log::Level::kInfo,
       "stdout"},
      {"out=Level=Info msg=x", "Level=Info msg=x", log::Level::kInfo, "stdout"},
      {"out=[signal SIGSEGV: segmentation violation]", "[signal SIGSEGV: segmentation violation]",
       log::Level::kError, "stdout"},
      {"out=this only mentions panic", "this only mentions panic", log::Level::kError, "stdout"},
      {"out=WARNING: DATA RACE", "WARNING: DATA RACE", log::Level::kWarning, "stdout"},
      {"out=level=warn msg=w", "level=warn msg=w", log::Level::kWarning, "stdout"},
      {"out=LEVEL=DEBUG msg=d", "LEVEL=DEBUG msg=d", log::Level::kDebug, "stdout"},
      {"out=level=trace msg=t", "level=trace msg=t", log::Level::kTrace, "stdout"},
      {"out=level=error beats level=info", "level=error beats level=info", log::Level::kError,
       "stdout"},
      {"out=plain stdout", "(unknown log level) plain stdout", log::Level::kInfo, "stdout"},
      {"crlf=with carriage return", "(unknown log level) with carriage return", log::Level::kInfo,
       "stdout"},
      {"err=plain stderr", "plain stderr", log::Level::kError, "stderr"},
      {R"(err={"level":"warning","msg":"w"})", R"({"level":"warning","msg":"w"})",
       log::Level::kWarning, "stderr"},
      {R"(err={"level":"debug","msg":"d"})", R"({"level":"debug","msg":"d"})", log::Level::kDebug,
       "stderr"},
      {"err=level=info msg=i", "level=info msg=i", log::Level::kInfo, "stderr"},
  };
  // One child prints all the cases before its handshake. The JSON log lines among them go to
  // standard error, because on standard output the first of them would itself be taken as the
  // handshake.
  std::vector<std::string> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  steps.push_back("out={}");
  // JSON log lines after the handshake are plain output.
  steps.push_back(R"(out={"level":"trace","msg":"after"})");
  steps.push_back("hang");
  auto ep = Make(steps);
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  EXPECT_EQ(lines, std::vector<std::string>{"{}"});
  for (const auto& c : cases) {
    auto rs = Entries(c.message);
    ASSERT_EQ(rs.size(), 1u) << c.message;
    EXPECT_EQ(rs[0].level, c.level) << c.message;
    EXPECT_EQ(Field(rs[0], "source-io"), c.source) << c.message;
  }
  auto after = Entries(R"({"level":"trace","msg":"after"})");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].level, log::Level::kTrace);
  EXPECT_TRUE(ep->Kill());
}

TEST_F(ExecutablePluginTest, OutputIsNotLoggedWhenTheCallerSaysSo) {
  auto ep = Make({"out=quiet line", "err=quiet error", "out={}", "exit=0"});
  std::string got;
  ASSERT_TRUE(ep->Run(
      seconds(20),
      [&](std::string_view line) -> Result<> {
        got = line;
        return {};
      },
      false));
  EXPECT_EQ(got, "{}");
  ASSERT_TRUE(WaitExited(*ep));
  // Both readers must be through before the absence of a line proves anything; a check made
  // earlier could pass just because the line had not been read yet.
  Entries("Scanner ended", 2);
  EXPECT_FALSE(sink_->Contains("(unknown log level) quiet line"));
  EXPECT_FALSE(sink_->Contains("quiet error"));
}

TEST_F(ExecutablePluginTest, EndsBeforeTheHandshake) {
  struct Case {
    std::vector<std::string> steps;
    std::string error;
    // The error Exited reports, none for exit status 0. Run fails in that case too, since no
    // handshake came.
    std::optional<std::string> exit_error;
  };
  const std::vector<Case> cases = {
      {{"exit=3"}, "plugin has prematurely exited: exit status 3", "exit status 3"},
      {{"out=starting", "raise=9"},
       "plugin has prematurely exited: signal: killed",
       "signal: killed"},
      {{"out=nothing to say", "exit=0"},
       "plugin exited before sending its handshake",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The object of the previous round was destroyed at the end of its loop body and its threads
    // joined, so no late record of it can slip in after this and upset the counts below.
    sink_->Clear();
    auto ep = Make(c.steps);
    std::vector<std::string> lines;
    Result<> r = RunCollecting(*ep, lines);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(r.error().Kind(), kEndedBeforeHandshakeKind);
    EXPECT_TRUE(lines.empty());
    auto [exited, err] = ep->Exited();
    EXPECT_TRUE(exited);
    EXPECT_EQ(err.has_value(), c.exit_error.has_value()) << c.error;
    if (err && c.exit_error) {
      EXPECT_EQ(err->Text(), *c.exit_error);
    }

    auto ended = Entries("Plugin exited");
    ASSERT_EQ(ended.size(), 1u);
    // Nobody asked for these ends, so the level follows the status alone: error for status 3 or a
    // signal, info for status 0.
    EXPECT_EQ(ended[0].level, c.exit_error ? log::Level::kError : log::Level::kInfo);
    EXPECT_EQ(Field(ended[0], "error"), c.exit_error.value_or("<nil>"));
    if (c.exit_error) {
      // An end with an error leaves a second record, whose message is the error text itself.
      auto state = Entries(*c.exit_error);
      ASSERT_EQ(state.size(), 1u);
      EXPECT_EQ(state[0].level, log::Level::kError);
      EXPECT_EQ(Field(state[0], "block"), "wait");
    }
  }
}

TEST_F(ExecutablePluginTest, SilentProgramTimesOutAndIsKilledAndReaped) {
  auto ep = Make({"pidfile=" + PidFile(), "hang"});
  std::vector<std::string> lines;
  // The two seconds must also cover the child's start and the writing of its pid file, which is
  // read below.
  Result<> r = RunCollecting(*ep, lines, seconds(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timed out waiting for plugin output zelk-exec-fixture");
  pid_t pid = ReadPid(PidFile());
  ASSERT_GT(pid, 0);
  // A zombie still answers signal 0, so this holds only if the process was reaped before Run
  // returned.
  EXPECT_TRUE(Gone(pid));
  auto [exited, err] = ep->Exited();
  EXPECT_TRUE(exited);
  ASSERT_TRUE(err);
  // The child does not ignore SIGTERM, so the first signal of the kill sequence ends it and
  // SIGKILL is not needed.
  EXPECT_EQ(err->Text(), "signal: terminated");
}

TEST_F(ExecutablePluginTest, KillFollowsAnIgnoredSigtermWithSigkill) {
  ExecutableOptions options;
  // Kill waits out this whole period before it sends SIGKILL, so the default of five seconds would
  // be spent in full here.
  options.kill_grace = milliseconds(300);
  // ignore-term comes before the handshake step, so SIGTERM is already ignored when Run returns
  // and Kill begins.
  auto ep = Make({"ignore-term", "pidfile=" + PidFile(), "out={}", "hang"}, {}, options);
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  pid_t pid = ReadPid(PidFile());
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(ep->Kill());
  EXPECT_TRUE(Gone(pid));
  auto [exited, err] = ep->Exited();
  EXPECT_TRUE(exited);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "signal: killed");
  auto escalated = Entries("Process did not end after the signal, sending SIGKILL");
  ASSERT_EQ(escalated.size(), 1u);
  // The field names the signal that had no effect, not the SIGKILL that follows it.
  EXPECT_EQ(Field(escalated[0], "signal"), "terminated");
  EXPECT_EQ(Field(escalated[0], "_block"), "Kill");
}

TEST_F(ExecutablePluginTest, SilentProgramIgnoringSigtermIsStillGoneAfterTheTimeOut) {
  ExecutableOptions options;
  options.kill_grace = milliseconds(300);
  // No handshake step: here the time-out inside Run has to go through both signals before it
  // returns.
  auto ep = Make({"ignore-term", "pidfile=" + PidFile(), "hang"}, {}, options);
  std::vector<std::string> lines;
  Result<> r = RunCollecting(*ep, lines, seconds(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timed out waiting for plugin output zelk-exec-fixture");
  EXPECT_TRUE(Gone(ReadPid(PidFile())));
  // The empty Error stands in when no end error was recorded, so the test fails on the comparison
  // instead of reading an empty optional.
  EXPECT_EQ(ep->Exited().second.value_or(Error("")).Text(), "signal: killed");
}

TEST_F(ExecutablePluginTest, KillAfterACleanExitAndBeforeAnyStart) {
  auto ep = Make({"out={}", "exit=0"});
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  // Without this wait Kill could meet a process that still runs and signal it, and the "Process
  // exited already" path would not be taken.
  ASSERT_TRUE(WaitExited(*ep));
  EXPECT_EQ(EndText(*ep), "exit 0");
  EXPECT_TRUE(ep->Kill());
  EXPECT_TRUE(sink_->Contains("Process exited already"));

  // Made but never Run, so there is no process and Kill has to fail, unlike the Kill above of one
  // that has ended.
  auto never = Make({"out={}"});
  Result<> k = never->Kill();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "process does not exist");
  EXPECT_TRUE(k.error().Is(ProcessDoesNotExist()));
  auto gave_up = Entries("Give up killing process");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].level, log::Level::kWarning);
  EXPECT_EQ(Field(gave_up[0], "error"), "process does not exist");
}

TEST_F(ExecutablePluginTest, StartFailureIsReturnedAndTheProcessNeverExisted) {
  // Making the object only prepares the program, so a path that does not exist shows up in Run and
  // not here.
  auto ep = NewExecutablePluginWithEnv({dir_.path() + "/missing-plugin"}, {});
  ASSERT_TRUE(ep);
  std::vector<std::string> lines;
  Result<> r = RunCollecting(**ep, lines);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "fork/exec " + dir_.path() + "/missing-plugin: no such file or directory");
  EXPECT_EQ((*ep)->Kill().error().Text(), "process does not exist");
  // Exited gives (false, none) both for a running process and for one that never started, and
  // EndText cannot tell them apart.
  EXPECT_EQ(EndText(**ep), "running");

  EXPECT_FALSE(NewExecutablePluginWithEnv({}, {}));
}

TEST_F(ExecutablePluginTest, UndecodableHandshakeEndsRunAndNoLaterLineIsTried) {
  // [1] is skipped as no object, the string port is the first object and gets refused, and the
  // valid object after it must not be offered as a second try.
  auto ep = Make({"out=[1]", R"(out={"Port":"x"})", R"(out={"Port":1})", "hang"});
  int calls = 0;
  Result<> r = ep->Run(
      seconds(20),
      [&](std::string_view line) -> Result<> {
        ++calls;
        EXPECT_EQ(line, R"({"Port":"x"})");
        return Fail("json: cannot unmarshal string into Go struct field H.Port of type int");
      },
      true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "error reading plugin output: json: cannot unmarshal string into Go struct field "
            "H.Port of type int");
  auto logged = Entries("error reading plugin response");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::kError);
  EXPECT_EQ(Field(logged[0], "plugin-raw-response"), R"({"Port":"x"})");
  // Waits until the reader has passed the later object; only then does a count of 1 show that it
  // was not handed to the decoder.
  Entries(R"((unknown log level) {"Port":1})");
  EXPECT_EQ(calls, 1);
  // Run does not kill on a decoding failure; the caller does.
  EXPECT_FALSE(ep->Exited().first);
  EXPECT_TRUE(ep->Kill());
}

TEST_F(ExecutablePluginTest, NullLineCountsAsTheHandshake) {
  // 42 and "text" are valid JSON but neither object nor null, so both are passed over.
  auto ep = Make({"out=42", R"(out="text")", "out=null", "hang"});
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  EXPECT_EQ(lines, std::vector<std::string>{"null"});
}

TEST_F(ExecutablePluginTest, TokenOfTheHandshakeNeverReachesTheLog) {
  auto ep = Make({R"(out={"ListenAddress":"127.0.0.1:9","Token":"s3cr3t-t0ken"})", "hang"});
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("s3cr3t-t0ken"), std::string::npos);  // the caller gets it all
  auto received = Entries("Plugin response received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(Field(received[0], "plugin-raw-response"),
            R"({"ListenAddress":"127.0.0.1:9","Token":"<redacted>"})");
  // Waits for the output record of the same line before the scan, which could not find a token in
  // a record still to be written.
  Entries(R"((unknown log level) {"ListenAddress":"127.0.0.1:9","Token":"<redacted>"})");
  for (const auto& r : sink_->Records()) {
    if (r.message == "Starting process") continue;  // this fixture gets its output as arguments
    EXPECT_EQ(r.message.find("s3cr3t"), std::string::npos) << r.message;
    // Fields are searched as well as messages, since the raw response is logged as a field.
    for (const auto& [key, v] : r.fields) {
      EXPECT_EQ(pkg::value::Sprint(v).find("s3cr3t"), std::string::npos) << key;
    }
  }
  EXPECT_TRUE(ep->Kill());
}

TEST_F(ExecutablePluginTest, OverlongLinesAreLoggedWholeAfterAWarning) {
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> after;  // lines logged after the overlong one
  };
  // The limit lies between 65535 and 65536 characters: 65536 and 70000 bring the warning, while
  // 65535, tried after the loop, is still split as a normal line. Lines that follow an overlong
  // one must be logged as usual.
  const std::vector<Case> cases = {
      {{"long=70000", "exit=0"}, {}},
      {{"long=70000", "out=", "out=after", "exit=0"}, {"after"}},
      {{"long=65536", "out=", "out=next", "exit=0"}, {"next"}},
  };
  for (const auto& c : cases) {
    sink_->Clear();
    auto ep = Make(c.steps);
    std::vector<std::string> lines;
    Result<> r = RunCollecting(*ep, lines);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "plugin exited before sending its handshake");
    // WithMessage and Contains do not wait, so both readers have to be finished first.
    Entries("Scanner ended", 2);
    auto failed = sink_->WithMessage("Scanner failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::kWarning);
    EXPECT_EQ(Field(failed[0], "error"), "bufio.Scanner: token too long");
    // Skips the five characters of "long=", so "long=70000" gives 70000.
    const size_t n = std::stoul(c.steps[0].substr(5));
    EXPECT_TRUE(sink_->Contains("(unknown log level) " + std::string(n, 'x')));
    for (const auto& a : c.after) {
      EXPECT_TRUE(sink_->Contains("(unknown log level) " + a)) << a;
    }
  }

  // The longest line still split as a line.
  sink_->Clear();
  auto ep = Make({"long=65535", "out=", "exit=0"});
  std::vector<std::string> lines;
  ASSERT_FALSE(RunCollecting(*ep, lines));
  Entries("Scanner ended", 2);
  EXPECT_FALSE(sink_->Contains("Scanner failed"));
  EXPECT_TRUE(sink_->Contains("(unknown log level) " + std::string(65535, 'x')));
}

TEST_F(ExecutablePluginTest, ChildInheritsOnlyStandardDescriptorsAndTheMergedEnvironment) {
  // Descriptors the daemon opened without close-on-exec must not reach the plugin either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  ::setenv("ZELK_EXEC_TEST_KEPT", "daemon", 1);
  ::setenv("ZELK_EXEC_TEST_REPLACED", "daemon", 1);

  // ZELK_EXEC_TEST_REPLACED has three values in order: "daemon" from the environment, then "first"
  // and "extra" from the entries. The last one wins, so the child must see "extra".
  auto ep = Make(
      {"inspect=ZELK_EXEC_TEST_KEPT,ZELK_EXEC_TEST_REPLACED,ZELK_EXEC_TEST_EXTRA", "hang"},
      {"ZELK_EXEC_TEST_REPLACED=first", "ZELK_EXEC_TEST_EXTRA=1", "ZELK_EXEC_TEST_REPLACED=extra"});
  std::vector<std::string> lines;
  // The child starts inside Run, not in Make, so the extra descriptors have to stay open until
  // this returns.
  ASSERT_TRUE(RunCollecting(*ep, lines));
  ::close(leaky);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
  ASSERT_EQ(lines.size(), 1u);
  auto seen = nlohmann::json::parse(lines[0]);
  // A descriptor that leaked into the child would appear here as a number above 2.
  EXPECT_EQ(seen["fds"], nlohmann::json::parse("[0,1,2]"));
  EXPECT_EQ(seen["stdin"], "/dev/null");
  // An ignored signal stays ignored across exec, so the child sees the default only if it is
  // restored before the program starts.
  EXPECT_EQ(seen["sigpipe"], "default");
  EXPECT_EQ(seen["argv0"], ExecFixturePath());
  EXPECT_EQ(seen["env"], nlohmann::json::parse(R"({"ZELK_EXEC_TEST_KEPT":"daemon",
      "ZELK_EXEC_TEST_REPLACED":"extra","ZELK_EXEC_TEST_EXTRA":"1"})"));

  // The daemon itself ignores SIGPIPE once it starts plugins.
  struct sigaction sa = {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
  EXPECT_TRUE(ep->Kill());
}

TEST_F(ExecutablePluginTest, DestroyingTheObjectEndsTheProcess) {
  auto ep = Make({"pidfile=" + PidFile(), "out={}", "hang"});
  // Set before Run, so the record of the process's end carries the name.
  ep->SetName("doomed");
  EXPECT_EQ(ep->Name(), "doomed");
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  pid_t pid = ReadPid(PidFile());
  ASSERT_GT(pid, 0);
  // The destructor returns only after the process has ended and the threads are joined, so the
  // checks below need no polling for the process.
  ep.reset();
  EXPECT_TRUE(Gone(pid));
  auto state = Entries("signal: terminated");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(Field(state[0], "plugin"), "doomed");
}

TEST_F(ExecutablePluginTest, SignalTexts) {
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGKILL), "killed");
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(40), "signal 40");
}

// A process handle whose signals can never be sent and whose end the test decides.
class StubbornCommand : public command {
 public:
  std::pair<bool, std::optional<Error>> hasExited() const override {
    // The waiter thread and the test's thread both call into this object, so each method that
    // touches its state takes the lock.
    std::lock_guard lock(mu_);
    return {exited_, std::nullopt};
  }
  Result<> kill(int signal) override {
    std::lock_guard lock(mu_);
    // Noted although the sending fails, so Signals() shows every attempt in order.
    signals_.push_back(signal);
    // This error is not ProcessDone(), so Kill cannot take it for a process that has finished.
    return Fail("operation not permitted");
  }
  std::string path() const override { return "/opt/plugins/stubborn"; }
  void setExited(std::optional<Error>) override {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  Result<> start() override { return {}; }
  // Holds the waiter until Release. The lock is given up while waiting, so kill and hasExited
  // still work, and the flag keeps a Release that came first from being lost.
  std::optional<Error> wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    return std::nullopt;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<int> Signals() const {
    std::lock_guard lock(mu_);
    return signals_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Lets wait() return; exited_ turns true only afterwards, when the waiter calls setExited.
  bool released_ = false;
  bool exited_ = false;
  std::vector<int> signals_;
};

TEST_F(ExecutablePluginTest, KillReportsAProcessThatCannotBeSignalled) {
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  auto owned = std::make_unique<StubbornCommand>();
  // Stays valid until the end of the test, because `ep` owns the command and is a local here.
  StubbornCommand* cmd = owned.get();
  ExecutableOptions options;
  options.kill_grace = milliseconds(50);
  options.signal_retry_pause = milliseconds(50);
  // The object takes over the two read ends. The test keeps the write ends and closes them itself;
  // while they are open the readers see no end of file.
  ExecutablePlugin ep(std::move(owned), {"/opt/plugins/stubborn"}, out[0], err[0], options);
  // The pipe holds these three bytes until a reader starts, so the handshake can be written before
  // Run.
  ASSERT_EQ(::write(out[1], "{}\n", 3), 3);
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(ep, lines));

  Result<> k = ep.Kill();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().Text(), "process is still running");
  // A signal that cannot be sent is followed by the retry pause and then the next attempt, which
  // gives SIGTERM twice and SIGKILL last. With the default pause of five seconds this would take
  // far longer than the 50 milliseconds set above.
  EXPECT_EQ(cmd->Signals(), (std::vector<int>{SIGTERM, SIGTERM, SIGKILL}));
  auto cannot = sink_->WithMessage("Cannot signal process");
  ASSERT_EQ(cannot.size(), 3u);
  EXPECT_EQ(Field(cannot[0], "signal"), "terminated");
  EXPECT_EQ(Field(cannot[2], "signal"), "killed");
  EXPECT_EQ(Field(cannot[2], "error"), "operation not permitted");
  EXPECT_TRUE(sink_->Contains("Process never started or still running"));

  // The waiter is blocked in wait() and the destructor joins it, so it has to be let go before
  // `ep` leaves scope. Once the end is recorded, a further Kill succeeds.
  cmd->Release();
  ASSERT_TRUE(WaitExited(ep));
  EXPECT_TRUE(ep.Kill());
  ::close(out[1]);
  ::close(err[1]);
}

// An end the daemon asked for is no failure: Kill, or ExpectExit before the plugin was told to end
// (here: a signal from outside standing in for the plugin's own exit).
TEST_F(ExecutablePluginTest, EndsTheDaemonAskedForAreLoggedAtInfo) {
  struct Case {
    std::string name;
    bool expect;       // ExpectExit before the end
    bool kill;         // Kill ends it, else SIGKILL from outside
    log::Level level;  // of "Plugin exited"
    std::string end;
  };
  // The last two rows end by the same SIGKILL from outside and with the same text, so the call of
  // ExpectExit alone accounts for info in one and error in the other.
  const std::vector<Case> cases = {
      {"killed by the daemon", false, true, log::Level::kInfo, "signal: terminated"},
      {"told to end", true, false, log::Level::kInfo, "signal: killed"},
      {"ended from outside", false, false, log::Level::kError, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    auto ep = Make({"pidfile=" + PidFile(), "out={}", "hang"});
    std::vector<std::string> lines;
    ASSERT_TRUE(RunCollecting(*ep, lines));
    // Has to come before the signal: whether an end was expected is settled when the waiter
    // records it.
    if (c.expect) ep->ExpectExit();
    if (c.kill) {
      ASSERT_TRUE(ep->Kill());
    } else {
      ASSERT_EQ(::kill(ReadPid(PidFile()), SIGKILL), 0);
    }
    auto ended = Entries("Plugin exited");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].level, c.level);
    EXPECT_EQ(Field(ended[0], "error"), c.end);
    auto state = Entries(c.end);
    ASSERT_EQ(state.size(), 1u);
    // The record named after the end text drops to debug for an expected end, while "Plugin
    // exited" is at info.
    EXPECT_EQ(state[0].level,
              c.level == log::Level::kError ? log::Level::kError : log::Level::kDebug);
  }
}

// The end reaches the owner once, on a thread of its own, whether it came before or after the
// handler was set; the handler may drop the last reference to the object.
TEST_F(ExecutablePluginTest, OnExitHearsTheEndOnce) {
  // Written on the handler's thread and read on the test's, hence the mutex. It is held by
  // shared_ptr so that the handler's copy keeps it alive however long that thread runs.
  struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool expected = false;
    std::string end;
    std::thread::id thread;
  };
  auto handler = [](std::shared_ptr<Heard> heard) {
    return [heard](bool expected, std::optional<Error> err) {
      std::lock_guard lock(heard->mu);
      ++heard->calls;
      heard->expected = expected;
      heard->end = err ? err->Text() : "exit 0";
      heard->thread = std::this_thread::get_id();
      heard->cv.notify_all();
    };
  };
  auto wait = [](Heard& heard) {
    std::unique_lock lock(heard.mu);
    // The predicate covers a handler that ran before this wait began, whose notification would
    // otherwise be missed.
    return heard.cv.wait_for(lock, seconds(20), [&] { return heard.calls > 0; });
  };

  // Set before a crash.
  auto before = std::make_shared<Heard>();
  auto ep = Make({"pidfile=" + PidFile(), "out={}", "hang"});
  ep->OnExit(handler(before));
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*ep, lines));
  ASSERT_EQ(::kill(ReadPid(PidFile()), SIGKILL), 0);
  ASSERT_TRUE(wait(*before));
  {
    std::lock_guard lock(before->mu);
    EXPECT_FALSE(before->expected);
    EXPECT_EQ(before->end, "signal: killed");
    EXPECT_NE(before->thread, std::this_thread::get_id());
  }

  // Set after a clean exit, and after a Kill.
  auto after = std::make_shared<Heard>();
  auto clean = Make({"out={}", "exit=0"});
  ASSERT_TRUE(RunCollecting(*clean, lines));
  // Makes sure the end is recorded first, so that OnExit takes the path that calls the handler at
  // once.
  ASSERT_TRUE(WaitExited(*clean));
  clean->OnExit(handler(after));
  ASSERT_TRUE(wait(*after));
  {
    std::lock_guard lock(after->mu);
    // Expected means asked for by the daemon, not free of errors: a clean exit of the plugin's own
    // accord is still false.
    EXPECT_FALSE(after->expected);
    EXPECT_EQ(after->end, "exit 0");
  }
  auto killed = std::make_shared<Heard>();
  auto asked = Make({"out={}", "hang"});
  ASSERT_TRUE(RunCollecting(*asked, lines));
  ASSERT_TRUE(asked->Kill());
  asked->OnExit(handler(killed));
  ASSERT_TRUE(wait(*killed));
  {
    std::lock_guard lock(killed->mu);
    // The handler was set after the Kill, so the answer has to be the one kept from when the end
    // was recorded.
    EXPECT_TRUE(killed->expected);
    EXPECT_EQ(killed->end, "signal: terminated");
  }

  // The handler holds the only reference and lets it go.
  std::shared_ptr<ExecutablePlugin> last = Make({"pidfile=" + PidFile(), "out={}", "hang"});
  ASSERT_TRUE(RunCollecting(*last, lines));
  auto gone = std::make_shared<Heard>();
  last->OnExit(
      [keep = last, gone, record = handler(gone)](bool expected, std::optional<Error> err) mutable {
        // Comes before record, so the wait below returns only after the reference is dropped.
        // Destroying the object joins the waiter, which a handler running on the waiter's own
        // thread could not do.
        keep.reset();
        record(expected, std::move(err));
      });
  const pid_t pid = ReadPid(PidFile());
  // From here the object lives only through the handler it stores, so this does not run the
  // destructor and the process stays up until the SIGKILL below.
  last.reset();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait(*gone));
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
}

// Plugins are started from short-lived threads; ending such a thread must not end its plugin,
// whose end is tied to the daemon's process instead.
TEST_F(ExecutablePluginTest, AProcessOutlivesTheThreadThatStartedIt) {
  auto ep = Make({"pidfile=" + PidFile(), "out={}", "hang"});
  // On Linux a parent-death signal is tied to the thread that created the child, not to its whole
  // process. Starting the child on a thread that ends at once is the case in which it would arrive
  // too early.
  std::thread([&] {
    std::vector<std::string> lines;
    EXPECT_TRUE(RunCollecting(*ep, lines));
  }).join();
  // Another start after that thread's end gives a signal time to arrive.
  auto other = Make({"out={}", "hang"});
  std::vector<std::string> lines;
  ASSERT_TRUE(RunCollecting(*other, lines));
  // False is the wanted result: 300 milliseconds pass with no end recorded. The check of the id
  // alone would not do, because Gone is false for a zombie as well.
  EXPECT_FALSE(WaitExited(*ep, milliseconds(300))) << EndText(*ep);
  EXPECT_FALSE(Gone(ReadPid(PidFile())));
  EXPECT_TRUE(ep->Kill());
  EXPECT_TRUE(other->Kill());
}

}  // namespace
}  // namespace zelk::core::plugin
