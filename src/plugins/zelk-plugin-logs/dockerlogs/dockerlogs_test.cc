// docker-logs run in process as the daemon runs it (plugin library v2's runner, its collect
// context and the in-process channel) against the test program's own dockerd, and against a small
// engine double for the frames a real engine never sends.
#include "plugins/zelk-plugin-logs/dockerlogs/dockerlogs.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "testing/docker/double.h"
#include "testing/docker/engine.h"
#include "testing/support/temp_dir.h"
#include "testing/v2inprocess/inprocess.h"
#include "testing/v2inprocess/streaming.h"
#include "testing/v2plugin/collect_context.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::logs::dockerlogs {
namespace {

using namespace std::chrono_literals;
using zelk::testing::docker::Engine;
using zelk::testing::docker::EngineDouble;
using zelk::testing::support::TempDir;

using zelk::testing::v2inprocess::Got;

// Polls the predicate every 10 ms until it holds or the time is up, then asks it once more, so a
// condition that came true during the last sleep still counts. The predicate can run many times
// and should change nothing. The engine doubles' handlers call this too, so it may hold up an
// answer as well as the test.
template <typename F>
bool Eventually(F pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread. It is a
// snapshot: threads may come and go while the directory is read.
size_t Threads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The log sink is captured before a task can start, so a test can wait for messages from the very
// beginning. A test that needs a task calls Start, Load and then Collect, and waits for values or
// log records to show how far the pumps have come.
class DockerLogsTest : public ::testing::Test, public zelk::testing::v2inprocess::StreamingTasks {
 protected:
  void SetUp() override { sink_ = pkg::log::CaptureForTest(); }
  void TearDown() override {
    // The tasks are stopped before their containers go. EXPECT rather than ASSERT lets the removal
    // below run even when the stop failed; containers left on the shared engine would be there for
    // the next test's tasks to find.
    EXPECT_TRUE(Stop());
    for (const auto& id : containers_) (void)Engine::Shared()->Remove(id);
  }
  void Start() {
    // ASSERT returns from this helper alone. After a failed start the test body goes on and fails
    // at its next step.
    ASSERT_TRUE(StreamingTasks::Start(std::make_shared<Collector>(), kPluginName, kPluginVersion));
  }
  // The values that arrived under `ns`.
  std::vector<std::string> ValuesOf(const std::string& ns) {
    std::vector<std::string> out;
    for (const Got& g : GotSoFar()) {
      if (g.ns == ns) out.push_back(g.value);
    }
    return out;
  }
  // Looks for an entry equal to the whole value, at any position among those received so far.
  // Values are never consumed, so one that came before the call satisfies it at once.
  bool WaitValue(const std::string& ns, const std::string& value) {
    return Eventually([&] {
      auto v = ValuesOf(ns);
      return std::find(v.begin(), v.end(), value) != v.end();
    });
  }
  // Without an id a record with this message is enough, whichever container it is about. With one,
  // the record's container_id field must equal the first twelve characters of the id; a record
  // that lacks the field does not match.
  bool Logged(const std::string& message, const std::string& id = "") {
    for (const auto& r : sink_->WithMessage(message)) {
      if (id.empty() || (r.fields.contains("container_id") &&
                         r.fields.at("container_id").AsString() == id.substr(0, 12))) {
        return true;
      }
    }
    return false;
  }
  bool WaitLogged(const std::string& message, const std::string& id = "") {
    return Eventually([&] { return Logged(message, id); });
  }
  // Remembers the container for TearDown. The function returns a value, which rules out ASSERT in
  // it, so a failure is recorded with EXPECT and an empty id goes back to the caller.
  std::string Run(const std::string& name, Engine::RunOptions options,
                  std::vector<std::string> command) {
    auto id = Engine::Shared()->RunWith(name, options, command);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return "";
    containers_.push_back(*id);
    return *id;
  }
  // The extra text is pasted in just before the closing brace, so it must start with a comma, as
  // in , "logs": [...]. The one-second retry wait keeps a failed pump from outlasting the tests'
  // own waits.
  std::string Config(const std::string& extra = "") {
    return R"({"endpoint": "unix://)" + Engine::Shared()->socket() +
           R"(", "retry_interval": "1s")" + extra + "}";
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::vector<std::string> containers_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it is written in:
// inside a helper it would leave the helper and let the test run on. The do/while makes it a
// single statement that takes a semicolon.
#define NEED_ENGINE()                                                         \
  do {                                                                        \
    if (!Engine::Shared()->usable()) GTEST_SKIP() << Engine::Shared()->why(); \
  } while (0)

// Writes a line every second without end, so that a pump which attaches late, or again, still
// finds output.
const std::vector<std::string> kHiLoop = {"sh", "-c", "while true; do echo hi; sleep 1; done"};

TEST_F(DockerLogsTest, FollowsRunningStartedRenamedAndStoppedContainers) {
  NEED_ENGINE();
  // Taken before Start, as the baseline for the thread count at the end of the test.
  const size_t threads_before = Threads();
  // Runs before the task exists, so no start event can announce it to the task: it has to be found
  // among the containers already running.
  const std::string web = Run("zelk-dl-web-1", {}, kHiLoop);
  Start();
  ASSERT_TRUE(Load(Config()));
  Collect();
  const std::string web_ns = "/docker-logs/[container=zelk-dl-web-1]/string_line";
  ASSERT_TRUE(WaitValue(web_ns, "hi"));
  for (const Got& g : GotSoFar()) {
    if (g.ns != web_ns) continue;
    EXPECT_EQ(g.tags.at("source"), "docker-logs");
    EXPECT_EQ(g.tags.at("cName"), "zelk-dl-web-1");
    EXPECT_EQ(g.tags.at("cID"), web.substr(0, 12));
  }

  // Started later: followed from its start event.
  const std::string later = Run("zelk-dl-later", {}, {"sh", "-c", "echo late; sleep 3600"});
  // The container echoes this line once and then sleeps, so its arrival also shows that output
  // written before the pump attached is not lost.
  ASSERT_TRUE(WaitValue("/docker-logs/[container=zelk-dl-later]/string_line", "late"));

  // Renamed: its lines since the task began come again under the new name.
  ASSERT_TRUE(Engine::Shared()->Docker({"rename", "zelk-dl-web-1", "zelk-dl-web-2"}));
  const std::string renamed_ns = "/docker-logs/[container=zelk-dl-web-2]/string_line";
  ASSERT_TRUE(WaitValue(renamed_ns, "hi"));
  // The name in the tags has to change together with the name in the namespace; a pump that kept
  // its old tags would fail here.
  for (const Got& g : GotSoFar()) {
    if (g.ns == renamed_ns) {
      EXPECT_EQ(g.tags.at("cName"), "zelk-dl-web-2");
    }
  }

  // Stopped: its pump is closed, by the "die" event or, once its stream has ended, by itself.
  ASSERT_TRUE(Engine::Shared()->Docker({"stop", "-t", "0", later}));
  ASSERT_TRUE(Eventually([&] {
    return Logged("Closing container pump", later) || Logged("Container pump closed", later);
  }));

  // A start event for a container that has a pump already makes no second one.
  EXPECT_FALSE(Logged("Pump exists"));

  ASSERT_TRUE(Unload());
  // Ending is waited for apart from Unload, which returns before the stream has necessarily
  // finished.
  ASSERT_TRUE(Eventually([&] { return Ended(); }, 10s));
  // The stop never waits for the main pump, which may log its end after the stream ended.
  EXPECT_TRUE(WaitLogged("Main pump requested to stop"));
  // Compared with a margin and not for equality: the baseline is from before Start, while Stop
  // runs in TearDown, so threads of the plugin's own runner may still be counted here.
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads_before + 8; }, 10s))
      << Threads() << " threads, " << threads_before << " before";
}

TEST_F(DockerLogsTest, TerminalsDriversLineEndsAndJoining) {
  NEED_ENGINE();
  Start();
  // Two tasks: one that allows terminals and joins Java stack traces, one that does neither.
  ASSERT_TRUE(Load(Config(R"(, "logs": [{"filters": {"name": ["zelk-dl-tty"]}}])"), "plain"));
  // The raw string needs its own delimiter j, since the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The doubled backslash is for JSON;
  // the expression itself is ^(java.lang|\s).
  ASSERT_TRUE(Load(Config(R"j(, "logs": [{"filters": {"name": ["zelk-dl-tty", "zelk-dl-java"]},
                               "allow_tty": true}],
                             "multiline": {"match": "nonlast", "patterns": ["^(java.lang|\\s)"]})j"),
                   "tty"));
  Collect("plain");
  Collect("tty");
  ASSERT_TRUE(WaitLogged("Starting main pump"));
  // Both tasks log into the one sink, so it takes two records to know that both are running. The
  // containers are made after that, and each task meets them through their start events.
  ASSERT_TRUE(Eventually([&] { return sink_->WithMessage("Starting main pump").size() >= 2; }));

  const std::string tty =
      Run("zelk-dl-tty", {.tty = true}, {"sh", "-c", "printf 'one\\ntwo\\n'; sleep 3600"});
  // One container, two outcomes: the task "plain" turns it down for its terminal, while "tty"
  // delivers its lines, as the next wait shows.
  ASSERT_TRUE(WaitLogged("Ignored: tty enabled", tty));
  ASSERT_TRUE(Eventually(
      [&] { return ValuesOf("/docker-logs/[container=zelk-dl-tty]/string_line").size() >= 1; }));
  const std::string java = Run("zelk-dl-java", {},
                               {"sh", "-c",
                                "printf 'java.lang.RuntimeException: boom\\n\\tat a.b\\n\\tat "
                                "c.d\\ndone\\n'; sleep 3600"});
  // With "nonlast" a line that matches is joined to the one after it. The first line matches by
  // java.lang and the two "\tat" lines by \s; "done" matches neither, so it closes the entry and
  // is still part of it.
  ASSERT_TRUE(WaitValue("/docker-logs/[container=zelk-dl-java]/string_line",
                        "java.lang.RuntimeException: boom\n\tat a.b\n\tat c.d\ndone"));
  // The terminal's two lines in one read: one entry each with "^(java.lang|\s)" unmatched.
  ASSERT_TRUE(Eventually([&] {
    return ValuesOf("/docker-logs/[container=zelk-dl-tty]/string_line") ==
           std::vector<std::string>{"one", "two"};
  }));
  ASSERT_TRUE(Unload("tty"));
  ASSERT_TRUE(Unload("plain"));
  ASSERT_TRUE(Eventually([&] { return Ended("tty") && Ended("plain"); }, 10s));

  Start();
  ASSERT_TRUE(Load(Config()));
  Collect();
  ASSERT_TRUE(WaitLogged("Starting main pump"));
  // The driver "none" keeps no log that could be read back, so the task must leave the container
  // alone instead of trying its stream again and again.
  const std::string none = Run("zelk-dl-none", {.log_driver = "none"}, {"sleep", "3600"});
  ASSERT_TRUE(WaitLogged("Ignored: log driver not supported", none));
  // The value is written "Ignore" with a capital, so the test also covers that the spelling's case
  // does not matter.
  const std::string ignored =
      Run("zelk-dl-ignored", {.env = {"LOGS=Ignore"}}, {"sh", "-c", "echo x; sleep 3600"});
  ASSERT_TRUE(WaitLogged("Ignored: environ ignore", ignored));
  // Writes no line end at all. The container exits after nine seconds, well within the twenty that
  // the wait allows, so the unfinished line must have come out by then.
  const std::string abc = Run("zelk-dl-abc", {}, {"sh", "-c", "printf abc; sleep 9"});
  ASSERT_TRUE(WaitValue("/docker-logs/[container=zelk-dl-abc]/string_line", "abc")) << [&] {
    // Runs only if the assertion fails: it gathers the log lines that mention this container, to
    // show what its pump did.
    std::string out;
    for (const auto& l : sink_->Lines()) {
      if (l.find(abc.substr(0, 12)) != std::string::npos) out += l + "\n";
    }
    return out;
  }();
  // An absence can only be checked after some time. Waiting for a container that was started later
  // has given the ignored one's "x" the chance to turn up.
  EXPECT_TRUE(ValuesOf("/docker-logs/[container=zelk-dl-ignored]/string_line").empty());
}

// The engine cuts long lines into pieces of 16 KiB, so 40000 characters come as three (16384 +
// 16384 + 7232), and with timestamps on each piece carries its own. The pump has to join them and
// drop the second and third timestamp.
TEST_F(DockerLogsTest, ALongLineIsOneMetricWithTheTimestampOfItsFirstPiece) {
  NEED_ENGINE();
  Start();
  ASSERT_TRUE(Load(Config(R"(, "logs": [{"filters": {"name": ["zelk-dl-long"]},
                                         "options": {"timestamps": true}}])")));
  Collect();
  ASSERT_TRUE(WaitLogged("Starting main pump"));
  // No file is needed for the long line: tr turns 40000 zero bytes into as many x. The first echo
  // ends that line, and "next" shows that the joining stops there.
  Run("zelk-dl-long", {},
      {"sh", "-c", "head -c 40000 /dev/zero | tr '\\0' x; echo; echo next; sleep 3600"});
  const std::string ns = "/docker-logs/[container=zelk-dl-long]/string_line";
  ASSERT_TRUE(Eventually([&] { return ValuesOf(ns).size() >= 2; }));
  const auto values = ValuesOf(ns);
  ASSERT_EQ(values.size(), 2u);
  // The value is the timestamp, one space and the line. Splitting at the first space is enough,
  // because the timestamp has none.
  const size_t space = values[0].find(' ');
  ASSERT_NE(space, std::string::npos) << values[0].substr(0, 60);
  EXPECT_NE(values[0].substr(0, space).find('T'), std::string::npos) << values[0].substr(0, 60);
  // An exact comparison, so a timestamp left between two pieces, or a lost byte at a seam, would
  // show.
  EXPECT_EQ(values[0].substr(space + 1), std::string(40000, 'x'));
  // Only the end is compared, since the time in front of it is not known beforehand.
  EXPECT_TRUE(values[1].ends_with(" next")) << values[1];
}

TEST_F(DockerLogsTest, ConfigurationErrorsFailLoad) {
  Start();
  // The filters should be an object and are a number here. The error must keep the whole chain of
  // causes, from the configuration down to the filter, so that the user can find the place.
  auto r = Load(R"({"logs": [{"filters": 7}]})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("can't unmarshal provided configuration: can't parse filters in "
                                  "docker logs configuraton: invalid filter"),
            std::string::npos)
      << r.error().Text();
  // A plain TCP engine elsewhere is reached unauthenticated: said once, at load.
  ASSERT_TRUE(Load(R"({"endpoint": "tcp://192.0.2.1:2375"})"));
  EXPECT_TRUE(
      Logged("the Docker Engine is reached over plain TCP, unauthenticated and unencrypted"));
  // Emptied so that the warning from the load above cannot answer for the next one, which must log
  // none.
  sink_->Clear();
  // Also plain TCP, but to the loopback address: the traffic does not leave the host, and no
  // warning is due.
  ASSERT_TRUE(Load(R"({"endpoint": "tcp://127.0.0.1:2375"})", "local"));
  EXPECT_FALSE(
      Logged("the Docker Engine is reached over plain TCP, unauthenticated and unencrypted"));
}

TEST_F(DockerLogsTest, AnEngineThatIsGoneIsTriedAgainAndUnloadEndsTheWait) {
  TempDir dir;
  Start();
  // Nothing listens on this path in the fresh directory, so every attempt to connect fails.
  ASSERT_TRUE(Load(R"({"endpoint": "unix://)" + dir.File("nobody.sock") +
                   R"(", "retry_interval": "200ms"})"));
  Collect();
  // Three ends of the main pump mean that it was started again at least twice, each time after the
  // 200 ms wait.
  ASSERT_TRUE(
      Eventually([&] { return sink_->WithMessage("Main pump has been ended").size() >= 3; }));
  ASSERT_TRUE(
      Load(R"({"endpoint": "unix://)" + dir.File("nobody.sock") + R"(", "retry_interval": "1h"})",
           "long"));
  Collect("long");
  ASSERT_TRUE(
      Eventually([&] { return sink_->WithMessage("Main pump has been ended").size() >= 5; }));
  // This task's next attempt is an hour away, so an end within five seconds shows that Unload
  // breaks the wait off. The ten seconds below merely bound the polling; the last check is the
  // strict one.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Unload("long"));
  ASSERT_TRUE(Eventually([&] { return Ended("long"); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Builds the engine's inspect answer. The json-file driver and the empty environment keep the
// container from being ignored for either reason, so the outcome depends on the terminal flag and
// the status. The arguments are pasted in unescaped and must need no JSON escaping.
std::string Inspect(const std::string& id, const std::string& name, bool tty,
                    const std::string& status = "running") {
  return R"({"Id":")" + id + R"(","Name":")" + name + R"(","State":{"Status":")" + status +
         R"(","ExitCode":0},"Config":{"Tty":)" + (tty ? "true" : "false") +
         R"(,"Env":[],"Labels":{},"Image":"x"},"HostConfig":{"LogConfig":{"Type":"json-file"}}})";
}

TEST_F(DockerLogsTest, AContainerWhoseDieCameFirstIsReadToItsEndAndLetGo) {
  // The container stops before its pump is made: the "die" event finds no pump, and the pump,
  // once the engine has ended the stream of a container that no longer runs, ends by itself.
  TempDir dir;
  const std::string id(64, 'c');
  auto engine = EngineDouble::Start(dir.File("e.sock"), [&](const std::string& target) {
    using A = EngineDouble::Answer;
    if (target.find("/containers/json") != std::string::npos) {
      // The list still names the container although its inspect answer says "exited", the state of
      // things when it stops between the two requests.
      return A{.body = R"([{"Id":")" + id + R"(","Names":["/gone"]}])"};
    }
    // Holding this answer back fixes the order of a race: the pump cannot be made until the log
    // shows that "die" was handled without one. It relies on the task reading events while the
    // inspect request is still open.
    if (target.find("/containers/cccccccccccc/json") != std::string::npos) {
      // Answered once the main pump has handled the "die" event.
      Eventually([&] { return Logged("Cannot close pump because it doesn't exist", id); });
      return A{.body = Inspect(id, "/gone", false, "exited")};
    }
    // The task asks for a container by the first twelve characters of its id, so the paths hold
    // twelve letters and not all 64. The first read and the one after the stream's end get the
    // same two frames, and the second must add nothing.
    if (target.find("/containers/cccccccccccc/logs") != std::string::npos) {
      return A{.body = EngineDouble::Frame(1, "one\n") + EngineDouble::Frame(2, "two\n"),
               .end = EngineDouble::End::kClose};
    }
    // The event stream is held open after its one event, since its end would end the main pump
    // too.
    if (target.find("/events") != std::string::npos) {
      return A{.body = R"({"status":"die","id":")" + id +
                       R"(","Type":"container","Action":"die"})" + "\n",
               .end = EngineDouble::End::kHold};
    }
    return A{.body = "OK"};
  });
  ASSERT_TRUE(engine) << engine.error().Text();
  Start();
  ASSERT_TRUE(Load(R"({"endpoint": "unix://)" + dir.File("e.sock") + R"("})"));
  Collect();
  // Waiting for the pump's end, and not just for two values, puts the second read of the log
  // before the checks below; a line sent twice would have arrived by then or be on its way.
  ASSERT_TRUE(WaitLogged("Container pump closed", id));
  const std::string ns = "/docker-logs/[container=gone]/string_line";
  ASSERT_TRUE(Eventually([&] { return ValuesOf(ns).size() >= 2; }));
  EXPECT_EQ(ValuesOf(ns), (std::vector<std::string>{"one", "two"}));
  // Its log was read again after the stream's last frame: nothing sent twice.
  EXPECT_EQ((*engine)->Requests("/containers/cccccccccccc/logs"), 2);
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return Ended(); }, 10s));
}

TEST_F(DockerLogsTest, AStreamTheEngineEndsEarlyIsReadOnFromTheLog) {
  // The engine ends the follow stream of a stopped container before its last lines; the log,
  // read again from the timestamp of the last frame seen, gives the rest once.
  TempDir dir;
  const std::string id(64, 'd');
  // The index must be a single digit, as it is appended to a zero to give the seconds. Frames are
  // thus one second apart, and the odd nanosecond shows whether the full precision survives.
  auto t = [](int i) { return "2026-12-29T02:00:0" + std::to_string(i) + ".000000001Z "; };
  auto frame = [&](int i) { return EngineDouble::Frame(1, t(i) + "l" + std::to_string(i) + "\n"); };
  // Guards the list of targets, which the double's handler fills while the test reads it at the
  // end. Both are declared before the engine and so outlive it.
  std::mutex mu;
  std::vector<std::string> logs;  // the targets of the log requests
  auto engine = EngineDouble::Start(dir.File("e.sock"), [&](const std::string& target) {
    using A = EngineDouble::Answer;
    if (target.find("/containers/json") != std::string::npos) {
      return A{.body = R"([{"Id":")" + id + R"(","Names":["/cut"]}])"};
    }
    if (target.find("/containers/dddddddddddd/json") != std::string::npos) {
      return A{.body = Inspect(id, "/cut", false, "exited")};
    }
    if (target.find("/containers/dddddddddddd/logs") != std::string::npos) {
      std::lock_guard lock(mu);
      logs.push_back(target);
      // The two reads are told apart by the follow flag: the following one breaks off after l3,
      // the other starts with frames that were already seen.
      if (target.find("follow=1") != std::string::npos) {
        return A{.body = frame(1) + frame(2) + frame(3), .end = EngineDouble::End::kClose};
      }
      // Read again since the third frame's time; the engine's filter is coarser than the frames.
      return A{.body = frame(2) + frame(3) + frame(4) + frame(5)};
    }
    if (target.find("/events") != std::string::npos) {
      return A{.body = "", .end = EngineDouble::End::kHold};
    }
    return A{.body = "OK"};
  });
  ASSERT_TRUE(engine) << engine.error().Text();
  Start();
  ASSERT_TRUE(Load(R"({"endpoint": "unix://)" + dir.File("e.sock") + R"("})"));
  Collect();
  ASSERT_TRUE(WaitLogged("Container pump closed", id));
  const std::string ns = "/docker-logs/[container=cut]/string_line";
  ASSERT_TRUE(Eventually([&] { return ValuesOf(ns).size() >= 5; }));
  // Frames 2 and 3 came in both answers and count once; 4 and 5 are in the second alone. The
  // timestamps that the plugin asked for are gone from the values.
  EXPECT_EQ(ValuesOf(ns), (std::vector<std::string>{"l1", "l2", "l3", "l4", "l5"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(logs.size(), 2u);
  // The configuration does not ask for timestamps, yet the request must: without them the pump
  // would not know where to read on.
  EXPECT_NE(logs[0].find("timestamps=1"), std::string::npos) << logs[0];
  // The third frame's time in seconds since the epoch, with its nanosecond: the minute starts at
  // 1798509600, and three seconds are added. Cutting off the fraction would be a different
  // request.
  EXPECT_NE(logs[1].find("since=1798509603.000000001"), std::string::npos) << logs[1];
  // The second read takes what the log holds and ends; following again would not add anything for
  // a container that has stopped.
  EXPECT_EQ(logs[1].find("follow=1"), std::string::npos) << logs[1];
}

TEST_F(DockerLogsTest, ALineTheStreamEndsInGoesOnWithItsRestFromTheLog) {
  // The engine ends the follow stream of a stopped container between two pieces of a long line;
  // the line is one metric, its first piece from the stream and the rest from the log.
  TempDir dir;
  const std::string id(64, 'e');
  auto t = [](int i) { return "2026-12-29T02:00:0" + std::to_string(i) + ".000000001Z "; };
  auto frame = [&](int i, const std::string& text) { return EngineDouble::Frame(1, t(i) + text); };
  auto engine = EngineDouble::Start(dir.File("e.sock"), [&](const std::string& target) {
    using A = EngineDouble::Answer;
    if (target.find("/containers/json") != std::string::npos) {
      return A{.body = R"([{"Id":")" + id + R"(","Names":["/split"]}])"};
    }
    if (target.find("/containers/eeeeeeeeeeee/json") != std::string::npos) {
      return A{.body = Inspect(id, "/split", false, "exited")};
    }
    if (target.find("/containers/eeeeeeeeeeee/logs") != std::string::npos) {
      if (target.find("follow=1") != std::string::npos) {
        // The "ab" has no line end when the stream closes. It must be held over to the second
        // read: sent out at once, it would give "ab" and "cd" as two metrics.
        return A{.body = frame(1, "l1\n") + frame(2, "ab"), .end = EngineDouble::End::kClose};
      }
      return A{.body = frame(2, "ab") + frame(3, "cd\n") + frame(4, "l4\n")};
    }
    if (target.find("/events") != std::string::npos) {
      return A{.body = "", .end = EngineDouble::End::kHold};
    }
    return A{.body = "OK"};
  });
  ASSERT_TRUE(engine) << engine.error().Text();
  Start();
  ASSERT_TRUE(Load(R"({"endpoint": "unix://)" + dir.File("e.sock") + R"("})"));
  Collect();
  ASSERT_TRUE(WaitLogged("Container pump closed", id));
  const std::string ns = "/docker-logs/[container=split]/string_line";
  ASSERT_TRUE(Eventually([&] { return ValuesOf(ns).size() >= 3; }));
  // The log repeats "ab" before "cd". Had the repeated piece not been recognised, the second value
  // would be "ababcd".
  EXPECT_EQ(ValuesOf(ns), (std::vector<std::string>{"l1", "abcd", "l4"}));
}

TEST_F(DockerLogsTest, FramesTheEngineNeverSendsAndAFailedStreamIsTriedAgain) {
  TempDir dir;
  const std::string frames(64, 'a'), term(64, 'b');
  auto engine = EngineDouble::Start(dir.File("e.sock"), [&](const std::string& target) {
    using A = EngineDouble::Answer;
    if (target.find("/containers/json") != std::string::npos) {
      return A{.body = R"([{"Id":")" + frames + R"(","Names":["/frames"]},{"Id":")" + term +
                       R"(","Names":["/term"]}])"};
    }
    if (target.find("/containers/aaaaaaaaaaaa/json") != std::string::npos) {
      return A{.body = Inspect(frames, "/frames", false)};
    }
    if (target.find("/containers/bbbbbbbbbbbb/json") != std::string::npos) {
      return A{.body = Inspect(term, "/term", true)};
    }
    if (target.find("/containers/aaaaaaaaaaaa/logs") != std::string::npos) {
      // Standard output's "lo" waits while the stderr frame passes, then "ng" completes "long".
      // The line break inside "in\nside" does not split it, as a line ends only where a frame
      // does. Type 3 is unknown and ends the read: the pending "cut sh" still goes out, and the
      // frame after it is not reached.
      return A{.body = EngineDouble::Frame(1, "abc\r\n") + EngineDouble::Frame(1, "lo") +
                       EngineDouble::Frame(2, "in\nside\n") + EngineDouble::Frame(1, "ng\n") +
                       EngineDouble::Frame(2, "cut sh") + EngineDouble::Frame(3, "x\n") +
                       EngineDouble::Frame(1, "never\n"),
               .end = EngineDouble::End::kHold};
    }
    if (target.find("/containers/bbbbbbbbbbbb/logs") != std::string::npos) {
      // With a terminal the engine sends plain bytes without frame headers, so lines are found by
      // their line ends alone: "a", "b" without its carriage return, and "last", which has no end
      // but the stream's.
      return A{.body = "a\nb\r\nlast", .end = EngineDouble::End::kClose};
    }
    if (target.find("/events") != std::string::npos) {
      return A{.body = "", .end = EngineDouble::End::kHold};
    }
    return A{.body = "OK"};
  });
  ASSERT_TRUE(engine) << engine.error().Text();
  Start();
  ASSERT_TRUE(Load(R"({"endpoint": "unix://)" + dir.File("e.sock") +
                   R"(", "retry_interval": "200ms", "logs": [{"allow_tty": true}]})"));
  Collect();
  const std::string ns = "/docker-logs/[container=frames]/string_line";
  ASSERT_TRUE(WaitValue(ns, "in\nside"));
  ASSERT_TRUE(WaitLogged("unknown stream type: 3"));
  // The failed pump left the table and follows its container again after the retry wait.
  EXPECT_TRUE(
      Eventually([&] { return (*engine)->Requests("/containers/aaaaaaaaaaaa/logs") >= 2; }, 3s));
  // One pass over the frames gives four values, so eight mean that the second pass delivered its
  // lines as well.
  EXPECT_TRUE(Eventually([&] { return ValuesOf(ns).size() >= 8; }, 3s));
  // The pieces of a line are joined per stream; a bad frame still lets what was read go on.
  EXPECT_EQ(ValuesOf(ns)[0], "abc");
  EXPECT_EQ(ValuesOf(ns)[1], "in\nside");
  EXPECT_EQ(ValuesOf(ns)[2], "long");
  EXPECT_EQ(ValuesOf(ns)[3], "cut sh");
  for (const auto& v : ValuesOf(ns)) EXPECT_NE(v, "never");
  // A terminal's stream that ends in the middle of a line still gives that line.
  ASSERT_TRUE(Eventually([&] {
    return ValuesOf("/docker-logs/[container=term]/string_line") ==
           std::vector<std::string>{"a", "b", "last"};
  })) << ValuesOf("/docker-logs/[container=term]/string_line").size();
  // The double still holds the event stream open here, and nothing more will come on it. Unload
  // has to break such a read off and not wait for data.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return Ended(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(DockerLogsTest, AnEngineStoppedUnderTheTaskIsFollowedAgainOnceBack) {
  NEED_ENGINE();
  auto* engine = Engine::Shared();
  Run("zelk-dl-before", {}, kHiLoop);
  Start();
  ASSERT_TRUE(
      Load(R"({"endpoint": "unix://)" + engine->socket() + R"(", "retry_interval": "300ms"})"));
  Collect();
  ASSERT_TRUE(WaitValue("/docker-logs/[container=zelk-dl-before]/string_line", "hi"));
  ASSERT_TRUE(engine->StopDaemon());
  // The result is kept and asserted after the restart. The daemon is shared with other tests and
  // has to come back even if this wait failed.
  const bool retried =
      Eventually([&] { return sink_->WithMessage("Main pump has been ended").size() >= 3; });
  auto restarted = engine->StartDaemon();
  ASSERT_TRUE(restarted) << restarted.error().Text();
  ASSERT_TRUE(retried);
  // A new container with its own line is the proof: a "hi" from the first one may date from before
  // the stop.
  Run("zelk-dl-back", {}, {"sh", "-c", "echo back; sleep 3600"});
  ASSERT_TRUE(WaitValue("/docker-logs/[container=zelk-dl-back]/string_line", "back"));
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return Ended(); }, 10s));
}

// A task's collect context whose metric path is slow; it checks that a container's lines come
// once each, in the order "1", "2", ... the container wrote them.
class SlowContext final : public ::zelk::testing::v2plugin::TestCollectContext {
 public:
  // Stands in for the runner's side, called directly by the pump. The expected value is the number
  // of lines so far plus one, so the first must be "1". After a lost or doubled line the count and
  // the values stay apart, and the following lines are counted as out of order too.
  Result<void> AddMetric(std::string_view, plugin::MetricValue value, plugin::Modifiers) override {
    std::this_thread::sleep_for(10us);  // the slow path
    if (std::get<std::string>(value) != std::to_string(added + 1)) ++out_of_order;
    ++added;
    return {};
  }

  // Atomic because the pump's side writes them while the test polls them.
  std::atomic<uint64_t> added = 0, out_of_order = 0;
};

TEST(DockerLogsPump, AContainerAtFullRateIntoASlowMetricPathGivesEveryLineOnceInOrder) {
  NEED_ENGINE();
  auto sink = pkg::log::CaptureForTest();
  constexpr uint64_t kLines = 100000;
  // The filter keeps other containers on the shared engine out, whose lines would upset the count.
  auto cfg = ParseConfiguration(R"({"endpoint": "unix://)" + Engine::Shared()->socket() +
                                R"(", "logs": [{"filters": {"name": ["zelk-dl-flood"]}}]})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  SlowContext ctx;
  auto dl = NewDockerLogs(*cfg, ctx);
  ASSERT_TRUE(dl) << dl.error().Text();
  // Start does not return until Stop is called, so it needs a thread of its own.
  std::thread run([&] { (*dl)->Start(); });
  // The container is made only once the pump runs, so that it is met at full rate from its first
  // line.
  ASSERT_TRUE(Eventually([&] { return !sink->WithMessage("Starting main pump").empty(); }));
  auto id = Engine::Shared()->Run("zelk-dl-flood",
                                  {"sh", "-c", "seq 1 " + std::to_string(kLines) + "; sleep 3600"});
  ASSERT_TRUE(id) << id.error().Text();
  // Ten microseconds or more a line: the reader, many times faster, waits for the metric path.
  const bool all = Eventually([&] { return ctx.added >= kLines; }, 120s);
  (*dl)->Stop();
  run.join();
  (void)Engine::Shared()->Remove(*id);
  // Checked only after the stop, the join and the removal, so that a shortfall still cleans up.
  ASSERT_TRUE(all) << ctx.added << " of " << kLines;
  // Polling ended at "at least" this many; equality here rules out lines sent twice.
  EXPECT_EQ(ctx.added, kLines);
  EXPECT_EQ(ctx.out_of_order, 0u);
}

// The engine's answer in memory.
class BytesStream final : public pkg::docker::Stream {
 public:
  explicit BytesStream(std::string bytes) : bytes_(std::move(bytes)) {}
  // Gives at most what is left, and 0 once everything has been read, which the reader takes as the
  // end of the stream.
  Result<size_t> Read(char* buf, size_t n) override {
    n = std::min(n, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// The peak resident size of the process in KiB, from /proc/self/status.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The six characters of the label are cut off; stol then skips the blanks before the number
    // and stops at the unit behind it.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(ReadContainerStream, PiecesOfALineAreJoinedPerStreamUpToTheLongestLine) {
  auto f = [](unsigned char type, const std::string& payload) {
    return EngineDouble::Frame(type, payload);
  };
  const std::string t1 = "2026-12-19T10:00:00.000000001Z ", t2 = "2026-12-19T10:00:00.000000002Z ";
  // The rows fill these fields by position, so their order matters, and a row stops at the last
  // one it needs. The expected lines carry a line end even where the stream had none.
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> lines;
    std::string error = {};
    bool timestamps = false;
    // Small on purpose, so that a few letters reach the limit; rows about something else raise it
    // to 100.
    size_t longest = 6;
    bool keep = true;
    // The frame at which an earlier read stopped, timestamp included; empty means reading from the
    // start.
    std::string after = {};
    // How many equal copies of that frame were already seen. With two equal "xx" frames taken
    // before, the third "xx" is new and joins the "y" behind it to "xxy".
    size_t after_count = 1;
  };
  // At a limit of 6, sixteen letters in three frames give "abcdef", "ghijkl" and "mnop", while
  // exactly six and a separate line end give one line and no empty one. In the frame cut short,
  // ten of eleven bytes come, eight of them header: the earlier "ab" is delivered, the incomplete
  // "cd" is not.
  const Case cases[] = {
      {"pieces of one line", f(1, "ab") + f(1, "c") + f(1, "d\n"), {"abcd\n"}},
      {"stdout and stderr apart",
       f(1, "out ") + f(2, "err\n") + f(1, "line\n"),
       {"err\n", "out line\n"},
       "",
       false,
       100},
      {"a frame cut short",
       f(1, "ab") + f(1, "cd\n").substr(0, 10),
       {"ab\n"},
       "could not read log for container: 0123456789ab, error: unexpected EOF"},
      {"a line of the longest", f(1, "ab") + f(1, "cdef") + f(1, "\n"), {"abcdef\n"}},
      {"the longest and one more", f(1, "abcdefg\n"), {"abcdef\n", "g\n"}},
      {"past the longest in pieces",
       f(1, "abcd") + f(1, "efghijklmn") + f(1, "op\n"),
       {"abcdef\n", "ghijkl\n", "mnop\n"}},
      {"a piece at the end", f(1, "x\n") + f(2, "end"), {"x\n", "end\n"}},
      {"a piece before a bad frame", f(1, "ab") + f(7, "x\n"), {"ab\n"}, "unknown stream type: 7"},
      {"a line's own timestamp once",
       f(1, t1 + "ab") + f(1, t2 + "cd\n") + f(1, t2 + "e\n"),
       {t1 + "abcd\n", t2 + "e\n"},
       "",
       true,
       100},
      {"timestamps kept when not asked",
       f(1, t1 + "ab") + f(1, t2 + "cd\n"),
       {t1 + "ab" + t2 + "cd\n"},
       "",
       false,
       100},
      {"a carriage return at the end", f(1, "ab") + f(1, "c\r\n"), {"abc\n"}},
      {"timestamps asked but not kept",
       f(1, t1 + "ab") + f(1, t2 + "cd\n") + f(2, t2 + "e\n"),
       {"abcd\n", "e\n"},
       "",
       true,
       100,
       false},
      {"read again after the frame seen",
       f(1, t1 + "a\n") + f(1, t2 + "b\n") + f(1, t2 + "c\n"),
       {"c\n"},
       "",
       true,
       100,
       false,
       t2 + "b\n"},
      {"read again after the second of two equal frames",
       f(1, t1 + "a\n") + f(1, t2 + "xx") + f(1, t2 + "xx") + f(1, t2 + "xx") + f(1, t2 + "y\n"),
       {"xxy\n"},
       "",
       true,
       100,
       false,
       t2 + "xx",
       2},
      {"a newer frame than the one seen",
       f(1, t1 + "a\n") + f(1, t2 + "c\n"),
       {"c\n"},
       "",
       true,
       100,
       false,
       t1 + "b\n"},
  };
  for (const Case& c : cases) {
    BytesStream s(c.stream);
    std::vector<std::string> lines;
    std::string last;
    auto r = ReadContainerStream(
        s, false, "0123456789ab", pkg::log::Entry(),
        [&](std::string l) {
          lines.push_back(std::move(l));
          return true;
        },
        ReadOptions{.timestamps = c.timestamps,
                    .keep_timestamps = c.keep,
                    .longest_line = c.longest,
                    .last_frame = &last,
                    .after = c.after.empty() ? nullptr : &c.after,
                    .after_count = c.after_count});
    // Compared before the result and in the error rows too: what was read before a failure must
    // still be handed over.
    EXPECT_EQ(lines, c.lines) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
    } else {
      // ASSERT, because the next line reads an error that exists only if the call failed.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
    }
  }
  // The last frame's payload is kept as it came, for the check of a stopped container's last
  // entry.
  BytesStream s(f(1, "ab") + f(1, t1 + "cd\n"));
  std::string last;
  ASSERT_TRUE(ReadContainerStream(
      s, false, "0123456789ab", pkg::log::Entry(), [](std::string) { return true; },
      ReadOptions{.timestamps = true, .last_frame = &last}));
  EXPECT_EQ(last, t1 + "cd\n");
}

TEST(ReadContainerStream, AFrameHeaderHoldsNoMoreThanTheBytesThatCame) {
  // A header that announces 4 GiB, then three bytes and the end: the stream ends early, and the
  // reader never held the announced size.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from now
  // Read after the reset above, so that memory used by earlier tests does not hide a large
  // allocation here.
  const long before = PeakKiB();
  // The length is given explicitly because the header contains zero bytes, at which a plain C
  // string would end. The last four bytes are the payload size, highest byte first.
  BytesStream s(std::string("\x01\0\0\0\xff\xff\xff\xff", 8) + "abc");
  std::vector<std::string> lines;
  auto r = ReadContainerStream(s, false, "0123456789ab", pkg::log::Entry(), [&](std::string l) {
    lines.push_back(std::move(l));
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "could not read log for container: 0123456789ab, error: unexpected EOF");
  EXPECT_TRUE(lines.empty());
  EXPECT_LT(PeakKiB() - before, 256 * 1024) << "KiB held beyond the peak before the read";

  // Frames that do come whole are still read whole, across the reader's pieces.
  const std::string big(300 * 1024, 'x');
  // The size counts the line end as well: 307200 + 1 = 307201, or 0x0004B001, which the header
  // below holds as the bytes 00 04 B0 01.
  const uint32_t n = big.size() + 1;
  std::string frame = {'\x01', 0, 0, 0, char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  BytesStream whole(frame + big + "\n");
  lines.clear();
  auto w = ReadContainerStream(whole, false, "0123456789ab", pkg::log::Entry(), [&](std::string l) {
    lines.push_back(std::move(l));
    return true;
  });
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], big + "\n");
}

// A container writing as fast as memory goes: frames of the lines "1\n", "2\n", ... made as they
// are read, up to `total` lines (none: without end), on stdout and stderr in turn. Counts the
// lines it gave out whole.
class GeneratedStream final : public pkg::docker::Stream {
 public:
  explicit GeneratedStream(uint64_t total = 0) : total_(total) {}
  // Fills the whole buffer, crossing from frame to frame, so a read may end in the middle of one
  // and the next goes on from there. It returns less only when closed or at the last line, and
  // then 0.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t got = 0;
    while (got < n && !closed_) {
      if (at_ == pending_.size()) {
        if (total_ != 0 && next_ > total_) break;
        // Odd numbers go to standard output and even ones to stderr, so order must also hold
        // across the two.
        pending_ = EngineDouble::Frame(next_ % 2 == 0 ? 2 : 1, std::to_string(next_) + "\n");
        at_ = 0;
      }
      const size_t k = std::min(n - got, pending_.size() - at_);
      std::copy_n(pending_.data() + at_, k, buf + got);
      at_ += k;
      got += k;
      // A line counts as made only when its last byte has been handed out; the old number is
      // stored before it is raised.
      if (at_ == pending_.size()) made_.store(next_++);
    }
    return got;
  }
  // Called from another thread than the one reading. The loop in Read sees the flag before its
  // next frame or copy and returns, which ends even a stream without a total.
  void Close() override { closed_ = true; }
  uint64_t made() const { return made_.load(); }
  bool closed() const { return closed_; }

 private:
  const uint64_t total_;
  uint64_t next_ = 1;
  std::string pending_;
  size_t at_ = 0;
  std::atomic<uint64_t> made_ = 0;
  std::atomic<bool> closed_ = false;
};

TEST(StreamReader, ASlowTakerHoldsTheReadingBackAndGetsEveryLineOnceInOrderInBatches) {
  constexpr uint64_t kTotal = 200000;
  // The longest line, "200000\n", has seven characters, so the queue reaches its limit of 4096
  // items long before 2 MiB.
  const pkg::sync::BatchQueue<std::string>::Limits limits{.items = 4096, .bytes = 2 << 20};
  // What may be read and not yet taken: the queue's bound, one batch beyond it, the batch being
  // made and the lines of one read (64 KiB of frames of at least 10 bytes).
  const uint64_t in_flight = limits.items + 2 * kBatchLines + (64 << 10) / 10 + 1;
  auto stream = std::make_shared<GeneratedStream>(kTotal);
  StreamReader reader(stream, false, "0123456789ab", pkg::log::Entry(), ReadOptions{}, limits);
  uint64_t taken = 0, batches = 0, most_ahead = 0;
  bool in_order = true;
  // Recv gives nothing once the reader has ended and the queue is empty, which ends the loop; the
  // last lines are therefore taken too.
  while (auto batch = reader.Lines().Recv()) {
    ++batches;
    // Measured before the batch in hand counts as taken, so these lines belong to those read
    // ahead, and the bound above allows for them.
    most_ahead = std::max(most_ahead, stream->made() - taken);
    for (const std::string& line : *batch) {
      in_order = in_order && line == std::to_string(taken + 1) + "\n";
      ++taken;
    }
    // The slow metric path: 10 µs a line, slower than the reader.
    std::this_thread::sleep_for(batch->size() * 10us);
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(taken, kTotal);
  EXPECT_FALSE(reader.error()) << reader.error()->Text();
  EXPECT_LE(most_ahead, in_flight) << "lines read ahead of the taker";
  // Many lines a wake-up, not one.
  EXPECT_LE(batches, kTotal / 256);
  EXPECT_LE(reader.Lines().ReceiverWakeups(), batches);
}

TEST(StreamReader, StopGivesUpAReaderWaitingOnAFullQueue) {
  const pkg::sync::BatchQueue<std::string>::Limits limits{.items = 1000, .bytes = 1 << 20};
  // Without a total this stream never ends by itself, so only the stop can release the reader.
  auto stream = std::make_shared<GeneratedStream>();
  // Held by pointer so that the test can destroy it at a chosen moment and look at the stream
  // afterwards.
  auto reader = std::make_unique<StreamReader>(stream, false, "0123456789ab", pkg::log::Entry(),
                                               ReadOptions{}, limits);
  // Nobody takes: the reader fills the queue, then waits instead of reading on.
  ASSERT_TRUE(Eventually([&] { return reader->Lines().Len() >= limits.items; }, 10s));
  const uint64_t made = stream->made();
  EXPECT_LE(made, limits.items + 2 * kBatchLines + (64 << 10) / 10 + 1);
  reader.reset();  // joins the reader
  EXPECT_TRUE(stream->closed());
  // The reader may have been in the middle of a read or a batch when the count was taken, and that
  // much may still be added. After the join the number is final.
  EXPECT_LE(stream->made(), made + 2 * kBatchLines + (64 << 10) / 10);
}

}  // namespace
}  // namespace zelk::plugins::logs::dockerlogs
