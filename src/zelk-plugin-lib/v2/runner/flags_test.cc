/*
 * Checks option handling from raw arguments to the validated record, mostly through Chain, which
 * runs the three steps in the order a plugin program does. Expected values are thus those after
 * validation, where zero and empty fields have been filled. Accepted input, the precedence of the
 * environment, refusals and the usage text each have a test. Errors are compared as whole strings,
 * so a change of wording in the option code or in the flag parser's messages shows up here.
 */
#include "zelk-plugin-lib/v2/runner/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::plugin_lib::v2::runner {
namespace {

using internal::PluginType;
using namespace std::chrono_literals;

// Runs the whole chain a plugin program runs: command line, environment, validation.
Result<Options> Chain(PluginType type, std::vector<std::string> args,
                      std::vector<std::string> env = {}, std::string* usage = nullptr) {
  // The parser's output goes to the caller's string, or is dropped when none is given, which keeps
  // the usage off standard error during the tests.
  auto o = ParseCmdLineOptions("plugin", type, std::move(args), [&](std::string_view s) {
    if (usage != nullptr) *usage += s;
  });
  if (!o) return o;
  // The error is rewrapped because this step returns Result<void> while Chain returns
  // Result<Options>. Stopping at the first failure means that a later step never hides an earlier
  // error.
  if (auto r = ParseEnvOptions(env, &*o); !r) return Unexpected(r.error());
  if (auto r = ValidateOptions(*o); !r) return Unexpected(r.error());
  return o;
}

TEST(PluginFlagsTest, TheDaemonsArgumentsParseOnEveryPluginType) {
  for (PluginType type :
       {PluginType::kCollector, PluginType::kPublisher, PluginType::kStreamingCollector}) {
    // Uses only flags that every type registers; a collector-only one would fail the publisher's
    // round.
    auto o = Chain(type, {"--plugin-api-v2", "--grpc-ping-timeout", "6s", "--grpc-ping-max-missed",
                          "3", "--log-level", "info"});
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->PluginIP, "127.0.0.1");
    EXPECT_EQ(o->GRPCPingTimeout, 6s);
    EXPECT_EQ(o->GRPCPingMaxMissed, 3u);
    EXPECT_EQ(o->LogLevel, pkg::log::Level::kInfo);
    EXPECT_TRUE(o->UseAPIv2);
    // A publisher starts with 0 here and reaches 100 only through the fills in ValidateOptions;
    // the debug values below get there the same way.
    EXPECT_EQ(o->CollectChunkSize, 100u);
    EXPECT_EQ(o->DebugCollectCounts, 1);
    EXPECT_EQ(o->DebugCollectInterval, 5s);
    EXPECT_EQ(o->PluginConfig, "{}");
  }
  // Sets every collector option at once, mixing "=value" with separate values. The leading "x.py"
  // must be dropped, or it would be left over as a positional argument and fail the parse. The
  // switches for TLS, profiling, statistics and debug mode are needed too, since validation
  // refuses the dependent options without them.
  auto all = Chain(PluginType::kCollector, {"x.py",
                                            "-plugin-ip=::1",
                                            "-grpc-port",
                                            "0x1f90",
                                            "-tls",
                                            "-cert-path",
                                            "c",
                                            "-key-path=k",
                                            "-root-cert-paths",
                                            "/a:/b",
                                            "-enable-profiling",
                                            "-pprof-port=6060",
                                            "-enable-stats",
                                            "-enable-stats-server",
                                            "-stats-port",
                                            "0o17",
                                            "-debug-mode",
                                            "-debug-collect-counts=-1",
                                            "-debug-collect-interval=1m30s",
                                            "-plugin-config",
                                            R"({"a":1})",
                                            "-plugin-filter",
                                            "/a/b;/a/c",
                                            "-collect-chunk-size",
                                            "0",
                                            "-stream-buffer-metrics",
                                            "64",
                                            "-stream-buffer-bytes",
                                            "0",
                                            "-version",
                                            "-print-example-task",
                                            "-log-level=TRACE",
                                            "-plugin-api-v2=false"});
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->PluginIP, "::1");
  // 0x1f90 is 4096 + 15 * 256 + 9 * 16 = 8080, which shows that the base prefix is honoured.
  EXPECT_EQ(all->GRPCPort, 8080);
  EXPECT_TRUE(all->EnableTLS);
  EXPECT_EQ(all->TLSServerCertPath, "c");
  EXPECT_EQ(all->TLSServerKeyPath, "k");
  EXPECT_EQ(all->TLSClientCAPath, "/a:/b");
  EXPECT_EQ(all->PProfPort, 6060);
  // 0o17 is octal: 8 + 7 = 15.
  EXPECT_EQ(all->StatsPort, 15);
  EXPECT_EQ(all->DebugCollectCounts, -1);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(all->DebugCollectInterval, 90s);
  EXPECT_EQ(all->PluginConfig, R"({"a":1})");
  // The filter comes through whole, with its ";" still inside.
  EXPECT_EQ(all->PluginFilter, "/a/b;/a/c");
  EXPECT_EQ(all->CollectChunkSize, 100u);  // 0 on the command line ends as the default
  EXPECT_EQ(all->StreamBufferMetrics, 64u);
  // 4 << 20 is 4194304 bytes; the 0 on the command line was replaced during validation.
  EXPECT_EQ(all->StreamBufferBytes, 4u << 20);
  EXPECT_TRUE(all->PrintVersion);
  EXPECT_TRUE(all->PrintExampleTask);
  // The level was given in capitals, so this also covers matching without regard to case.
  EXPECT_EQ(all->LogLevel, pkg::log::Level::kTrace);
  // This switch is on by default, so only an explicit "=false" can turn it off.
  EXPECT_FALSE(all->UseAPIv2);
}

TEST(PluginFlagsTest, ChunkSizeFromTheEnvironmentWinsOnEveryType) {
  // The environment's 250 must beat the 7 from the command line. PATH is skipped for lacking the
  // prefix, and the prefixed X for being an unknown name; neither is an error.
  auto c = Chain(PluginType::kCollector, {"--collect-chunk-size", "7"},
                 {"PATH=/bin", "ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=250", "ZELK_PLUGIN_OPT_X=y"});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->CollectChunkSize, 250u);
  // A publisher has no flag for the chunk size, yet the environment can still set it.
  auto p = Chain(PluginType::kPublisher, {}, {"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=20"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->CollectChunkSize, 20u);
  // 0 parses and is stored, then validation replaces it with 100.
  auto zero = Chain(PluginType::kPublisher, {}, {"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=0"});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->CollectChunkSize, 100u);

  // The null check comes before the entries are read, so even an empty environment fails.
  EXPECT_EQ(ParseEnvOptions({}, nullptr).error().Text(), "empty options");
  Options o;
  // 5 is neither zero nor the default, so the check at the end can tell that both failed calls
  // left the field alone.
  o.CollectChunkSize = 5;
  EXPECT_EQ(ParseEnvOptions({"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=abc"}, &o).error().Text(),
            R"(failed to parse COLLECT_CHUNK_SIZE: parsing "abc": invalid syntax)");
  // The text is all digits but exceeds 18446744073709551615, the largest uint64_t, so it must be
  // reported as out of range and not as bad syntax.
  EXPECT_EQ(
      ParseEnvOptions({"ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE=99999999999999999999"}, &o)
          .error()
          .Text(),
      R"(failed to parse COLLECT_CHUNK_SIZE: parsing "99999999999999999999": value out of range)");
  EXPECT_EQ(o.CollectChunkSize, 5u);
}

TEST(PluginFlagsTest, Refusals) {
  struct Case {
    PluginType type;
    std::vector<std::string> args;
    std::string error;
  };
  // The cases cover all three kinds of refusal: errors from the flag parser, leftover arguments
  // and failed validation. The statistics cases pin the order of the checks: a port without the
  // server is reported before a server without statistics.
  const std::vector<Case> cases = {
      {PluginType::kPublisher,
       {"--collect-chunk-size", "10"},
       "can't parse command line options: flag provided but not defined: -collect-chunk-size"},
      {PluginType::kPublisher,
       {"--stream-buffer-metrics", "10"},
       "can't parse command line options: flag provided but not defined: -stream-buffer-metrics"},
      {PluginType::kPublisher,
       {"--debug-mode"},
       "can't parse command line options: flag provided but not defined: -debug-mode"},
      {PluginType::kCollector,
       {"-log-level", "7"},
       R"(can't parse command line options: invalid value "7" for flag -log-level: )"
       R"(not a valid log Level: "7")"},
      {PluginType::kCollector,
       {"-grpc-port", "x"},
       R"(can't parse command line options: invalid value "x" for flag -grpc-port: parse error)"},
      {PluginType::kCollector, {"-h"}, "can't parse command line options: flag: help requested"},
      {PluginType::kCollector, {"task", "-x"}, "unexpected option(s) provided: [task -x] 2"},
      {PluginType::kCollector, {"-plugin-ip", "localhost"}, "GRPC IP contains invalid address"},
      {PluginType::kCollector,
       {"-tls", "-cert-path", "c"},
       "certificate and key path have to be provided when TLS is enabled"},
      {PluginType::kCollector,
       {"-pprof-port", "6060"},
       "-enable-profiling should be set when -pprof-port is provided"},
      {PluginType::kCollector,
       {"-stats-port", "8080", "-enable-stats-server"},
       "-enable-stats should be set when -enable-stats-server=1"},
      {PluginType::kCollector,
       {"-enable-stats-server"},
       "-enable-stats should be set when -enable-stats-server=1"},
      {PluginType::kCollector,
       {"-stats-port", "8080", "-enable-stats"},
       "-enable-stats-server should be set when -stats-port is provided"},
      {PluginType::kCollector,
       {"-plugin-config", R"({"a":1})"},
       "-debug-mode flag should be set when configuring debug options"},
      {PluginType::kCollector,
       {"-debug-collect-counts", "-1"},
       "-debug-mode flag should be set when configuring debug options"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so the usage of an earlier failure can't satisfy a later one. The
    // comparison below works both ways: refusals that don't come from the parser must leave out
    // the usage.
    std::string usage;
    auto o = Chain(c.type, c.args, {}, &usage);
    ASSERT_FALSE(o) << c.error;
    EXPECT_EQ(o.error().Text(), c.error);
    // The parser's own failures come with the usage.
    EXPECT_EQ(usage.find("Usage of plugin:\n") != std::string::npos,
              c.error.starts_with("can't parse"))
        << c.error << "\n"
        << usage;
  }
  // "{}" equals the default configuration, so it needs no debug mode; "5" covers a level given by
  // number.
  auto ok = Chain(PluginType::kCollector, {"-plugin-config", "{}", "-log-level", "5"});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->LogLevel, pkg::log::Level::kDebug);
  // TLS needs the certificate and the key, but the CA path may stay empty.
  auto no_ca = Chain(PluginType::kCollector, {"-tls", "-cert-path", "c", "-key-path", "k"});
  EXPECT_TRUE(no_ca) << no_ca.error().Text();
}

TEST(PluginFlagsTest, UsageNamesEveryOptionWithItsHelpText) {
  std::string usage;
  auto o = ParseCmdLineOptions("zelk-plugin", PluginType::kCollector, {"--help"},
                               [&](std::string_view s) { usage += s; });
  // A help request counts as a failed parse, so the usage arrives together with an error.
  ASSERT_FALSE(o);
  // Each entry joins an option's line to its help line, which proves that the text stands under
  // the right option. Entries are searched one by one, so their order in the usage is not tested.
  // Empty defaults show no "(default ...)" part.
  for (const char* line : {
           "Usage of zelk-plugin:\n",
           "  -log-level value\n    \tMinimal level of logged messages [panic, fatal, error, "
           "warning, info, debug, trace] (default warning)\n",
           "  -root-cert-paths string\n    \tPath to CA root path certificate(s). Might also be "
           "provided as files or/and dirs separated with ':'.\n",
           "  -plugin-filter string\n    \tDefault filtering definition (separated by ;)\n",
           "  -grpc-ping-timeout duration\n    \tDeadline for receiving single ping messages "
           "(default 6s)\n",
           "  -plugin-ip string\n    \tIP Address on which GRPC server will be served (default "
           "\"127.0.0.1\")\n",
           "  -collect-chunk-size uint\n    \tCollected metrics chunk size (default 100)\n",
           "  -stream-buffer-metrics uint\n    \tMost metrics a streaming collect holds before the "
           "daemon takes them (default 4096)\n",
           "  -stream-buffer-bytes uint\n    \tMost bytes of metrics a streaming collect holds "
           "before the daemon takes them (default 4194304)\n",
           "  -version\n    \tPrint version of plugin\n",
       }) {
    EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;
  }
  // The publisher's usage must not offer options that its parser would refuse.
  std::string publisher;
  ASSERT_FALSE(ParseCmdLineOptions("p", PluginType::kPublisher, {"-help"},
                                   [&](std::string_view s) { publisher += s; }));
  EXPECT_EQ(publisher.find("collect-chunk-size"), std::string::npos);
  EXPECT_EQ(publisher.find("debug-mode"), std::string::npos);
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::runner
