/*
 * Runs command lines and environments through the daemon's real flag set and compares the
 * resulting Config, or the error text, with what each table row expects. Apply is the common path:
 * it parses, picks a starting Config, lays the flags over it and returns the first error
 * unchanged. The rows differ in arguments, variables and whether they start from the defaults or
 * from a config standing in for a loaded file, so they pin the order of precedence as well as
 * single values. Address checking, the help text and the processor limit are tested by direct
 * calls.
 */
#include "zelkctld/flags.h"

#include <map>
#include <thread>

#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace zelk::zelkctld {
namespace {

using Env = std::map<std::string, std::string>;

// Parses `args` with `env` as the environment and applies the flags over the defaults (or
// over `start`).
Result<Config> Apply(const std::vector<std::string>& args, const Env& env = {},
                     std::optional<Config> start = std::nullopt) {
  pkg::flags::FlagSetOptions opts = DaemonFlagOptions();
  // The map takes the place of the process environment, so a variable set on the host cannot
  // change a result. A key that is present with an empty value returns an optional holding "", not
  // nullopt; the row on empty variables depends on that difference.
  opts.lookup_env = [env](const std::string& k) -> std::optional<std::string> {
    if (auto it = env.find(k); it != env.end()) return it->second;
    return std::nullopt;
  };
  pkg::flags::FlagSet set(DaemonFlags(), opts);
  // A parse error ends here, before any Config exists. Both this step and the next pass their
  // error on as it is, so the tests can compare the full text without knowing which step raised
  // it.
  if (auto r = set.Parse(args); !r) return Unexpected(r.error());
  // `start` was taken by value, so moving out of it leaves the caller's Config untouched.
  Config cfg = start ? std::move(*start) : getDefaultConfig();
  FlagSetContext ctx(set);
  if (auto r = applyCmdLineFlags(cfg, ctx); !r) return Unexpected(r.error());
  return cfg;
}

// Each row names its arguments, variables and starting Config, and checks just the keys it is
// about. To cover a new flag, add a row; set `from_file` when the point is what happens to a value
// that was already there.
TEST(ApplyFlagsTest, FlagsAndVariablesChangeTheirKeys) {
  // Stands in for a Config read from a file; no file is opened. Its values are chosen so that
  // keeping, clearing and overriding a key give different results.
  Config from_file = getDefaultConfig();
  from_file.PIDFile = "/run/file.pid";
  from_file.LogColors = false;
  // Only the port is set, not Enable. The row expecting Enable to be true with no flags at all
  // therefore shows that it is worked out from the final port.
  from_file.HOLTC.Port = 4000;

  struct Case {
    std::string label;
    std::vector<std::string> args;
    Env env;
    std::function<void(const Config&)> check;
    // Picks the starting Config: false for the defaults, true for the one above. It comes last
    // with a default so that rows starting from the defaults can leave it out.
    bool from_file = false;
  };
  const std::vector<Case> cases = {
      {"nothing given keeps the defaults",
       {},
       {},
       [](const Config& c) {
         // Pins the defaults the other rows lean on. HOLTC being off here is what gives meaning to
         // the rows that find it on after only a port was given.
         EXPECT_EQ(c.LogLevel, pkg::log::Level::kWarning);
         EXPECT_TRUE(c.RestAPI.Enable);
         EXPECT_FALSE(c.HOLTC.Enable);
         EXPECT_EQ(c.Control->PluginLoadTimeout, std::chrono::seconds(30));
       }},
      {"an empty pid-file clears the file's",
       {"--pid-file="},
       {},
       [](const Config& c) { EXPECT_EQ(c.PIDFile, ""); },
       true},
      {"an empty variable counts as set",
       {},
       {{"ZELK_PID_FILE", ""}},
       [](const Config& c) { EXPECT_EQ(c.PIDFile, ""); },
       true},
      {"no pid-file keeps the file's",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.PIDFile, "/run/file.pid"); },
       true},
      {"the file's colours stay off",
       {},
       {},
       [](const Config& c) { EXPECT_FALSE(c.LogColors); },
       true},
      {"log-colors=false",
       {"--log-colors=false"},
       {},
       [](const Config& c) { EXPECT_FALSE(c.LogColors); }},
      {"a given value wins over the variable",
       {"-l", "debug"},
       {{"ZELK_LOG_LEVEL", "error"}},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, pkg::log::Level::kDebug); }},
      {"level by variable",
       {},
       {{"ZELK_LOG_LEVEL", "warning"}},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, pkg::log::Level::kWarning); }},
      // The numbers of the usage text: 1 debug to 5 fatal.
      {"level 1 is debug",
       {"--log-level", "1"},
       {},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, pkg::log::Level::kDebug); }},
      {"level 3 is warning",
       {"-l", "3"},
       {},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, pkg::log::Level::kWarning); }},
      {"level 5 by variable is fatal",
       {},
       {{"ZELK_LOG_LEVEL", "5"}},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, pkg::log::Level::kFatal); }},
      {"an empty log path",
       {"--log-path", ""},
       {},
       [](const Config& c) { EXPECT_EQ(c.LogPath, std::optional<std::string>("")); }},
      {"HOLTC_PORT switches holtc on",
       {},
       {{"HOLTC_PORT", "4000"}},
       [](const Config& c) {
         // No flag or variable here names Enable: a port other than 0 is enough to turn it on.
         EXPECT_EQ(c.HOLTC.Port, 4000);
         EXPECT_TRUE(c.HOLTC.Enable);
       }},
      {"holtc-port over a file's port 0",
       {"--holtc-port", "5001"},
       {},
       [](const Config& c) {
         // Same rule through the flag, starting from the defaults.
         EXPECT_EQ(c.HOLTC.Port, 5001);
         EXPECT_TRUE(c.HOLTC.Enable);
       }},
      {"holtc-port 0 over a file's port leaves holtc off",
       {"--holtc-port=0"},
       {{"HOLTC_PORT", "4000"}},
       [](const Config& c) {
         // Three sources compete: the flag says 0, the variable 4000 and the file 4000. The flag
         // wins, and 0 counts as a given value. Were 0 read as "not given", the port would come
         // out as 4000 and Enable as true.
         EXPECT_EQ(c.HOLTC.Port, 0);
         EXPECT_FALSE(c.HOLTC.Enable);
       },
       true},
      {"a file's port alone switches holtc on",
       {},
       {},
       [](const Config& c) {
         // Applying the flags must run the port rule even when nothing was given, since the port
         // came from the starting Config alone.
         EXPECT_EQ(c.HOLTC.Port, 4000);
         EXPECT_TRUE(c.HOLTC.Enable);
       },
       true},
      {"disable-api skips every REST flag",
       {"-d", "--api-addr", "udp://x", "--rest-https"},
       {},
       [](const Config& c) {
         // The address given is one that the bad-value test sees rejected for its network. That
         // Apply succeeds at all shows the REST flags are neither stored nor checked once the API
         // is off.
         EXPECT_FALSE(c.RestAPI.Enable);
         EXPECT_EQ(c.RestAPI.Addr, "unix:///opt/Quorvel/Zelk/run/tolzelkd.sock");
         EXPECT_FALSE(c.RestAPI.HTTPS);
       }},
      {"pprof reaches both sections",
       {"--pprof"},
       {},
       [](const Config& c) {
         // One flag writes two keys, so both sections have to be looked at.
         EXPECT_TRUE(c.RestAPI.Pprof);
         EXPECT_TRUE(c.Control->PProf);
       }},
      {"control and scheduler flags",
       {"-t", "0", "--plugin-load-timeout", "1m30s", "--work-manager-pool-size", "8",
        "--control-listen-port", "0", "-e", "--temp_dir_path", "/var/tmp", "--plugin-path", "/p"},
       {{"WORK_MANAGER_QUEUE_SIZE", "7"}},
       [](const Config& c) {
         // Zero is stored as a real value here, as it is for the listen port below.
         EXPECT_EQ(c.Control->PluginTrust, 0);
         // 1m30s is 60 + 30 = 90 seconds.
         EXPECT_EQ(c.Control->PluginLoadTimeout, std::chrono::seconds(90));
         EXPECT_EQ(c.Scheduler.WorkManagerPoolSize, 8u);
         // Comes from the variable while the pool size comes from a flag. The values 7 and 8
         // differ so that mixing up the two keys would show.
         EXPECT_EQ(c.Scheduler.WorkManagerQueueSize, 7u);
         EXPECT_EQ(c.Control->ListenPort, 0);
         EXPECT_TRUE(c.Control->TempDirEnable);
         EXPECT_EQ(c.Control->TempDirPath, "/var/tmp");
         EXPECT_EQ(c.Control->PluginPath, "/p");
       }},
      {"REST address, port and pair",
       {"-b", "tcp://127.0.0.1:8080", "-p", "9", "--rest-https", "--rest-cert", "/c.pem",
        "--rest-key", "/k.pem"},
       {},
       [](const Config& c) {
         // The port inside the address and the one given with -p stay apart: the address keeps its
         // 8080 and Port becomes 9.
         EXPECT_EQ(c.RestAPI.Addr, "tcp://127.0.0.1:8080");
         EXPECT_EQ(c.RestAPI.Port, 9);
         EXPECT_TRUE(c.RestAPI.HTTPS);
       }},
  };
  for (const Case& c : cases) {
    // Every row that asks for it gets a fresh copy of `from_file`, so a value changed by one row
    // cannot reach the next.
    auto cfg = Apply(c.args, c.env, c.from_file ? std::optional<Config>(from_file) : std::nullopt);
    // Streams the label itself because the trace below is not in place yet. A row that fails to
    // apply ends the whole test, which also guards the dereference of `cfg` further down.
    ASSERT_TRUE(cfg) << c.label << ": " << cfg.error().Text();
    // Adds the row's label to failures raised inside its check function.
    SCOPED_TRACE(c.label);
    c.check(*cfg);
  }
}

// Compares whole messages, so a change of wording in the daemon has to be made here too.
TEST(ApplyFlagsTest, BadValuesEndWithTheDaemonsMessages) {
  // Near misses as well as plain nonsense: 30 lacks a unit, the twenty nines exceed the largest
  // 64-bit integer (9223372036854775807), 50o1 contains a letter, and levels 0 and 6 lie just
  // outside 1 to 5. 03 fails although its number would be in range, so the digit must be written
  // without a leading zero. For a half-given pair the message shows the absent path as ().
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--work-manager-pool-size", "-1"},
       "Error Parsing work-manager-pool-size; value '-1' cannot be parsed as an unsigned integer "
       "(invalid syntax)"},
      {{"--plugin-load-timeout", "30"},
       "Error Parsing plugin-load-timeout; value '30' cannot be parsed as a duration (missing "
       "unit in duration \"30\")"},
      {{"-m", "lots"},
       "Error Parsing max-running-plugins; value 'lots' cannot be parsed as an integer (invalid "
       "syntax)"},
      {{"-c", "99999999999999999999"},
       "Error Parsing max-procs; value '99999999999999999999' cannot be parsed as an integer "
       "(value out of range)"},
      {{"--holtc-port", "50o1"},
       "Error Parsing holtc-port; value '50o1' cannot be parsed as an integer (invalid syntax)"},
      {{"--log-level", "loud"}, "not a valid log Level: \"loud\""},
      {{"--log-level", "0"},
       "not a valid log Level: \"0\" (1 debug, 2 info, 3 warning, 4 error, 5 fatal, or a level "
       "name)"},
      {{"--log-level", "6"},
       "not a valid log Level: \"6\" (1 debug, 2 info, 3 warning, 4 error, 5 fatal, or a level "
       "name)"},
      {{"--log-level", "03"},
       "not a valid log Level: \"03\" (1 debug, 2 info, 3 warning, 4 error, 5 fatal, or a level "
       "name)"},
      {{"--api-addr", "tcp://127.0.0.1:"},
       "invalid REST API configuration: empty port specified as part of REST API IP address"},
      {{"--api-addr", "tcp://a,b"},
       "invalid REST API configuration: invalid address tcp://a,b; comma-separated address "
       "values are not supported"},
      {{"--api-addr", "udp://x"},
       "invalid REST API configuration: not supported network udp in REST API address x"},
      {{"--rest-https", "--rest-cert", "/c.pem"},
       "invalid REST API configuration: certificate (/c.pem) and key () path must be given both "
       "or none"},
      {{"--tls-key", "/k.pem"},
       "invalid TLS configuration: certificate () and key (/k.pem) path must be given both or "
       "none"},
  };
  for (const auto& [args, want] : cases) {
    auto cfg = Apply(args);
    // args[0] needs a row with at least one argument; an empty command line is tested separately
    // below.
    ASSERT_FALSE(cfg) << args[0];
    EXPECT_EQ(cfg.error().Text(), want);
  }
  // A level from the file that is no level fails when the flags are applied.
  Config odd = getDefaultConfig();
  // Loading accepts the 9, so the error can only come from applying the flags.
  ASSERT_TRUE(odd.UnmarshalJSON(R"({"log_level": 9})"));
  // No argument or variable is given, which shows that the level is checked even when no flag
  // touches it. The message names the level "unknown" rather than 9.
  auto r = Apply({}, {}, std::move(odd));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not a valid log Level: \"unknown\"");
  // The plugins' own pair is only set by the file and still checked.
  Config half = getDefaultConfig();
  // Only the certificate is set, and the key is expected to show as empty in the message.
  half.Control->PluginTLSCertPath = "/c.pem";
  auto p = Apply({}, {}, std::move(half));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(),
            "invalid plugin TLS configuration: certificate (/c.pem) and key () path must be given "
            "both or none");
}

TEST(ApplyFlagsTest, RestAddressForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unix:///run/z.sock", ""},
      {"npipe://x", ""},
      {"127.0.0.1", ""},
      {"tcp://[::1]:8080", ""},
      {"localhost:80", ""},
      {"", "REST API address cannot be empty"},
      {"tcp://127.0.0.1:http",
       "port detected in address ('http') cannot be parsed as an integer "
       "value"},
      {"tcp://1.2.3.4:5:6", "address 1.2.3.4:5:6: too many colons in address"},
  };
  for (const auto& [addr, want] : cases) {
    auto r = checkHostPortVals(addr);
    // Success is turned into an empty string so that accepted and rejected addresses share one
    // comparison.
    EXPECT_EQ(r ? std::string() : r.error().Text(), want) << addr;
  }
}

// Checks order, not completeness: flags standing between two listed names go unnoticed, so a new
// flag does not break the test unless it disturbs the listed ones.
TEST(ApplyFlagsTest, HelpListsEveryFlagInOrderWithItsVariable) {
  pkg::flags::FlagSet set(DaemonFlags(), DaemonFlagOptions());
  const std::string help = set.OptionsHelp();
  const std::vector<std::string> in_order = {"--log-level value, -l value",
                                             "--log-path value, -o value",
                                             "--log-truncate",
                                             "--log-colors",
                                             "--log-format value",
                                             "--max-procs value, -c value",
                                             "--pid-file value, --pidfile value, -P value",
                                             "--config value",
                                             "--max-running-plugins value, -m value",
                                             "--temp_dir_enable, -e",
                                             "--work-manager-queue-size value",
                                             "--disable-api, -d",
                                             "--allowed_origins value",
                                             "--holtc-port value",
                                             "--help, -h",
                                             "--version, -v"};
  // Where the last name was found. Each search starts from there, so a name that is printed too
  // early is not found and fails the test.
  size_t at = 0;
  for (const std::string& name : in_order) {
    // The spaces around the name tie the match to the whole entry, with all its aliases, instead
    // of a part of a longer one.
    size_t found = help.find("   " + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << help;
    at = found;
  }
  EXPECT_NE(help.find("[$ZELK_PID_FILE]"), std::string::npos);
  // Includes the end of the description to show that the variable is printed on its own flag's
  // entry.
  EXPECT_NE(help.find("HOLTC API port [$HOLTC_PORT]"), std::string::npos);
}

}  // namespace
}  // namespace zelk::zelkctld

namespace zelk::zelkctld {
namespace {

// Follows the limit through three calls and the records they log, with the host's own processor
// count as the yardstick, so no fixed number is assumed.
TEST(MaxProcsTest, ZeroKeepsTheDefaultAndTooManyIsCutToTheHost) {
  auto logger = std::make_shared<pkg::log::Logger>();
  auto lines = pkg::log::CaptureForTest(logger);
  // Read before any limit is set, on the thread that is never limited; the last check compares
  // with it again.
  const int64_t cpus = currentMaxProcs();
  ASSERT_GT(cpus, 0);
  // Run on a thread of its own: the limit binds the calling thread and those it starts.
  std::thread([&] {
    setMaxProcs(0, pkg::log::Entry(logger));
    // Asks for more than the host has. With 8 processors this requests 1008, logs a warning
    // carrying 1008 and then sets 8.
    setMaxProcs(cpus + 1000, pkg::log::Entry(logger));
    EXPECT_EQ(currentMaxProcs(), cpus);
  }).join();
  // Read after the join, when both calls have finished logging.
  auto records = lines->Records();
  // One record for the call with 0 and two for the oversized one. An ASSERT, because the lines
  // below index up to records[2].
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, pkg::log::Level::kInfo);
  EXPECT_EQ(records[0].fields.at("max-procs").AsInt(), cpus);
  EXPECT_EQ(records[1].level, pkg::log::Level::kWarning);
  EXPECT_EQ(records[1].fields.at("max-procs").AsInt(), cpus + 1000);
  EXPECT_EQ(records[2].message, fmt::format("setting max-procs to {} core(s)", cpus));
  EXPECT_FALSE(lines->Contains("not using given maxprocs"));
  // On a host with one processor a limit of 1 equals the starting count and would show nothing.
  if (cpus > 1) {
    std::thread([&] {
      setMaxProcs(1, pkg::log::Entry(logger));
      EXPECT_EQ(currentMaxProcs(), 1);
    }).join();
    EXPECT_EQ(currentMaxProcs(), cpus);  // this thread kept its own
  }
}

}  // namespace
}  // namespace zelk::zelkctld
