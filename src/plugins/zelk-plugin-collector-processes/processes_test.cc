// processes run in process as the daemon runs it (plugin library v2's runner, its collect
// context and the in-process channel), over a scripted process table; and its configuration.
#include "plugins/zelk-plugin-collector-processes/processes.h"

#include <re2/re2.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-processes/aggregate/aggregate.h"
#include "plugins/zelk-plugin-collector-processes/ps/ps.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/support/eventually.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::processes {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
namespace hs = pkg::hoststat;
using zelk::testing::hoststat::FakeReader;
using zelk::testing::hoststat::Op;
using InProcessRun = zelk::testing::v2inprocess::Run;

// The rows after the first each change one or more settings and name every resulting field, so a
// changed default shows up in several rows at once. The failing inputs stand after the table
// because a failed result has no fields to compare.
TEST(BuildConfig, DefaultsVersionOneSettingsAndErrors) {
  struct Case {
    std::string raw;
    // Compared with what the built aggregator answers, so a row checks the object made and not
    // only the string parsed.
    std::string mode;
    std::chrono::nanoseconds timeout;
    // Expected exactly as written: 0 and -3 come through BuildConfig without being rejected or
    // clamped, and 10 stands for a count left out.
    int workers;
    // "builtin", "none" or the expression's text.
    std::string regex;
  };
  // Rows say "builtin" instead of repeating the pattern, so the default expression can change
  // without touching the table.
  const std::string builtin = ps::DefaultCommandRegex()->pattern();
  // A bare number is a time-out in seconds (1.5 gives 1500ms), while a string carries its own
  // unit. An expression given as "" turns cleaning off, unlike one left out, which gives the
  // default. In the last row the task's own noop and 2s win over the sum and 5s of "_v1_config_".
  for (const Case& c : std::vector<Case>{
           {"{}", "system", 30s, 10, "builtin"},
           {R"({"processes_check_timeout": "30s"})", "system", 30s, 10, "builtin"},
           {R"({"processes_check_timeout": 30})", "system", 30s, 10, "builtin"},
           {R"({"processes_check_timeout": 1.5, "workers_count": 0})", "system", 1500ms, 0,
            "builtin"},
           {R"({"workers_count": -3, "aggregation": "noop"})", "noop", 30s, -3, "builtin"},
           {R"({"sanitize_command_regexp": ""})", "system", 30s, 10, "none"},
           {R"j({"sanitize_command_regexp": "(a)(b)"})j", "system", 30s, 10, "(a)(b)"},
           {R"({"_v1_config_": {"aggregation": "sum", "processes_check_timeout": "5s"}})", "sum",
            5s, 10, "builtin"},
           {R"({"aggregation": "noop", "processes_check_timeout": "2s",
                "_v1_config_": {"aggregation": "sum", "processes_check_timeout": "5s"}})",
            "noop", 2s, 10, "builtin"},
       }) {
    auto cfg = BuildConfig(c.raw);
    ASSERT_TRUE(cfg) << c.raw << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Aggregator->Mode(), c.mode) << c.raw;
    EXPECT_EQ(cfg->Timeout, c.timeout) << c.raw;
    EXPECT_EQ(cfg->WorkersCount, c.workers) << c.raw;
    // The null check comes first because pattern() may only be called on an expression that
    // exists.
    const std::string regex = !cfg->SanitizeCommandRegex ? "none"
                              : cfg->SanitizeCommandRegex->pattern() == builtin
                                  ? "builtin"
                                  : cfg->SanitizeCommandRegex->pattern();
    EXPECT_EQ(regex, c.regex) << c.raw;
  }

  // An unknown mode is an error; it does not fall back to "system".
  EXPECT_EQ(BuildConfig(R"({"aggregation": "foo"})").error().Text(), "invalid aggregation: foo");
  const auto bad_regex = BuildConfig(R"j({"sanitize_command_regexp": "("})j");
  ASSERT_FALSE(bad_regex);
  // RE2 supplies the tail of the expected text, so the test does not depend on the library's
  // wording. Quiet stops RE2 from logging the deliberate parse failure.
  EXPECT_EQ(bad_regex.error().Text(),
            "invalid sanitize_command_regexp, " + re2::RE2("(", re2::RE2::Quiet).error());
  const auto bad_timeout = BuildConfig(R"({"processes_check_timeout": "x"})");
  ASSERT_FALSE(bad_timeout);
  EXPECT_TRUE(bad_timeout.error().Text().starts_with("invalid configuration: "))
      << bad_timeout.error().Text();
}

TEST(BuildConfig, SaysWhetherCommandsAreCleaned) {
  // The capture has to begin before BuildConfig runs, as the line is logged during the call. One
  // sink serves both halves because the two messages differ.
  auto sink = pkg::log::CaptureForTest();
  ASSERT_TRUE(BuildConfig("{}"));
  EXPECT_TRUE(sink->Contains("Will sanitize commands with regexp"));
  ASSERT_TRUE(BuildConfig(R"({"sanitize_command_regexp": ""})"));
  EXPECT_TRUE(sink->Contains("Commands will not be sanitized"));
}

// Fragments are checked, not the whole text. The commented-out settings show the same defaults
// that the table test expects: system, 30s and 10.
TEST(ExampleConfig, IsTheFourMetricsIntoTheProcessesPublisher) {
  const std::string y = exampleConfig();
  EXPECT_TRUE(y.starts_with("---\nversion: 2\n")) << y;
  for (const char* want :
       {"  - plugin_name: processes\n", "      # aggregation: system\n",
        "      # processes_check_timeout: \"30s\"\n", "      # workers_count: 10\n",
        "      - /processes/[process_name]/cpu\n", "      - /processes/[process_name]/uptime\n",
        "      - plugin_name: publisher-processes\n"}) {
    EXPECT_NE(y.find(want), std::string::npos) << want;
  }
}

// One collected metric as the daemon receives it.
struct Got {
  std::string ns;
  std::map<std::string, std::string> tags;
};

// Runs a collector in process over a scripted table of two processes. A test finishes scripting
// fake_, then calls Start, Load and Collect in that order: Start creates the client_ that the
// other two use, and both speak for the task "t".
class ProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    // The pid list and the details of the processes are scripted separately, so a test can replace
    // the list and leave 1 and 42 defined but unlisted.
    fake_->pids.Set(std::vector<int32_t>{1, 42});
    fake_->AddProcess(hs::ProcessStat{.pid = 1,
                                      .comm = "init",
                                      .ppid = 0,
                                      .start_ticks = 10,
                                      .create_time_ms = 1000,
                                      .rss = 4096},
                      {"/sbin/init"}, 0, "root");
    // Its parent is process 1 and its command line carries a password, which gives the tag test a
    // parent id and a secret to look for.
    fake_->AddProcess(hs::ProcessStat{.pid = 42,
                                      .comm = "app",
                                      .ppid = 1,
                                      .start_ticks = 20,
                                      .create_time_ms = 2000,
                                      .rss = 8192},
                      {"app", "--password=abc-def"}, 1000, "svc");
  }
  void TearDown() override {
    // Reads held by Stall are let go before the run is asked to end, so that no reader stays
    // blocked while Wait is counting.
    fake_->ReleaseAll();
    if (run_) {
      auto controller = rpc::NewControllerChannelClient(run_->Channel());
      EXPECT_TRUE(controller->Kill(Deadline(), {}, {}));
      EXPECT_EQ(run_->Wait(20s), 0);
    }
  }
  // Each call makes a fresh context that expires after 60 seconds, so a hung call fails instead of
  // blocking the suite. The cancel functions are stored for the life of the program and not called
  // here; the vector has no lock, so call this from the test's thread only.
  static pkg::sync::Context Deadline() {
    static auto* keep = new std::vector<pkg::sync::CancelFunc>();
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 60s);
    keep->push_back(cancel);
    return ctx;
  }
  // Without an object the real Collector runs over a new cache on fake_. A test passes its own
  // object to wrap the collector or to keep hold of the cache.
  void Start(std::shared_ptr<plugin::Collector> object = nullptr) {
    if (!object) object = std::make_shared<Collector>(ps::ProcCache::New(fake_));
    auto run = InProcessRun::Start(std::move(object), kPluginName, kPluginVersion,
                                   {.log_level = pkg::log::Level::kDebug});
    ASSERT_TRUE(run) << run.error().Text();
    run_ = std::move(*run);
    client_ = rpc::NewCollectorChannelClient(run_->Channel());
  }
  Result<void> Load(const std::string& config) {
    rpc::LoadCollectorRequest req;
    req.set_task_id("t");
    req.set_json_config(config);
    auto r = client_->Load(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  Result<std::vector<Got>> Collect() {
    rpc::CollectRequest req;
    req.set_task_id("t");
    auto stream = client_->Collect(Deadline(), req, {});
    if (!stream) return Unexpected(stream.error());
    std::vector<Got> out;
    for (;;) {
      auto msg = (*stream)->Recv();
      if (!msg) {
        // Eof is the normal end of the stream. Any other error is returned in place of the metrics
        // that had already arrived.
        if (msg.error().Is(grpchan::Eof())) return out;
        return Unexpected(msg.error());
      }
      for (const auto& m : msg->metric_set()) {
        Got g;
        for (const auto& e : m.namespace_()) {
          // An element without a name adds its value alone, such as "/cpu"; a named one adds both,
          // such as "/[process_name=init]".
          g.ns += e.name().empty() ? "/" + e.value() : "/[" + e.name() + "=" + e.value() + "]";
        }
        g.tags = {m.tags().begin(), m.tags().end()};
        out.push_back(std::move(g));
      }
    }
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<FakeReader> fake_ = std::make_shared<FakeReader>();
  // Declared before client_, so the client is destroyed first, while the run whose channel it uses
  // still exists.
  std::unique_ptr<InProcessRun> run_;
  std::unique_ptr<rpc::CollectorClient> client_;
};

TEST_F(ProcessesTest, EachProcessGivesFourMetricsWithItsCleanedCommand) {
  // 1 << 20 is 1048576 bytes, against which MemoryPercent makes about 0.39 of init's 4096 bytes
  // and 0.78 of app's 8192. The test checks that the metrics are there, not their values.
  fake_->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1 << 20});
  Start();
  ASSERT_TRUE(Load(R"({"aggregation": "noop"})"));
  auto got = Collect();
  ASSERT_TRUE(got) << got.error().Text();
  std::map<std::string, std::map<std::string, std::string>> by_ns;
  for (const Got& g : *got) by_ns[g.ns] = g.tags;
  for (const char* ns :
       {"/processes/[process_name=init]/cpu", "/processes/[process_name=init]/memory",
        "/processes/[process_name=init]/count", "/processes/[process_name=init]/uptime",
        "/processes/[process_name=app]/cpu", "/processes/[process_name=app]/memory",
        "/processes/[process_name=app]/count", "/processes/[process_name=app]/uptime"}) {
    EXPECT_TRUE(by_ns.contains(ns)) << ns;
  }
  // Two processes with four metrics each. The size is taken from the list because by_ns would hide
  // a metric sent twice under one namespace.
  EXPECT_EQ(got->size(), 8u);
  const auto& app = by_ns["/processes/[process_name=app]/cpu"];
  // The option's name stays and its whole value, dash included, gives way to the mask.
  EXPECT_EQ(app.at("process_command"), "app --password=*****");
  EXPECT_EQ(app.at("process_user"), "svc");
  EXPECT_EQ(app.at("process_id"), "42");
  EXPECT_EQ(app.at("process_parent_id"), "1");
}

// The collector without its Load: the task's context holds no configuration.
class NoLoad final : public plugin::Collector, public plugin::DefinableCollector {
 public:
  explicit NoLoad(std::shared_ptr<processes::Collector> c) : c_(std::move(c)) {}
  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }
  Result<void> Collect(plugin::CollectContext& ctx) override { return c_->Collect(ctx); }
  // Forwarded so that the definition matches the real collector's and only the loading differs.
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override {
    return c_->PluginDefinition(def);
  }

 private:
  std::shared_ptr<processes::Collector> c_;
};

TEST_F(ProcessesTest, CollectWithoutConfigurationFails) {
  Start(std::make_shared<NoLoad>(std::make_shared<Collector>(ps::ProcCache::New(fake_))));
  // Loading still succeeds for a collector that has no Load of its own; the lack of a
  // configuration first shows in Collect.
  ASSERT_TRUE(Load("{}"));
  auto got = Collect();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("cannot collect, no configuration"), std::string::npos)
      << got.error().Text();
}

// A reading that runs out of time logs so and still adds what was read.
TEST_F(ProcessesTest, AReadingPastItsTimeOutSendsWhatItHas) {
  fake_->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1 << 20});
  // Only the command line of process 42 hangs, until TearDown releases it; process 1 is read
  // normally.
  fake_->Stall(Op::kProcCmdline, "42");
  Start();
  // 300ms is far below the 60 seconds of the call's own context, so it is the collector's time-out
  // that ends the reading.
  ASSERT_TRUE(Load(R"({"aggregation": "noop", "processes_check_timeout": "300ms"})"));
  auto got = Collect();
  ASSERT_TRUE(got) << got.error().Text();
  // Only init's four metrics arrive: a process whose reading did not finish adds nothing, not even
  // the figures that need no command line.
  EXPECT_EQ(got->size(), 4u);
  for (const Got& g : *got) EXPECT_TRUE(g.ns.starts_with("/processes/[process_name=init]/"));
  const auto lines = sink_->WithMessage("Fetching processes list failed, sending not full list");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(lines[0].fields.at("error")),
            "timeout collecting processes details");
}

// Descriptors this process holds open.
size_t OpenFiles() {
  // The listing includes the descriptor that the iteration itself opens on the directory. Every
  // call counts that same extra one, so two results can be compared directly.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// This very process as the scripted table's one process, its stat file kept open from /proc while
// the task is loaded: the task's end gives the descriptors back.
TEST_F(ProcessesTest, TheLastTasksEndClosesTheKeptStatFiles) {
  fake_->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1 << 20});
  const int32_t self = static_cast<int32_t>(::getpid());
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself contain spaces or ")", so the split starts at the last ")".
  // Adding 2 skips it and the space after it, which lands on field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string start;
  // Each pass overwrites start, so the loop ends with field 22, the start time in clock ticks.
  for (int i = 3; i <= 22 && fields >> start; ++i) {
  }
  fake_->pids.Set(std::vector<int32_t>{self});
  // Carries the real start time, so that the scripted entry and the file under /proc describe the
  // same process.
  fake_->AddProcess(hs::ProcessStat{.pid = self, .comm = "test", .start_ticks = std::stoull(start)},
                    {"test"}, 0, "root");
  auto cache = ps::ProcCache::New(fake_, ps::KeptStatFiles{.proc = "/proc", .limit = 10});
  Start(std::make_shared<Collector>(cache));
  // Counted after Start, so that descriptors belonging to the run itself are in both totals.
  const size_t before = OpenFiles();
  ASSERT_TRUE(Load(R"({"aggregation": "noop"})"));
  for (int i = 0; i < 2; ++i) {
    auto got = Collect();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), 4u);
  }
  EXPECT_EQ(cache->KeptFiles(), 1u);
  EXPECT_EQ(fake_->Calls(Op::kProcStat), 1u) << "the second collection read the kept file";

  rpc::UnloadCollectorRequest req;
  req.set_task_id("t");
  ASSERT_TRUE(client_->Unload(Deadline(), req, {}));
  EXPECT_EQ(cache->KeptFiles(), 0u);
  // Polled because the count covers the whole test process, where other descriptors may close a
  // little later; the cache's own count must be 0 as soon as Unload returns.
  EXPECT_TRUE(zelk::testing::support::Eventually([&] { return OpenFiles() == before; }, 10s))
      << OpenFiles() << " descriptors open, " << before << " before the task";
}

}  // namespace
}  // namespace zelk::plugins::processes
