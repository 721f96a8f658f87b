#include "zelkctld/flags.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/control/config.h"
#include "mgmt/rest/server/config.h"
#include "pkg/duration/duration.h"
#include "pkg/netutil/netutil.h"
#include "scheduler/config.h"

namespace zelk::zelkctld {
namespace {

using pkg::flags::FlagSpec;
using Kind = FlagSpec::Kind;

FlagSpec Text(std::string name, std::vector<std::string> aliases, std::string env,
              std::string usage) {
  FlagSpec f{.name = std::move(name), .kind = Kind::kText, .usage = std::move(usage)};
  f.aliases = std::move(aliases);
  if (!env.empty()) f.env_vars = {std::move(env)};
  return f;
}

FlagSpec Switch(std::string name, std::vector<std::string> aliases, std::string env,
                std::string usage, bool on = false) {
  FlagSpec f = Text(std::move(name), std::move(aliases), std::move(env), std::move(usage));
  f.kind = Kind::kSwitch;
  f.default_value = on ? "true" : "false";
  return f;
}

FlagSpec FromSection(const core::control::Flag& s) {
  std::vector<std::string> aliases;
  if (!s.Alias.empty()) aliases.push_back(s.Alias);
  if (s.Kind == core::control::FlagKind::kSwitch) {
    return Switch(s.Name, std::move(aliases), s.EnvVar, s.Usage);
  }
  return Text(s.Name, std::move(aliases), s.EnvVar, s.Usage);
}

// The part of a reader's error after its last ": ".
std::string Reason(std::string_view text) {
  size_t at = text.rfind(": ");
  return std::string(at == std::string_view::npos ? text : text.substr(at + 2));
}

// Whether a number flag holds anything to read.
bool Present(const runtimeFlagsContext& ctx, std::string_view name) {
  return ctx.IsSet(name) || !ctx.String(name).empty();
}

Result<int64_t> ReadInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return Fail("invalid syntax");
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("invalid syntax");
  return v;
}

Result<uint64_t> ReadUint(std::string_view s) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return Fail("invalid syntax");
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) return Fail("value out of range");
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("invalid syntax");
  return v;
}

// The log-level flag: a level name, or a number of its usage text, 1 (debug) to 5 (fatal),
// counting down from trace as the file's "log_level" does.
Result<pkg::log::Level> ReadLevelFlag(std::string_view text) {
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '5') {
      return static_cast<pkg::log::Level>(6 - (text[0] - '0'));
    }
    return Fail(fmt::format(
        "not a valid log Level: \"{}\" (1 debug, 2 info, 3 warning, 4 error, 5 fatal, or a level "
        "name)",
        text));
  }
  return pkg::log::ParseLevel(text);
}

}  // namespace

std::vector<FlagSpec> DaemonFlags() {
  std::vector<FlagSpec> flags = {
      Text("log-level", {"l"}, "ZELK_LOG_LEVEL",
           fmt::format("1-5 (Debug, Info, Warning, Error, Fatal; default: {})",
                       pkg::log::LevelName(pkg::log::Level::kWarning))),
      Text("log-path", {"o"}, "ZELK_LOG_PATH", "Path for logs. Empty path logs to stdout."),
      Switch("log-truncate", {}, "",
             "Log file truncating mode. Default is false => append (true => truncate)."),
      Switch("log-colors", {}, "",
             "Log file coloring mode. Default is true => colored (--log-colors=false => no "
             "colors).",
             true),
      Text("log-format", {}, "ZELK_LOG_FORMAT",
           R"(Log file format. Default is "text" for terminals, "logfmt" otherwise)"),
      Text("max-procs", {"c"}, std::string(kMaxProcsEnv),
           "Set max cores to use for Zelk Agent (default: 0)"),
      Text("pid-file", {"pidfile", "P"}, "ZELK_PID_FILE", "File to write PID of service, if set."),
      Text("config", {}, "ZELK_CONFIG_PATH", "A path to a config file"),
  };
  for (const auto& f : core::control::Flags()) flags.push_back(FromSection(f));
  for (const auto& f : scheduler::Flags()) flags.push_back(FromSection(f));
  for (const auto& f : mgmt::rest::server::Flags()) flags.push_back(FromSection(f));
  flags.push_back(Text("holtc-port", {}, "HOLTC_PORT", "HOLTC API port"));
  return flags;
}

pkg::flags::FlagSetOptions DaemonFlagOptions() {
  return {
      .builtin_help = pkg::flags::HelpMode::kSwitch, .builtin_version = true, .name = "tolzelkd"};
}

bool setBoolVal(bool current, const runtimeFlagsContext& ctx, std::string_view name,
                bool inverted) {
  if (!ctx.IsSet(name)) return current;
  bool v = ctx.Bool(name);
  return inverted ? !v : v;
}

std::string setStringVal(std::string current, const runtimeFlagsContext& ctx,
                         std::string_view name) {
  std::string v = ctx.String(name);
  if (ctx.IsSet(name) || !v.empty()) return v;
  return current;
}

std::optional<std::string> setStringPtrVal(std::optional<std::string> current,
                                           const runtimeFlagsContext& ctx, std::string_view name) {
  std::string v = ctx.String(name);
  if (ctx.IsSet(name) || !v.empty()) return v;
  return current;
}

Result<int64_t> setIntVal(int64_t current, const runtimeFlagsContext& ctx, std::string_view name) {
  if (!Present(ctx, name)) return current;
  std::string text = ctx.String(name);
  auto v = ReadInt(text);
  if (!v) {
    return Fail(fmt::format("Error Parsing {}; value '{}' cannot be parsed as an integer ({})",
                            name, text, Reason(v.error().Text())));
  }
  return *v;
}

Result<uint64_t> setUIntVal(uint64_t current, const runtimeFlagsContext& ctx,
                            std::string_view name) {
  if (!Present(ctx, name)) return current;
  std::string text = ctx.String(name);
  auto v = ReadUint(text);
  if (!v) {
    return Fail(
        fmt::format("Error Parsing {}; value '{}' cannot be parsed as an unsigned integer ({})",
                    name, text, Reason(v.error().Text())));
  }
  return *v;
}

Result<std::chrono::nanoseconds> setDurationVal(std::chrono::nanoseconds current,
                                                const runtimeFlagsContext& ctx,
                                                std::string_view name) {
  if (!Present(ctx, name)) return current;
  std::string text = ctx.String(name);
  auto v = pkg::duration::ParseChrono(text);
  if (!v) {
    return Fail(fmt::format("Error Parsing {}; value '{}' cannot be parsed as a duration ({})",
                            name, text, Reason(v.error().Text())));
  }
  return *v;
}

Result<void> isValidAddress(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    return {};
  }
  struct addrinfo* res = nullptr;
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  if (!h.empty() && getaddrinfo(h.c_str(), nullptr, &hints, &res) == 0) {
    freeaddrinfo(res);
    return {};
  }
  return Fail(fmt::format("address '{}' is not a valid address/hostname", host));
}

Result<void> checkHostPortVals(std::string_view addr) {
  if (addr.empty()) return Fail("REST API address cannot be empty");
  if (addr.find(',') != std::string_view::npos) {
    return Fail(
        fmt::format("invalid address {}; comma-separated address values are not supported", addr));
  }
  std::string_view network = "tcp";
  std::string_view rest = addr;
  if (size_t at = addr.find("://"); at != std::string_view::npos) {
    network = addr.substr(0, at);
    rest = addr.substr(at + 3);
    if (network != "unix" && network != "npipe" && network != "tcp") {
      return Fail(fmt::format("not supported network {} in REST API address {}", network, rest));
    }
  }
  if (network != "tcp") return {};
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return isValidAddress(rest);
  if (colon == rest.size() - 1) return Fail("empty port specified as part of REST API IP address");
  auto hp = pkg::netutil::SplitHostPort(rest);
  if (!hp) return Unexpected(hp.error());
  if (auto r = isValidAddress(hp->host); !r) return r;
  if (!ReadInt(hp->port)) {
    return Fail(fmt::format("port detected in address ('{}') cannot be parsed as an integer value",
                            hp->port));
  }
  return {};
}

Result<void> applyCmdLineFlags(Config& cfg, const runtimeFlagsContext& ctx) {
#define ZELK_TRY_SET(field, expr)           \
  do {                                      \
    auto v_ = (expr);                       \
    if (!v_) return Unexpected(v_.error()); \
    field = *v_;                            \
  } while (false)

  ZELK_TRY_SET(cfg.MaxProcs, setIntVal(cfg.MaxProcs, ctx, "max-procs"));

  const std::string level_text =
      setStringVal(std::string(pkg::log::LevelName(cfg.LogLevel)), ctx, "log-level");
  ZELK_TRY_SET(cfg.LogLevel, ReadLevelFlag(level_text));

  cfg.LogPath = setStringPtrVal(cfg.LogPath, ctx, "log-path");
  cfg.LogTruncate = setBoolVal(cfg.LogTruncate, ctx, "log-truncate");
  cfg.LogColors = setBoolVal(cfg.LogColors, ctx, "log-colors");
  cfg.LogFormat = setStringVal(cfg.LogFormat, ctx, "log-format");
  cfg.PIDFile = setStringVal(cfg.PIDFile, ctx, "pid-file");

  core::control::Config& c = *cfg.Control;
  ZELK_TRY_SET(c.MaxRunningPlugins, setIntVal(c.MaxRunningPlugins, ctx, "max-running-plugins"));
  ZELK_TRY_SET(c.PluginLoadTimeout,
               setDurationVal(c.PluginLoadTimeout, ctx, "plugin-load-timeout"));
  ZELK_TRY_SET(c.PluginTrust, setIntVal(c.PluginTrust, ctx, "plugin-trust"));
  // The help offers plugin-path; a flag that changed nothing would mislead.
  c.PluginPath = setStringVal(c.PluginPath, ctx, "plugin-path");
  c.AutoDiscoverPath = setStringVal(c.AutoDiscoverPath, ctx, "auto-discover");
  c.KeyringPaths = setStringVal(c.KeyringPaths, ctx, "keyring-paths");
  ZELK_TRY_SET(c.CacheExpiration, setDurationVal(c.CacheExpiration, ctx, "cache-expiration"));
  c.ListenAddr = setStringVal(c.ListenAddr, ctx, "control-listen-addr");
  ZELK_TRY_SET(c.ListenPort, setIntVal(c.ListenPort, ctx, "control-listen-port"));
  c.PProf = setBoolVal(c.PProf, ctx, "pprof");
  c.TempDirPath = setStringVal(c.TempDirPath, ctx, "temp_dir_path");
  c.TempDirEnable = setBoolVal(c.TempDirEnable, ctx, "temp_dir_enable");
  c.TLSCertPath = setStringVal(c.TLSCertPath, ctx, "tls-cert");
  c.TLSKeyPath = setStringVal(c.TLSKeyPath, ctx, "tls-key");
  if (auto r = core::control::ValidateTLSSettings(c.TLSCertPath, c.TLSKeyPath); !r) {
    return Fail(fmt::format("invalid TLS configuration: {}", r.error().Text()));
  }
  if (auto r = core::control::ValidateTLSSettings(c.PluginTLSCertPath, c.PluginTLSKeyPath); !r) {
    return Fail(fmt::format("invalid plugin TLS configuration: {}", r.error().Text()));
  }
  c.CACertPaths = setStringVal(c.CACertPaths, ctx, "ca-cert-paths");

  auto& rest = cfg.RestAPI;
  rest.Enable = setBoolVal(rest.Enable, ctx, "disable-api", /*inverted=*/true);
  if (rest.Enable) {
    ZELK_TRY_SET(rest.Port, setIntVal(rest.Port, ctx, "api-port"));
    rest.Addr = setStringVal(rest.Addr, ctx, "api-addr");
    rest.HTTPS = setBoolVal(rest.HTTPS, ctx, "rest-https");
    rest.RestCertificate = setStringVal(rest.RestCertificate, ctx, "rest-cert");
    rest.RestKey = setStringVal(rest.RestKey, ctx, "rest-key");
    rest.RestAuth = setBoolVal(rest.RestAuth, ctx, "rest-auth");
    rest.Pprof = setBoolVal(rest.Pprof, ctx, "pprof");
    rest.AllowedOrigins = setStringVal(rest.AllowedOrigins, ctx, "allowed_origins");
    if (auto r = checkHostPortVals(rest.Addr); !r) {
      return Fail(fmt::format("invalid REST API configuration: {}", r.error().Text()));
    }
    if (rest.HTTPS) {
      if (auto r = core::control::ValidateTLSSettings(rest.RestCertificate, rest.RestKey); !r) {
        return Fail(fmt::format("invalid REST API configuration: {}", r.error().Text()));
      }
    }
  }

  ZELK_TRY_SET(cfg.HOLTC.Port, setIntVal(cfg.HOLTC.Port, ctx, "holtc-port"));
  cfg.HOLTC.Enable = cfg.HOLTC.Port != 0;

  ZELK_TRY_SET(cfg.Scheduler.WorkManagerQueueSize,
               setUIntVal(cfg.Scheduler.WorkManagerQueueSize, ctx, "work-manager-queue-size"));
  ZELK_TRY_SET(cfg.Scheduler.WorkManagerPoolSize,
               setUIntVal(cfg.Scheduler.WorkManagerPoolSize, ctx, "work-manager-pool-size"));
#undef ZELK_TRY_SET
  return {};
}

int64_t currentMaxProcs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return sysconf(_SC_NPROCESSORS_ONLN);
  return CPU_COUNT(&set);
}

void setMaxProcs(int64_t count, const pkg::log::Entry& lg) {
  pkg::log::Entry e = lg.With("_block", "main").With("_module", "tolzelkd");
  if (count == 0) {
    e.With("max-procs", currentMaxProcs())
        .Info("max-procs not set, leaving the processor limit at its default");
    return;
  }
  const int64_t cpus = currentMaxProcs();
  if (count > cpus) {
    e.With("max-procs", count)
        .Warn("max-procs exceeds the number of CPUs, using the number of CPUs instead");
    count = cpus;
  }
  e.With("max-procs", count).Infof("setting max-procs to {} core(s)", count);
  if (count > 0) {
    cpu_set_t have;
    CPU_ZERO(&have);
    if (sched_getaffinity(0, sizeof(have), &have) == 0) {
      cpu_set_t want;
      CPU_ZERO(&want);
      int64_t taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &have)) {
          CPU_SET(cpu, &want);
          ++taken;
        }
      }
      sched_setaffinity(0, sizeof(want), &want);
    }
  }
  if (const int64_t real = currentMaxProcs(); real != count) {
    lg.With("block", "main")
        .With("_module", "tolzelkd")
        .With("given max-procs", count)
        .With("real max-procs", real)
        .Warn("not using given maxprocs");
  }
}

}  // namespace zelk::zelkctld
