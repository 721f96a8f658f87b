/*
 * Checks the ntpq input at three depths: parsing a canned table through a replaced command,
 * running child processes directly, and querying a live daemon. The canned table needs no ntpq
 * installed, because SetCommand swaps the runner for a lambda. Where a gather is made to fail
 * here, Gather still returns success and the failure arrives in the Recorder instead. The live
 * test changes the process-wide PATH around its gathers and puts it back before it checks their
 * results.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/ntpq/ntpq.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgepeers/peers.h"
#include "testing/bridgepeers/recorder.h"

namespace zelk::plugins::bridge::inputs::ntpq {
namespace {

using namespace std::chrono_literals;
using testing::bridgepeers::Recorder;

// The rows differ in form: a time with a minute suffix, a plus sign before both the tally and the
// offset, and a blank tally with a dash under "when".
const char* kTable =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n"
    "==============================================================================\n"
    "*ntp1.example.org .GPS.            1 u   5m 1024  377   12.345   -0.123   0.456\n"
    "+10.0.0.7        192.168.1.1      2 u   45   64  376    1.500   +2.250   0.010\n"
    " 127.0.0.2       .INIT.          16 u    -   64    0    0.000   +0.000   0.000\n";

// Recorded tables through the command seam: tally characters as tags, spans in seconds, the
// reach register read as the octal it is, and -n exactly when names are not to be looked up.
TEST(NtpqTest, RecordedTables) {
  // Overwritten at each call of the command, so it holds the arguments of the latest gather.
  std::vector<std::string> seen;
  Ntpq input;
  input.SetCommand([&](const std::vector<std::string>& argv) -> Result<std::string> {
    seen = argv;
    return std::string(kTable);
  });
  Recorder acc;
  ASSERT_TRUE(input.Gather(acc));
  EXPECT_EQ(seen, (std::vector<std::string>{"ntpq", "-p"}));
  const auto ms = acc.Metrics();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].name, "ntpq");
  EXPECT_EQ(ms[0].tags, (Tags{{"remote", "ntp1.example.org"},
                              {"refid", ".GPS."},
                              {"state_prefix", "*"},
                              {"type", "u"}}));
  // The cell reads 5m, and 5 * 60 = 300 seconds; the plain 45 of the second row stays 45.
  EXPECT_EQ(ms[0].fields.at("when").AsInt(), 300);
  EXPECT_EQ(ms[0].fields.at("poll").AsInt(), 1024);
  // 377 in octal is 3 * 64 + 7 * 8 + 7 = 255.
  EXPECT_EQ(ms[0].fields.at("reach").AsInt(), 255);
  EXPECT_EQ(ms[0].fields.at("stratum").AsInt(), 1);
  EXPECT_DOUBLE_EQ(ms[0].fields.at("delay").AsFloat(), 12.345);
  EXPECT_DOUBLE_EQ(ms[0].fields.at("offset").AsFloat(), -0.123);
  EXPECT_DOUBLE_EQ(ms[0].fields.at("jitter").AsFloat(), 0.456);
  EXPECT_EQ(ms[1].tags.at("state_prefix"), "+");
  EXPECT_EQ(ms[1].fields.at("when").AsInt(), 45);
  EXPECT_DOUBLE_EQ(ms[1].fields.at("offset").AsFloat(), 2.25);
  // A blank tally gives no tag at all, not a tag holding a space.
  EXPECT_FALSE(ms[2].tags.contains("state_prefix"));
  EXPECT_EQ(ms[2].tags.at("remote"), "127.0.0.2");
  // The dash leaves the field out, so an unknown time cannot be taken for zero seconds; a reach of
  // 0 is a real value and stays.
  EXPECT_FALSE(ms[2].fields.contains("when"));
  EXPECT_EQ(ms[2].fields.at("reach").AsInt(), 0);

  // Decoded into the input that has already gathered: the next gather has to build its arguments
  // from the changed setting.
  ASSERT_TRUE(toml::Unmarshal("dns_lookup = false", input.Settings()));
  ASSERT_TRUE(input.Gather(acc));
  EXPECT_EQ(seen, (std::vector<std::string>{"ntpq", "-p", "-n"}));

  input.SetCommand([](const std::vector<std::string>&) -> Result<std::string> {
    return Fail("ntpq: exit status 1");
  });
  Recorder failed;
  EXPECT_TRUE(input.Gather(failed));
  EXPECT_EQ(failed.Errors(), std::vector<std::string>{"ntpq: exit status 1"});
  EXPECT_TRUE(failed.Metrics().empty());
}

// The runner: no shell, a missing program, a non-zero exit and the time limit.
TEST(NtpqTest, Runner) {
  // A shell would end the command at the semicolon and substitute $(x); here both arrive at echo
  // as plain arguments.
  auto echo = ntpq::Run({"echo", "a;", "$(x)"}, 10s);
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(*echo, "a; $(x)\n");
  auto missing = ntpq::Run({"zelk-no-such-program"}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("zelk-no-such-program"), std::string::npos);
  auto failed = ntpq::Run({"false"}, 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "false: exit status 1");
  // 20 s leaves room for a slow machine but is shorter than the 30 s sleep, so a runner that
  // waited for the child to end by itself would fail the check.
  const auto start = std::chrono::steady_clock::now();
  auto slow = ntpq::Run({"sleep", "30"}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Text().find("did not finish"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A real ntpd on loopback with one server: its line, found through PATH; without
// the program on PATH the gather reports an error.
TEST(NtpqTest, AgainstARealServer) {
  if (auto why = testing::bridgepeers::Ntpd::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto server = testing::bridgepeers::Ntpd::Start();
  if (!server && server.error().Text().starts_with(testing::bridgepeers::kNtpdSilent)) {
    GTEST_SKIP() << server.error().Text();
  }
  ASSERT_TRUE(server) << server.error().Text();
  // Copied into a string, because a later setenv may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (testing::bridgepeers::Ntpd::BinDir() + ":" + old_path).c_str(), 1);
  Ntpq input;
  ASSERT_TRUE(toml::Unmarshal("dns_lookup = false", input.Settings()));
  Recorder acc;
  // Held in r until PATH is restored: a failed ASSERT leaves the test at once and would leave the
  // changed PATH to later tests.
  auto r = input.Gather(acc);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(r) << r.error().Text();
  auto m = acc.Find("ntpq");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tags.at("remote"), "127.0.0.1");
  EXPECT_TRUE(m->fields.contains("reach"));
  EXPECT_TRUE(m->fields.contains("poll"));

  ::setenv("PATH", "/nonexistent", 1);
  Recorder gone;
  EXPECT_TRUE(input.Gather(gone));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(gone.Errors().size(), 1u);
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::ntpq
