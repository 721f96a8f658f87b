#include "pkg/flags/flags.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::pkg::flags {
namespace {

using Kind = FlagSpec::Kind;
using namespace std::chrono_literals;

std::vector<FlagSpec> Specs() {
  return {
      {"ip", Kind::kText, "127.0.0.1", "Address"},
      {"port", Kind::kInt, "0", "Port", true},
      {"chunk", Kind::kUint, "100", "Chunk size", true},
      {"timeout", Kind::kDuration, "6s", "Deadline"},
      {"tls", Kind::kSwitch, "false", "Enable TLS"},
      {"level", Kind::kText, "warning", "Level\nsecond line", false,
       [](std::string_view v) -> Result<void> {
         if (v == "bad") return zelk::Fail("not a level");
         return {};
       }},
  };
}

TEST(FlagSetTest, SyntaxKindsAndStopAtFirstPositional) {
  FlagSet f(Specs());
  ASSERT_TRUE(f.Parse({"-ip", "10.0.0.1", "--port=0x1F", "-chunk", "0b101", "--timeout=1m30.5s",
                       "-tls", "--level", "-info", "rest", "-port", "9"}));
  EXPECT_EQ(f.Text("ip"), "10.0.0.1");
  EXPECT_EQ(f.Int("port"), 31);
  EXPECT_EQ(f.Uint("chunk"), 5u);
  EXPECT_EQ(f.Duration("timeout"), 90500ms);
  EXPECT_TRUE(f.Switch("tls"));
  EXPECT_EQ(f.Text("level"), "-info");  // a value may start with a dash
  EXPECT_EQ(f.Positional(), (std::vector<std::string>{"rest", "-port", "9"}));
  EXPECT_TRUE(f.IsSet("port"));

  FlagSet d(Specs());
  ASSERT_TRUE(d.Parse({"-tls=false", "--", "-x"}));
  EXPECT_FALSE(d.Switch("tls"));
  EXPECT_FALSE(d.IsSet("port"));
  EXPECT_EQ(d.Uint("chunk"), 100u);
  EXPECT_EQ(d.Duration("timeout"), 6s);
  EXPECT_EQ(d.Positional(), (std::vector<std::string>{"-x"}));
}

TEST(FlagSetTest, IntegerForms) {
  struct Case {
    std::string text;
    bool prefixes;
    std::string want;  // value, or the error
  };
  const std::vector<Case> ints = {
      {"42", true, "42"},
      {"-0x10", true, "-16"},
      {"0o17", true, "15"},
      {"017", true, "15"},
      {"017", false, "17"},
      {"1_000", true, "1000"},
      {"0x_1", true, "1"},
      {"_1", true, "parse error"},
      {"1__0", true, "parse error"},
      {"1_", true, "parse error"},
      {"1_0", false, "parse error"},
      {"0x", true, "parse error"},
      {"08", true, "parse error"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"9223372036854775808", true, "value out of range"},
      {"", true, "parse error"},
      {"-", false, "parse error"},
      {"abc", true, "parse error"},
  };
  for (const Case& c : ints) {
    auto v = ParseInt(c.text, c.prefixes);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().Text(), c.want) << c.text;
  }
  EXPECT_EQ(ParseUint("18446744073709551615", true).value(), 18446744073709551615u);
  EXPECT_EQ(ParseUint("18446744073709551616", true).error().Text(), "value out of range");
  EXPECT_EQ(ParseUint("-1", true).error().Text(), "parse error");
  EXPECT_EQ(ParseUint("+1", true).error().Text(), "parse error");
}

TEST(FlagSetTest, ErrorsPrintTheUsageThroughTheOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"-port", "x"}, R"(invalid value "x" for flag -port: parse error)"},
      {{"-chunk=-1"}, R"(invalid value "-1" for flag -chunk: parse error)"},
      {{"-timeout", "6"}, R"(invalid value "6" for flag -timeout: parse error)"},
      {{"-tls=maybe"}, R"(invalid boolean value "maybe" for -tls: parse error)"},
      {{"-level=bad"}, R"(invalid value "bad" for flag -level: not a level)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-version"}, "flag provided but not defined: -version"},
  };
  for (const Case& c : cases) {
    std::string out;
    FlagSet f(Specs(), {.builtin_help = HelpMode::kFail,
                        .builtin_version = false,
                        .name = "prog",
                        .output = [&](std::string_view s) { out += s; }});
    auto r = f.Parse(c.args);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(out, c.error + "\n" + f.Usage());
  }

  std::string out;
  FlagSet f(Specs(), {.builtin_help = HelpMode::kFail,
                      .builtin_version = false,
                      .name = "prog",
                      .output = [&](std::string_view s) { out += s; }});
  auto r = f.Parse({"--help"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "flag: help requested");
  EXPECT_EQ(out, f.Usage());
  EXPECT_EQ(out,
            "Usage of prog:\n"
            "  -chunk uint\n    \tChunk size (default 100)\n"
            "  -ip string\n    \tAddress (default \"127.0.0.1\")\n"
            "  -level value\n    \tLevel\n    \tsecond line (default warning)\n"
            "  -port int\n    \tPort\n"
            "  -timeout duration\n    \tDeadline (default 6s)\n"
            "  -tls\n    \tEnable TLS\n");
}

TEST(FlagSetTest, BuiltinSwitchesOfTheApplicationForm) {
  FlagSet f(Specs());
  ASSERT_TRUE(f.Parse({"-h", "--version=true"}));
  EXPECT_TRUE(f.help());
  EXPECT_TRUE(f.version());
  FlagSet g(Specs());
  EXPECT_EQ(g.Parse({"-v=x"}).error().Text(), R"(invalid boolean value "x" for -v: parse error)");
}

}  // namespace
}  // namespace zelk::pkg::flags

namespace zelk::pkg::flags {
namespace {

using Kind = FlagSpec::Kind;
using Env = std::map<std::string, std::string>;

FlagSetOptions WithEnv(const Env& env, bool interspersed = false) {
  return {.builtin_help = HelpMode::kSwitch,
          .interspersed = interspersed,
          .lookup_env = [env](const std::string& k) -> std::optional<std::string> {
            if (auto it = env.find(k); it != env.end()) return it->second;
            return std::nullopt;
          }};
}

std::vector<FlagSpec> DaemonLike() {
  return {
      {.name = "log-level",
       .default_value = "warning",
       .usage = "Level",
       .aliases = {"l"},
       .env_vars = {"ZELK_LOG_LEVEL"}},
      {.name = "pid-file",
       .usage = "PID file",
       .aliases = {"pidfile", "P"},
       .env_vars = {"ZELK_PID_FILE"}},
      {.name = "config",
       .usage = "Path to a config file",
       .aliases = {"c"},
       .env_vars = {"ZELK_CONFIG_PATH", "ZELKCLI_CONFIG_PATH"}},
      {.name = "log-colors",
       .kind = Kind::kSwitch,
       .default_value = "true",
       .usage = "Colours (default: on)"},
      {.name = "password",
       .kind = Kind::kSwitch,
       .default_value = "false",
       .usage = "Ask for a password",
       .aliases = {"p"},
       .env_vars = {"ZELK_REST_PASSWORD"}},
      {.name = "timeout",
       .kind = Kind::kDuration,
       .default_value = "10s",
       .usage = "Timeout",
       .aliases = {"t"}},
      {.name = "port",
       .kind = Kind::kInt,
       .default_value = "0",
       .usage = "Port",
       .env_vars = {"ZELK_PORT"}},
  };
}

TEST(FlagSetEnvTest, AliasesVariablesAndWhatCountsAsSet) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    Env env;
    std::string flag;
    std::string want_text;
    bool want_set;
    bool want_given;
  };
  const std::vector<Case> cases = {
      {"default", {}, {}, "log-level", "warning", false, false},
      {"short alias", {"-l", "debug"}, {}, "log-level", "debug", true, true},
      {"long name, two dashes", {"--log-level=info"}, {}, "l", "info", true, true},
      {"variable", {}, {{"ZELK_LOG_LEVEL", "error"}}, "log-level", "error", true, false},
      {"given wins over variable",
       {"-l", "info"},
       {{"ZELK_LOG_LEVEL", "error"}},
       "log-level",
       "info",
       true,
       true},
      {"empty variable counts as set", {}, {{"ZELK_PID_FILE", ""}}, "pid-file", "", true, false},
      {"second alias", {"-P", "/run/x.pid"}, {}, "pidfile", "/run/x.pid", true, true},
      {"first existing variable counts",
       {},
       {{"ZELKCLI_CONFIG_PATH", "/b"}},
       "config",
       "/b",
       true,
       false},
      {"earlier variable wins",
       {},
       {{"ZELK_CONFIG_PATH", "/a"}, {"ZELKCLI_CONFIG_PATH", "/b"}},
       "config",
       "/a",
       true,
       false},
      {"switch default on, given off",
       {"--log-colors=false"},
       {},
       "log-colors",
       "false",
       true,
       true},
      {"switch variable", {}, {{"ZELK_REST_PASSWORD", "1"}}, "password", "true", true, false},
      {"empty switch variable is off", {}, {{"ZELK_REST_PASSWORD", ""}}, "p", "false", true, false},
      {"empty typed variable stays empty", {}, {{"ZELK_PORT", ""}}, "port", "", true, false},
  };
  for (const Case& c : cases) {
    FlagSet f(DaemonLike(), WithEnv(c.env));
    ASSERT_TRUE(f.Parse(c.args)) << c.label;
    EXPECT_EQ(f.Text(c.flag), c.want_text) << c.label;
    EXPECT_EQ(f.IsSet(c.flag), c.want_set) << c.label;
    EXPECT_EQ(f.Changed(c.flag), c.want_set) << c.label;
    EXPECT_EQ(f.Given(c.flag), c.want_given) << c.label;
  }
}

TEST(FlagSetEnvTest, BadValuesInVariablesAreRefusedByName) {
  std::string out;
  FlagSetOptions opts = WithEnv({{"ZELK_PORT", "x"}});
  opts.output = [&out](std::string_view s) { out += s; };
  FlagSet f(DaemonLike(), opts);
  auto r = f.Parse({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(invalid value "x" for env var ZELK_PORT: parse error)");
  EXPECT_TRUE(out.starts_with(r.error().Text() + "\n"));

  // A switch's variable may hold a secret set by mistake: its value is not shown.
  FlagSet g(DaemonLike(), WithEnv({{"ZELK_REST_PASSWORD", "s3cret"}}));
  auto s = g.Parse({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "invalid boolean value for env var ZELK_REST_PASSWORD: parse error");
  // A bad value on the command line names the flag as written.
  FlagSet h(DaemonLike(), WithEnv({}));
  EXPECT_EQ(h.Parse({"-t", "5"}).error().Text(), R"(invalid value "5" for flag -t: parse error)");
}

TEST(FlagSetEnvTest, InterspersedOptionsFollowPositionals) {
  FlagSet f(DaemonLike(), WithEnv({}, true));
  ASSERT_TRUE(f.Parse({"load", "x.bin", "-l", "debug", "y", "--", "-t", "z"}));
  EXPECT_EQ(f.Text("log-level"), "debug");
  EXPECT_EQ(f.Positional(), (std::vector<std::string>{"load", "x.bin", "y", "-t", "z"}));
  EXPECT_EQ(f.Text("timeout"), "10s");

  FlagSet g(DaemonLike(), WithEnv({}, false));
  ASSERT_TRUE(g.Parse({"load", "-l", "debug"}));
  EXPECT_EQ(g.Text("log-level"), "warning");
  EXPECT_EQ(g.Positional(), (std::vector<std::string>{"load", "-l", "debug"}));
}

TEST(FlagSetEnvTest, OptionsHelpListsNamesVariablesAndDefaults) {
  FlagSet f(DaemonLike(), WithEnv({}));
  const std::string help = f.OptionsHelp();
  EXPECT_NE(help.find("   --log-level value, -l value                  Level (default: "
                      "\"warning\") [$ZELK_LOG_LEVEL]\n"),
            std::string::npos)
      << help;
  EXPECT_NE(
      help.find("   --pid-file value, --pidfile value, -P value  PID file [$ZELK_PID_FILE]\n"),
      std::string::npos)
      << help;
  EXPECT_NE(help.find("Path to a config file [$ZELK_CONFIG_PATH, $ZELKCLI_CONFIG_PATH]\n"),
            std::string::npos);
  // A usage that names its default keeps it alone; a switch off by default shows none.
  EXPECT_NE(help.find("   --log-colors  "), std::string::npos);
  EXPECT_NE(help.find("Colours (default: on)\n"), std::string::npos);
  EXPECT_NE(help.find("Ask for a password [$ZELK_REST_PASSWORD]\n"), std::string::npos);
  EXPECT_NE(help.find("Timeout (default: 10s)\n"), std::string::npos);
  EXPECT_TRUE(
      help.ends_with("   --help, -h                                   show help\n"
                     "   --version, -v                                print the "
                     "version\n"))
      << help;
}

}  // namespace
}  // namespace zelk::pkg::flags
