#include "plugins/zelk-plugin-publisher-nuvalto/v1/config/config.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"
#include "plugins/zelk-plugin-publisher-nuvalto/config.h"

namespace zelk::plugins::nuvalto::v1::config {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string>& PolicyPath() {
  static const auto* path = new std::vector<std::string>{"nuvalto", "publisher-nuvalto"};
  return *path;
}

std::optional<std::string> Text(const plugin::Config& cfg, std::string_view key) {
  auto v = cfg.GetString(key);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<int64_t> Int(const plugin::Config& cfg, std::string_view key) {
  auto v = cfg.GetInt(key);
  if (!v) return std::nullopt;
  return *v;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A duration setting over its default: a text that does not read, or reads as zero, is logged
// and leaves the default.
std::chrono::nanoseconds ReadDuration(const plugin::Config& cfg, const std::string& key,
                                      std::chrono::nanoseconds fallback,
                                      const pkg::log::Entry& lg) {
  const std::string text = Text(cfg, key).value_or("");
  if (text.empty()) return fallback;
  auto d = pkg::duration::ParseChrono(text);
  if (!d) {
    lg.WithError(d.error()).Error("Could not parse " + key);
    return fallback;
  }
  if (d->count() == 0) {
    lg.Error("Invalid value for " + key);
    return fallback;
  }
  return *d;
}

// Whole seconds as a duration, held to what a duration can carry.
std::chrono::nanoseconds Seconds(int64_t s) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (s > kMax) s = kMax;
  if (s < -kMax) s = -kMax;
  return std::chrono::seconds(s);
}

}  // namespace

plugin::ConfigPolicy GetPolicy() {
  plugin::ConfigPolicy p;
  const auto& ns = PolicyPath();
  // Every key below is a constant, so none of these can fail.
  (void)p.AddNewStringRule(ns, "token", true);
  (void)p.AddNewIntRule(ns, "period", false, plugin::SetDefaultInt(60));
  (void)p.AddNewIntRule(ns, "timeout", false);
  (void)p.AddNewBoolRule(ns, "debug", false);
  (void)p.AddNewStringRule(ns, "hostname_alias", false);
  (void)p.AddNewStringRule(ns, "ignore_init_tag", false);
  (void)p.AddNewStringRule(ns, "zelk_version", true,
                           plugin::SetDefaultString(std::string(kDefaultZelkVersion)));
  (void)p.AddNewStringRule(ns, "ec2_check_timeout", false, plugin::SetDefaultString("1s"));
  (void)p.AddNewIntRule(ns, "ec2_check_retries", false, plugin::SetDefaultInt(3));
  (void)p.AddNewStringRule(ns, "host_check_timeout", false, plugin::SetDefaultString("5s"));
  (void)p.AddNewStringRule(ns, "url", false, plugin::SetDefaultString(std::string(kDefaultURL)));
  (void)p.AddNewStringRule(ns, "prefix", false);
  (void)p.AddNewIntRule(ns, "floor_seconds", false, plugin::SetDefaultInt(60));
  return p;
}

Result<ParsedConfig> Parse(const plugin::Config& cfg, std::string_view agentVersion) {
  const pkg::log::Entry lg =
      pkg::log::Entry().With("_module", std::string(kModule)).With("block", "ParseV1");
  ParsedConfig c;
  c.Prefix = Text(cfg, "prefix").value_or("");
  c.FloorSeconds = Int(cfg, "floor_seconds").value_or(60);
  c.Period = Int(cfg, "period").value_or(60);
  c.IgnoreInitTag = Text(cfg, "ignore_init_tag").value_or("");
  c.EC2CheckTimeout = ReadDuration(cfg, "ec2_check_timeout", 1s, lg);
  c.HostCheckTimeout = ReadDuration(cfg, "host_check_timeout", 5s, lg);
  // Absent, the count reads as 0: no retries.
  const int64_t retries = Int(cfg, "ec2_check_retries").value_or(0);
  if (retries < 0) {
    lg.Error("Invalid value for ec2_check_retries");
  } else {
    c.EC2CheckRetries =
        static_cast<int>(std::min<int64_t>(retries, std::numeric_limits<int>::max()));
  }

  client::ClientConfig& cc = c.ClientConfig;
  std::optional<std::string> token = Text(cfg, "token");
  if (!token) return Fail("Nuvalto token required");
  cc.Token = std::move(*token);
  cc.Url = Text(cfg, "url").value_or("");
  if (cc.Url.empty()) cc.Url = std::string(kDefaultURL);
  const int64_t timeout = Int(cfg, "timeout").value_or(0);
  cc.Timeout = timeout == 0 ? std::chrono::nanoseconds(15s) : Seconds(timeout);
  cc.OverrideHost = Text(cfg, "hostname_alias").value_or("");
  cc.AgentVersion = std::string(agentVersion);
  if (cc.AgentVersion.empty()) cc.AgentVersion = Text(cfg, "zelk_version").value_or("");
  if (cc.AgentVersion.empty()) cc.AgentVersion = std::string(kDefaultZelkVersion);
  lg.With("agent_version", cc.AgentVersion).Debug("Agent version");
  cc.GlobalTags = Text(cfg, "global_tags").value_or("");
  lg.With("global_tags", cc.GlobalTags).Debug("Read global tags");

  cc.UrlProxy = Env("ALL_PROXY");
  if (!cc.UrlProxy.empty()) {
    lg.With("allproxy", pkg::redact::MaskURLs(cc.UrlProxy))
        .Debug("read proxy url from ALL_PROXY environment variable");
    cc.NoProxy = Env("NO_PROXY");
    if (!cc.NoProxy.empty()) {
      lg.With("noproxy", cc.NoProxy)
          .Debug("read list with proxy exceptions from NO_PROXY environment variable");
    }
  }
  if (std::string proxy = Text(cfg, "proxy_url").value_or(""); !proxy.empty()) {
    lg.With("proxy", pkg::redact::MaskURLs(proxy)).Debug("use proxy_url from configuration file");
    cc.UrlProxy = std::move(proxy);
  }
  if (!cc.UrlProxy.empty()) {
    cc.UserProxy = Text(cfg, "proxy_user").value_or("");
    cc.PasswordProxy = Text(cfg, "proxy_password").value_or("");
  }
  return c;
}

}  // namespace zelk::plugins::nuvalto::v1::config
