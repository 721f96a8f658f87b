#include "pkg/flags/flags.h"

#include <chrono>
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
