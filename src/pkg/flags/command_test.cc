/*
 * Runs a small application with two command groups through App::Main and checks the exit status,
 * the text written and the values its action read. The fixture's Main builds a new App on each
 * call, with string streams for output and errors and one recording action shared by the three
 * leaf commands, so runs share only the process environment. The action fills a list in a fixed
 * order, and the tests read that list by index.
 */
#include "pkg/flags/command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

namespace zelk::pkg::flags {
namespace {

struct Outcome {
  int status = 0;
  std::string out;
  std::string err;
  int before_calls = 0;
  // By index: 0 full command name, 1 url, 2 config, 3 secret, 4 manifest, 5 set or unset, 6
  // nostart or start, then each argument as "arg:<text>". It stays empty when no action ran.
  std::vector<std::string> seen;  // what the action recorded
};

class CommandTest : public ::testing::Test {
 protected:
  // setenv changes the whole process, so a variable left behind would alter the defaults that
  // later tests expect. This also runs after a failed ASSERT, which would skip a clean-up at the
  // end of the test body.
  void TearDown() override {
    for (const char* v : {"TOOL_URL", "TOOL_CFG", "TOOL_CFG2", "TOOL_SECRET"}) ::unsetenv(v);
  }

  Outcome Main(const std::vector<std::string>& args) {
    Outcome run;
    std::ostringstream out, err;
    App app;
    app.name = "tool";
    app.usage = "Does things";
    app.version = "1.2.3";
    app.options = {
        {.name = "url",
         .aliases = {"u"},
         .default_value = "http://x",
         .usage = "Sets the URL",
         .env = {"TOOL_URL"}},
        {.name = "config", .aliases = {"c"}, .usage = "Config", .env = {"TOOL_CFG", "TOOL_CFG2"}},
        {.name = "secret",
         .aliases = {"p"},
         .kind = FlagSpec::Kind::kSwitch,
         .usage = "Ask",
         .env = {"TOOL_SECRET"}},
        {.name = "timeout",
         .aliases = {"t"},
         .kind = FlagSpec::Kind::kDuration,
         .default_value = "10s",
         .usage = "Timeout"}};
    // Each copy of this lambda refers to the same `run`, so whichever command is chosen writes
    // there. The reference holds because app.Main is called before `run` is returned.
    auto record = [&run](Context& ctx) -> Result<void> {
      // The global options live at the top level, manifest and no-start at the command's own, so
      // they are read through different contexts.
      Context& root = ctx.Root();
      run.seen = {ctx.FullName(),
                  root.Text("url"),
                  root.Text("config"),
                  root.Switch("secret") ? "on" : "off",
                  ctx.Text("manifest"),
                  ctx.IsSet("manifest") ? "set" : "unset",
                  ctx.Switch("no-start") ? "nostart" : "start"};
      for (const auto& a : ctx.Args()) run.seen.push_back("arg:" + a);
      // The first argument selects how the action fails; the values have already been recorded by
      // then.
      if (ctx.Arg(0) == "bad") return Unexpected(UsageError(ctx, "Incorrect usage"));
      if (ctx.Arg(0) == "fail") return Fail("plain failure");
      return {};
    };
    Command task{.name = "task",
                 .subcommands = {
                     {.name = "create",
                      .usage = "create it\n\tsecond line",
                      .description = "Creates a task",
                      .options = {{.name = "manifest", .aliases = {"m", "pm"}, .usage = "File"},
                                  {.name = "no-start",
                                   .kind = FlagSpec::Kind::kSwitch,
                                   .usage = "Do not start"}},
                      .action = record},
                     {.name = "list", .usage = "list", .action = record},
                 }};
    Command metric{.name = "metric",
                   .subcommands = {{.name = "list", .usage = "list", .action = record}}};
    app.commands = {task, metric};
    // Help lists commands in the order given, here task before metric, so the help test can see
    // that ByCommand moved metric to the front.
    std::sort(app.commands.begin(), app.commands.end(), ByCommand);
    app.before = [&run](Context&) -> Result<void> {
      ++run.before_calls;
      return {};
    };
    app.print_version = [](std::ostream& o) { o << "tool version: 1.2.3\n"; };
    app.out = &out;
    app.err = &err;
    run.status = app.Main(args);
    run.out = out.str();
    run.err = err.str();
    return run;
  }
};

TEST_F(CommandTest, NestedCommandsAliasesAndOptionsAfterArguments) {
  // The top level reads -u before the first command name, and create reads the rest. Its options
  // may stand between a1 and a2, and after "--" even "-x" is an argument.
  Outcome r = Main(
      {"-u", "http://y", "task", "create", "a1", "--pm", "f.json", "a2", "--no-start", "--", "-x"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.before_calls, 1);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"tool task create", "http://y", "", "off", "f.json",
                                              "set", "nostart", "arg:a1", "arg:a2", "arg:-x"}));
  r = Main({"task", "create"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.seen[4], "");
  EXPECT_EQ(r.seen[5], "unset");
}

TEST_F(CommandTest, EnvironmentBetweenCommandLineAndDefault) {
  Outcome r = Main({"metric", "list"});
  EXPECT_EQ(r.seen[1], "http://x");
  ::setenv("TOOL_URL", "http://env", 1);
  ::setenv("TOOL_CFG2", "second", 1);
  ::setenv("TOOL_SECRET", "1", 1);
  r = Main({"metric", "list"});
  EXPECT_EQ(r.seen[1], "http://env");
  EXPECT_EQ(r.seen[2], "second");
  EXPECT_EQ(r.seen[3], "on");
  ::setenv("TOOL_CFG", "first", 1);
  ::setenv("TOOL_SECRET", "", 1);
  // TOOL_CFG now comes before TOOL_CFG2, the option on the line beats TOOL_URL, and the empty
  // TOOL_SECRET turns the switch off again.
  r = Main({"--url=http://line", "metric", "list"});
  EXPECT_EQ(r.seen[1], "http://line");
  EXPECT_EQ(r.seen[2], "first");
  EXPECT_EQ(r.seen[3], "off");

  ::setenv("TOOL_SECRET", "hunter2", 1);
  r = Main({"metric", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "invalid value for environment variable TOOL_SECRET: not a truth value\n");
  EXPECT_EQ(r.before_calls, 0);
}

TEST_F(CommandTest, HelpAtEveryLevelWithoutTheBeforeHook) {
  // The empty line and the lone "task" choose no command with an action, so they too give help and
  // status 0.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {}, {"task"}, {"task", "-h"}, {"task", "create", "--help"}, {"-v"}}) {
    Outcome r = Main(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.before_calls, 0);
  }
  Outcome top = Main({"--help"});
  // The line break and two spaces match the start of a list row rather than the same word inside a
  // sentence; comparing the positions then checks the order of the rows.
  const size_t metric = top.out.find("\n  metric");
  const size_t task = top.out.find("\n  task");
  const size_t help = top.out.find("\n  help, h");
  ASSERT_NE(metric, std::string::npos) << top.out;
  EXPECT_LT(metric, task);
  EXPECT_LT(task, help);
  EXPECT_NE(top.out.find("--url value, -u value"), std::string::npos);
  EXPECT_NE(top.out.find("[$TOOL_CFG, $TOOL_CFG2]"), std::string::npos);
  EXPECT_NE(top.out.find("(default: 10s)"), std::string::npos);

  Outcome create = Main({"task", "create", "-h"});
  EXPECT_NE(create.out.find("tool task create - Creates a task"), std::string::npos);
  EXPECT_NE(create.out.find("create it\n\tsecond line"), std::string::npos);
  EXPECT_NE(create.out.find("--manifest value, -m value, --pm value"), std::string::npos);
  EXPECT_EQ(Main({"-v"}).out, "tool version: 1.2.3\n");

  // The help command is a command: the before-hook runs first.
  Outcome cmd = Main({"help", "task"});
  EXPECT_EQ(cmd.status, 0);
  EXPECT_EQ(cmd.before_calls, 1);
  EXPECT_NE(cmd.out.find("Usage: tool task <command>"), std::string::npos) << cmd.out;
}

TEST_F(CommandTest, Failures) {
  Outcome unknown = Main({"nosuch"});
  EXPECT_EQ(unknown.status, 3);
  EXPECT_EQ(unknown.err, "No help topic for 'nosuch'\n");
  EXPECT_EQ(Main({"task", "nosuch"}).status, 3);
  EXPECT_EQ(Main({"help", "nosuch"}).err, "No help topic for 'nosuch'\n");

  Outcome bad_top = Main({"--nosuch"});
  EXPECT_EQ(bad_top.status, 1);
  EXPECT_TRUE(bad_top.out.starts_with("Incorrect Usage. flag provided but not defined: -nosuch"));
  EXPECT_TRUE(bad_top.out.ends_with("flag provided but not defined: -nosuch\n"));
  // Options may follow arguments, so "-x" after "a" is still read as an option, unlike the one
  // behind "--" in the first test.
  Outcome bad_cmd = Main({"task", "list", "a", "-x"});
  EXPECT_EQ(bad_cmd.status, 1);
  EXPECT_TRUE(bad_cmd.out.starts_with("Incorrect Usage: flag provided but not defined: -x"));
  EXPECT_EQ(bad_cmd.before_calls, 0);

  Outcome usage = Main({"task", "create", "bad"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_TRUE(
      usage.out.starts_with("Error: Incorrect usage \nUsage: create it\n\tsecond line\n"
                            "tool task create - Creates a task"))
      << usage.out;
  Outcome plain = Main({"task", "create", "fail"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "plain failure\n");
}

}  // namespace
}  // namespace zelk::pkg::flags
