/*
 * Starts the runner's entry points inside the test process as if they were whole programs, then
 * checks the returned status, the printed text and the log entries. The fixture puts fake seams in
 * place before a test and restores the defaults afterwards; what an entry point prints lands in
 * two strings guarded by one mutex. A test sets its arguments, calls an entry point, which returns
 * once the run is over, and then reads the results. The print functions are also tested directly,
 * without the fixture.
 */
#include "zelk-plugin-lib/v2/runner/runner.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/plugins/standard_error.h"
#include "testing/v2plugin/plugins.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugin_lib::v2::runner {
namespace {

using internal::PluginType;
using testing::v2plugin::TestCollector;
using testing::v2plugin::TestPublisher;

// Runs entry points as a program with `args`, capturing what they write.
class RunnerTest : public ::testing::Test {
 protected:
  // Arguments are not replaced here, so a test must call Args() before it starts an entry point;
  // otherwise the runner reads the command line of the test binary itself. The empty environment
  // keeps ZELK_PLUGIN_OPT_ entries of the machine from changing a result.
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    Seams().out = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      out_ += s;
    };
    Seams().err = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      err_ += s;
    };
    Seams().environment = [] { return std::vector<std::string>{}; };
  }
  // The seams are shared by the whole process and the output lambdas capture `this`, so they must
  // be dropped before the fixture is destroyed.
  void TearDown() override { Seams() = RunnerSeams(); }
  void Args(std::vector<std::string> args) {
    // The list is captured by value and copied out again, so it outlives this call and can be read
    // more than once.
    Seams().args = [args] { return args; };
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::mutex mu_;
  std::string out_, err_;
};

TEST_F(RunnerTest, DebugModeCollectsWithoutAHandshake) {
  auto plugin = std::make_shared<TestCollector>();
  int loads = 0;
  // The counter shows that two collection cycles still load the task a single time, and the raw
  // configuration must arrive as the text given on the command line.
  plugin->on_load = [&](plugin::Context& ctx) {
    ++loads;
    EXPECT_EQ(ctx.RawConfig(), R"({"x":1})");
    return Result<void>();
  };
  plugin->on_collect = [](plugin::CollectContext& ctx) {
    ctx.AddWarning("careful");
    // A refused metric is returned as the failure of the whole collection, which would make the
    // run return 1 instead of 0.
    if (auto r = ctx.AddMetric("/a/b", int64_t{1}); !r) return r;
    return ctx.AddMetric("/a/c", 2.5, {plugin::MetricTag("k", "v")});
  };
  // Asks for two cycles 10 ms apart. The filter names both metrics, separated by a semicolon; were
  // one missing from it, the length=2 expected below could not be relied on.
  Args({"debug", "--debug-mode", "--plugin-config", R"({"x":1})", "--plugin-filter", "/a/b;/a/c",
        "--debug-collect-counts", "2", "--debug-collect-interval", "10ms"});
  EXPECT_EQ(StartCollector(plugin, "dbg", "1"), 0);
  EXPECT_EQ(loads, 1);
  const std::string out = Out();
  // The handshake is JSON, so output that began with a brace would mean that the protocol had been
  // started.
  EXPECT_FALSE(out.starts_with("{")) << out;
  // The expected text stops at the brace after the warning's text, so the details that follow are
  // not compared. A metric without tags prints map[], one with the tag k=v prints map[k:v].
  const std::string cycle =
      "Gathered metrics (length=2): \n/a/b 1 {map[]}\n/a/c 2.5 {map[k:v]}\n\n"
      "Gathered warnings (length=1): \ncareful {";
  // Searching again from one character past the first match can find only a later copy, which
  // proves the second cycle.
  size_t first = out.find(cycle);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(cycle, first + 1), std::string::npos) << out;  // two cycles
  EXPECT_EQ(Err(), "");
}

TEST_F(RunnerTest, DebugModeFailures) {
  auto refuses = std::make_shared<TestCollector>();
  // The plugin's own text "no" has to come out at the end of the message, behind the reasons added
  // by the layers above it.
  refuses->on_load = [](plugin::Context&) { return Result<void>(Fail("no")); };
  Args({"debug", "--debug-mode"});
  EXPECT_EQ(StartCollector(refuses, "dbg", "1"), 1);
  EXPECT_EQ(Err(),
            "Couldn't load a task in a standalone mode (reason: can't load task due to errors "
            "returned from user-defined function: no)\n");

  // Err() is compared as a whole, so the first half's message must go before the second start. No
  // lock is taken because the entry point has returned. The arguments set above stay in force.
  err_.clear();
  auto fails = std::make_shared<TestCollector>();
  fails->on_collect = [](plugin::CollectContext&) { return Result<void>(Fail("broken")); };
  EXPECT_EQ(StartCollector(fails, "dbg", "1"), 1);
  EXPECT_EQ(Err(),
            "Error occurred during metrics collection in a standalone mode (reason: "
            "user-defined Collect method ended with error: broken)\n");
}

TEST_F(RunnerTest, PrintOptionsEndBeforeAnyListener) {
  auto plugin = std::make_shared<TestCollector>();
  Args({"cpu", "--print-example-task"});
  EXPECT_EQ(StartCollector(plugin, "cpu", "1"), 0);
  // This plugin defines no example configuration, so the output must equal the template generated
  // for an empty one.
  EXPECT_EQ(Out(), printExampleTask("cpu", PluginType::kCollector, ""));
  EXPECT_NE(Out().find("  - plugin_name: cpu\n"), std::string::npos);
  EXPECT_NE(Out().find("      - plugin_name: publisher-nuvalto\n"), std::string::npos);

  out_.clear();
  auto example = std::make_shared<TestPublisher>();
  example->on_definition = [](plugin::PublisherDefinition& def) {
    return def.DefineExampleConfig("# the file\nversion: 2\n");
  };
  // One dash in front of an option is accepted as well as two.
  Args({"file", "-print-example-task"});
  EXPECT_EQ(StartPublisherWithContext(pkg::sync::Context(), example, "file", "1"), 0);
  // The example's own final newline is kept and another is added, hence the two at the end.
  EXPECT_EQ(Out(), "---\n# the file\nversion: 2\n\n");

  out_.clear();
  // Sets the outer optional while the inner one stays empty, which means a program built without a
  // module list. Leaving the outer one unset would select BuildModules() instead and print a
  // "built with" part.
  Seams().modules = std::optional<std::vector<BuildModule>>();
  Args({"file", "--version"});
  EXPECT_EQ(StartPublisherWithContext(pkg::sync::Context(), example, "file", "1.0.0"), 0);
  EXPECT_EQ(Out(), "file version 1.0.0\n");
  EXPECT_FALSE(sink_->Contains("Running stats server on address"));
}

TEST(PrintTest, VersionAndTemplates) {
  // "example.com/zelk-plugin-lib/v2" is cut to "plugin-lib" at the next slash, "x/zelk-nvutils"
  // runs to its end as "nvutils", and "grpc++" is left out because it lacks "zelk-".
  EXPECT_EQ(printVersion("p", "2.0",
                         std::vector<BuildModule>{{"example.com/zelk-plugin-lib/v2", "4.14.10"},
                                                  {"grpc++", "1.51"},
                                                  {"x/zelk-nvutils", "4.14.10"}}),
            "p version 2.0\n\tbuilt with:\n\tplugin-lib (4.14.10)\n\tnvutils (4.14.10)\n");
  EXPECT_EQ(printVersion("p", "2.0", std::nullopt), "p version 2.0\n");
  EXPECT_EQ(printExampleTask("p", PluginType::kProcessor, ""),
            "Error: can't print task information (invalid plugin type)---\n\n");
  EXPECT_EQ(printExampleTask("pub", PluginType::kPublisher, ""),
            "---\n\n# THIS IS AN AUTOMATICALLY GENERATED TASK TEMPLATE EXAMPLE\n\nversion: 2\n"
            "schedule:\n  type: cron\n  interval: \"0 * * * * *\"\nplugins:\n"
            "  - plugin_name: collector-name\n    # plugin_binary:\n\n    # config:\n\n"
            "    # metrics:\n\n    publish:\n      - plugin_name: pub\n\n");
  // The test program itself has to be built with a module list that includes the plugin library,
  // otherwise this part fails.
  auto modules = BuildModules();
  ASSERT_TRUE(modules);
  EXPECT_NE(printVersion("p", "1", modules).find("\tplugin-lib ("), std::string::npos);
}

TEST_F(RunnerTest, StartUpFailuresReturnOneWithOneErrorEntry) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
    std::string error;
  };
  // The cases fail at three successive stages: parsing the command line, reading the environment
  // and checking the resulting options. Each stage has its own message. The unknown option is
  // reported with one dash although it was given with two.
  const std::vector<Case> cases = {
      {{"c", "--nope"},
       {},
       "Error occurred during plugin startup while parsing commandline options",
       "can't parse command line options: flag provided but not defined: -nope"},
      {{"c"},
       {"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=-1"},
       "Error occurred during plugin startup while parsing env",
       R"(failed to parse COLLECT_CHUNK_SIZE: parsing "-1": invalid syntax)"},
      {{"c", "--plugin-ip", "localhost"},
       {},
       "Invalid plugin options",
       "GRPC IP contains invalid address"},
  };
  for (const Case& c : cases) {
    // Entries of the previous case must not count towards the single entry expected below.
    sink_->Clear();
    Args(c.args);
    Seams().environment = [env = c.env] { return env; };
    EXPECT_EQ(StartCollector(std::make_shared<TestCollector>(), "c", "1"), 1);
    auto entries = sink_->WithMessage(c.message);
    ASSERT_EQ(entries.size(), 1u) << c.message;
    EXPECT_EQ(entries[0].level, pkg::log::Level::kError);
    EXPECT_EQ(pkg::value::Sprint(entries[0].fields.at("error")), c.error);
    EXPECT_EQ(entries[0].fields.at("module").AsString(), "plugin-runner");
    EXPECT_EQ(entries[0].fields.at("service").AsString(), "collector");
  }
  // None of the failed starts may have written a handshake line or anything else to standard
  // output.
  EXPECT_EQ(Out(), "");

  sink_->Clear();
  // A publisher has no debug mode, so asking for it fails the start with a message different from
  // those in the table.
  Args({"p", "--debug-mode"});
  Seams().environment = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(
      StartPublisherWithContext(pkg::sync::Context(), std::make_shared<TestPublisher>(), "p", "1"),
      1);
  auto entries = sink_->WithMessage("Error occured during plugin startup");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fields.at("service").AsString(), "publisher");
}

// What the daemon reads from a plugin's standard error names each entry's level; a person at a
// terminal gets the plain layout.
TEST_F(RunnerTest, LogLayoutFollowsWhatStandardErrorIs) {
  using testing::plugins::StandardErrorOn;
  pkg::log::Record ping;
  ping.level = pkg::log::Level::kDebug;
  ping.message = "GRPC Ping() received";
  ping.fields = {{"layer", "lib"}, {"module", "plugin-rpc"}, {"service", "Control"}};
  for (StandardErrorOn::Kind kind : {StandardErrorOn::kPipe, StandardErrorOn::kTerminal}) {
    // Whatever was there before the start.
    auto before = std::make_shared<pkg::log::PlainLayout>();
    // A fresh object is installed so that the pointer comparison below can tell whether the start
    // put in a layout of its own.
    pkg::log::Default()->SetLayout(before);
    {
      StandardErrorOn on(kind);
      ASSERT_TRUE(on.ok());
      // Even a start that merely prints its version has to choose the layout, so no longer run is
      // needed.
      Args({"c", "--version"});
      EXPECT_EQ(StartCollector(std::make_shared<TestCollector>(), "c", "1"), 0);
    }
    auto layout = pkg::log::Default()->layout();
    ASSERT_NE(layout, before);
    const std::string line = layout->Format(ping);
    if (kind == StandardErrorOn::kPipe) {
      // The time differs from run to run, so the line is checked at its beginning and from the
      // closing quote of the time onwards.
      EXPECT_TRUE(line.starts_with("time=\"")) << line;
      EXPECT_NE(line.find("\" level=debug msg=\"GRPC Ping() received\" layer=lib "
                          "module=plugin-rpc service=Control\n"),
                std::string::npos)
          << line;
    } else {
      EXPECT_EQ(line, pkg::log::PlainLayout().Format(ping));
    }
  }
  // The default logger is shared by the process, so later tests get the plain layout back.
  pkg::log::Default()->SetLayout(std::make_shared<pkg::log::PlainLayout>());
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::runner
