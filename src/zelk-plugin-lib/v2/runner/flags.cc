/*
 * Turns a plugin's command line and environment into an Options record and checks it.
 * NewDefaultOptions supplies the starting values, and newFlagParser takes its default texts from
 * the same record, so the usage and the result agree. ParseCmdLineOptions overwrites the record
 * with the parsed flags, and ParseEnvOptions may then replace the chunk size. ValidateOptions has
 * to run last, because it fills zero or empty fields and its cross-checks need the final values.
 * IsCollector decides in three places which collector fields take part, and those places must stay
 * in step.
 */
#include "zelk-plugin-lib/v2/runner/flags.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/duration/duration.h"
#include "pkg/value/value.h"

// POSIX leaves this declaration to the program. It must stay at global scope, since inside the
// namespace it would name a different variable.
extern char** environ;

namespace zelk::plugin_lib::v2::runner {
namespace {

using Kind = pkg::flags::FlagSpec::Kind;
using pkg::flags::FlagSpec;
using namespace std::chrono_literals;

constexpr auto kDefaultPingTimeout = 6s;
constexpr uint64_t kDefaultPingMaxMissed = 3;
constexpr uint64_t kDefaultChunkSize = 100;
constexpr uint64_t kDefaultStreamBufferMetrics = internal::kDefaultStreamBufferMetrics;
constexpr uint64_t kDefaultStreamBufferBytes = internal::kDefaultStreamBufferBytes;
// The three debug defaults are also the yardstick in ValidateOptions: a value that differs from
// them counts as debug configuration and needs DebugMode.
constexpr int64_t kDefaultDebugCollectCounts = 1;
constexpr auto kDefaultDebugCollectInterval = 5s;
constexpr char kDefaultPluginConfig[] = "{}";
// Both separators only feed help texts here; the CA paths and the filter are handed on as one
// unsplit string.
constexpr char kCAPathSeparator = ':';
constexpr char kFilterSeparator[] = ";";

bool IsCollector(internal::PluginType type) { return type == internal::PluginType::kCollector; }

std::string LevelNames() {
  std::string out = "[";
  // Walks the enum by number, so the levels from kPanic to kTrace must be contiguous, and the
  // comma test relies on kPanic being 0.
  for (int l = static_cast<int>(pkg::log::Level::kPanic);
       l <= static_cast<int>(pkg::log::Level::kTrace); ++l) {
    if (l > 0) out += ", ";
    out += pkg::log::LevelName(static_cast<pkg::log::Level>(l));
  }
  return out + "]";
}

std::string DurationText(std::chrono::nanoseconds d) { return pkg::duration::Format(d); }

}  // namespace

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop drops what was written and tries again
    // with the rest.
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Any error other than an interruption gives up and loses the remaining text, as there is
    // nowhere left to report it. Stopping on 0 as well keeps the loop from spinning.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Result<pkg::log::Level> logLevelHandler(std::string_view text) {
  // An empty text must not count as a number, because std::stoi throws on it.
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  // The limit of two digits keeps std::stoi from overflowing. "05" becomes 5, which is kDebug; "7"
  // lies past kTrace and falls through to ParseLevel, whose error then quotes it.
  if (digits && text.size() <= 2) {
    int n = std::stoi(std::string(text));
    if (n >= static_cast<int>(pkg::log::Level::kPanic) &&
        n <= static_cast<int>(pkg::log::Level::kTrace)) {
      return static_cast<pkg::log::Level>(n);
    }
  }
  return pkg::log::ParseLevel(text);
}

Options NewDefaultOptions(internal::PluginType type) {
  Options o;
  o.PluginIP = "127.0.0.1";
  o.GRPCPingTimeout = kDefaultPingTimeout;
  o.GRPCPingMaxMissed = kDefaultPingMaxMissed;
  o.LogLevel = pkg::log::Level::kWarning;
  o.UseAPIv2 = true;
  // For other types these fields stay zero or empty until ValidateOptions fills them, so a
  // publisher also ends up with a chunk size of 100.
  if (IsCollector(type)) {
    o.CollectChunkSize = kDefaultChunkSize;
    o.StreamBufferMetrics = kDefaultStreamBufferMetrics;
    o.StreamBufferBytes = kDefaultStreamBufferBytes;
    o.PluginConfig = kDefaultPluginConfig;
    o.DebugCollectCounts = kDefaultDebugCollectCounts;
    o.DebugCollectInterval = kDefaultDebugCollectInterval;
  }
  return o;
}

pkg::flags::FlagSet newFlagParser(std::string parser_name, internal::PluginType type,
                                  UsageOutput output) {
  const Options d = NewDefaultOptions(type);
  // Only reports whether the text is a level; the level itself is thrown away, and
  // ParseCmdLineOptions converts the text again after the parse.
  auto level_check = [](std::string_view v) -> Result<void> {
    if (auto l = logLevelHandler(v); !l) return Unexpected(l.error());
    return {};
  };
  // Defaults are given as text in the form a user would type: the 6s ping timeout becomes "6s" and
  // the warning level its name.
  std::vector<FlagSpec> specs = {
      {"version", Kind::kSwitch, "false", "Print version of plugin"},
      {"plugin-ip", Kind::kText, d.PluginIP, "IP Address on which GRPC server will be served"},
      {"grpc-port", Kind::kInt, "0", "Port on which GRPC server will be served", true},
      {"grpc-ping-timeout", Kind::kDuration, DurationText(d.GRPCPingTimeout),
       "Deadline for receiving single ping messages"},
      {"grpc-ping-max-missed", Kind::kUint, std::to_string(d.GRPCPingMaxMissed),
       "Number of missed ping messages after which plugin should exit", true},
      {"log-level", Kind::kText, std::string(pkg::log::LevelName(d.LogLevel)),
       fmt::format("Minimal level of logged messages {}", LevelNames()), false, level_check},
      {"enable-profiling", Kind::kSwitch, "false", "Enable profiling (pprof server)"},
      {"pprof-port", Kind::kInt, "0", "Port on which profiling server will be available", true},
      {"enable-stats", Kind::kSwitch, "false", "Enable gathering plugin statistics"},
      {"enable-stats-server", Kind::kSwitch, "false", "Enable stats server"},
      {"stats-port", Kind::kInt, "0", "Port on which stats server will be available", true},
      {"plugin-api-v2", Kind::kSwitch, d.UseAPIv2 ? "true" : "false",
       "If a plugin supports multiple plugin API versions, set it to use v2"},
      {"tls", Kind::kSwitch, "false", "Enable secure GRPC communication"},
      {"cert-path", Kind::kText, "", "Certificate path used by GRPC Server"},
      {"key-path", Kind::kText, "", "Path to private key associated with server certificate"},
      {"root-cert-paths", Kind::kText, "",
       fmt::format("Path to CA root path certificate(s). Might also be provided as files or/and "
                   "dirs separated with '{}'.",
                   kCAPathSeparator)},
      {"print-example-task", Kind::kSwitch, "false", "Print-out example task for a plugin"},
  };
  // On other types these names are unknown to the parser, so using one is a parse error rather
  // than being ignored.
  if (IsCollector(type)) {
    std::vector<FlagSpec> collector_only = {
        {"debug-mode", Kind::kSwitch, "false", "Run plugin in debug mode (standalone)"},
        {"debug-collect-counts", Kind::kInt, std::to_string(d.DebugCollectCounts),
         "Number of collect requests executed in debug mode (-1 for infinitely)", true},
        {"debug-collect-interval", Kind::kDuration, DurationText(d.DebugCollectInterval),
         "Interval between consecutive collect requests"},
        {"collect-chunk-size", Kind::kUint, std::to_string(d.CollectChunkSize),
         "Collected metrics chunk size", true},
        {"stream-buffer-metrics", Kind::kUint, std::to_string(d.StreamBufferMetrics),
         "Most metrics a streaming collect holds before the daemon takes them", true},
        {"stream-buffer-bytes", Kind::kUint, std::to_string(d.StreamBufferBytes),
         "Most bytes of metrics a streaming collect holds before the daemon takes them", true},
        {"plugin-config", Kind::kText, d.PluginConfig, "Collector configuration in debug mode"},
        {"plugin-filter", Kind::kText, "",
         fmt::format("Default filtering definition (separated by {})", kFilterSeparator)},
    };
    for (FlagSpec& s : collector_only) specs.push_back(std::move(s));
  }
  // With kFail a help request makes Parse return an error after the usage is written, so callers
  // stop as for a bad flag. The built-in version flag is off because the list defines its own
  // "version" switch.
  return pkg::flags::FlagSet(std::move(specs), {.builtin_help = pkg::flags::HelpMode::kFail,
                                                .builtin_version = false,
                                                .name = std::move(parser_name),
                                                .output = std::move(output)});
}

Result<Options> ParseCmdLineOptions(std::string parser_name, internal::PluginType type,
                                    std::vector<std::string> args, UsageOutput output) {
  pkg::flags::FlagSet flags = newFlagParser(std::move(parser_name), type, std::move(output));
  // Only the first argument is tested; a ".py" argument further on is treated like any other.
  if (!args.empty() && args.front().ends_with(".py")) args.erase(args.begin());
  if (auto r = flags.Parse(args); !r) {
    return Unexpected(Wrapf(r.error(), "can't parse command line options: {}"));
  }
  // Parsing ends at the first argument that is no option, and what follows is not examined.
  // {"task", "-x"} therefore reports both, with the count 2.
  if (!flags.Positional().empty()) {
    const auto& left = flags.Positional();
    return Failf("unexpected option(s) provided: [{}] {}", fmt::join(left, " "), left.size());
  }
  // Starts from the defaults so that fields without a flag, such as AsThread, or without one for
  // this type keep a defined value.
  Options o = NewDefaultOptions(type);
  o.PrintVersion = flags.Switch("version");
  o.PluginIP = flags.Text("plugin-ip");
  o.GRPCPort = flags.Int("grpc-port");
  o.GRPCPingTimeout = flags.Duration("grpc-ping-timeout");
  o.GRPCPingMaxMissed = flags.Uint("grpc-ping-max-missed");
  // The parser's level check has already refused bad text, so the fallback only has to be the same
  // level as the default.
  o.LogLevel = logLevelHandler(flags.Text("log-level")).value_or(pkg::log::Level::kWarning);
  o.EnableProfiling = flags.Switch("enable-profiling");
  o.PProfPort = flags.Int("pprof-port");
  o.EnableStats = flags.Switch("enable-stats");
  o.EnableStatsServer = flags.Switch("enable-stats-server");
  o.StatsPort = flags.Int("stats-port");
  o.UseAPIv2 = flags.Switch("plugin-api-v2");
  o.EnableTLS = flags.Switch("tls");
  o.TLSServerCertPath = flags.Text("cert-path");
  o.TLSServerKeyPath = flags.Text("key-path");
  o.TLSClientCAPath = flags.Text("root-cert-paths");
  o.PrintExampleTask = flags.Switch("print-example-task");
  // These flags are registered under the same condition in newFlagParser; a flag added there needs
  // its line here, or its value is dropped.
  if (IsCollector(type)) {
    o.DebugMode = flags.Switch("debug-mode");
    o.DebugCollectCounts = flags.Int("debug-collect-counts");
    o.DebugCollectInterval = flags.Duration("debug-collect-interval");
    o.CollectChunkSize = flags.Uint("collect-chunk-size");
    o.StreamBufferMetrics = flags.Uint("stream-buffer-metrics");
    o.StreamBufferBytes = flags.Uint("stream-buffer-bytes");
    o.PluginConfig = flags.Text("plugin-config");
    o.PluginFilter = flags.Text("plugin-filter");
  }
  return o;
}

Result<void> ParseEnvOptions(const std::vector<std::string>& environment, Options* options) {
  if (options == nullptr) return Fail("empty options");
  // Held back until every entry has been read, so an error leaves the options untouched. If the
  // name occurs twice, the last value wins, but a bad earlier one still fails.
  std::optional<uint64_t> chunk_size;
  for (const std::string& entry : environment) {
    const size_t eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    if (!name.starts_with(kEnvOptionPrefix)) continue;
    // The string_view's size leaves out the array's terminating zero; sizeof would cut one
    // character too many.
    name.remove_prefix(std::string_view(kEnvOptionPrefix).size());
    if (name != "COLLECT_CHUNK_SIZE") continue;
    auto n = pkg::flags::ParseUint(value, false);
    if (!n) {
      // Tells the two failures apart by the exact error text of ParseUint; any other wording is
      // reported as invalid syntax.
      const bool range = n.error().Text() == "value out of range";
      return Failf("failed to parse {}: parsing {}: {}", name, pkg::value::Quote(value),
                   range ? "value out of range" : "invalid syntax");
    }
    chunk_size = *n;
  }
  // A 0 is stored as well; ValidateOptions later turns it into the default of 100.
  if (chunk_size) options->CollectChunkSize = *chunk_size;
  return {};
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  // environ may itself be null, for example after clearenv, which yields an empty list. The
  // strings are copied, so later changes to the environment don't reach the result.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<void> ValidateOptions(Options& o) {
  // The fills must precede the debug check below: a publisher arrives with a count of 0, which
  // would otherwise differ from the default of 1 and be refused.
  if (o.DebugCollectCounts == 0) o.DebugCollectCounts = kDefaultDebugCollectCounts;
  if (o.DebugCollectInterval.count() == 0) o.DebugCollectInterval = kDefaultDebugCollectInterval;
  if (o.PluginConfig.empty()) o.PluginConfig = kDefaultPluginConfig;
  if (o.CollectChunkSize == 0) o.CollectChunkSize = kDefaultChunkSize;
  if (o.StreamBufferMetrics == 0) o.StreamBufferMetrics = kDefaultStreamBufferMetrics;
  if (o.StreamBufferBytes == 0) o.StreamBufferBytes = kDefaultStreamBufferBytes;

  // in6_addr is large enough for either family; the parsed bytes are not used, only the verdict.
  // inet_pton does no name lookup, so "localhost" is refused.
  in6_addr buf{};
  if (inet_pton(AF_INET, o.PluginIP.c_str(), &buf) != 1 &&
      inet_pton(AF_INET6, o.PluginIP.c_str(), &buf) != 1) {
    return Fail("GRPC IP contains invalid address");
  }
  if (o.EnableTLS && (o.TLSServerCertPath.empty() || o.TLSServerKeyPath.empty())) {
    return Fail("certificate and key path have to be provided when TLS is enabled");
  }
  // A port of 0 counts as not given, here and for the statistics port.
  if (o.PProfPort > 0 && !o.EnableProfiling) {
    return Fail("-enable-profiling should be set when -pprof-port is provided");
  }
  // Runs before the next check, so a statistics port without the server is reported first, whether
  // or not statistics are gathered.
  if (o.StatsPort > 0 && !o.EnableStatsServer) {
    return Fail("-enable-stats-server should be set when -stats-port is provided");
  }
  if (o.EnableStatsServer && !o.EnableStats) {
    return Fail("-enable-stats should be set when -enable-stats-server=1");
  }
  // Compares values, not whether a flag was given: "-plugin-config {}" passes without debug mode
  // because it equals the default. The filter has no default, so any text in it counts.
  if (!o.DebugMode && (o.DebugCollectCounts != kDefaultDebugCollectCounts ||
                       o.DebugCollectInterval != kDefaultDebugCollectInterval ||
                       o.PluginConfig != kDefaultPluginConfig || !o.PluginFilter.empty())) {
    return Fail("-debug-mode flag should be set when configuring debug options");
  }
  return {};
}

}  // namespace zelk::plugin_lib::v2::runner
