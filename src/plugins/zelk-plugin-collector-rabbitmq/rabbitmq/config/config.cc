#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/config/config.h"

#include <cstdlib>

#include "pkg/base64/base64.h"
#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "pkg/redact/redact.h"

namespace zelk::plugins::rabbitmq::config {

namespace {

const std::vector<std::string> kNamespace = {"rabbitmq"};

pkg::log::Entry Log(std::string_view function) {
  return pkg::log::Entry().With("module", "rabbitmq").With("function", std::string(function));
}

// A URL's parse error without the password the URL may carry.
std::string Masked(std::string text, const std::string& url) {
  const std::string masked = pkg::redact::MaskURLs(url);
  if (masked == url) return text;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + 1)) {
    text.replace(at, url.size(), masked);
  }
  return text;
}

bool Flag(const plugin::Config& cfg, std::string_view key, std::string_view function) {
  auto v = cfg.GetBool(key);
  if (!v) {
    Log(function).WithError(v.error()).Error(
        fmt::format("failed to fetch '{}' configuration value.", key));
    return false;
  }
  return *v;
}

}  // namespace

std::string DefaultPassword() {
  const char* encoded = std::getenv(kPasswordVariable);
  if (encoded == nullptr) return "";
  auto decoded = pkg::base64::DecodeStd(encoded);
  if (!decoded) {
    pkg::log::Entry().Error("Error decoding the default password :" + decoded.error().Text());
    return "";
  }
  return *decoded;
}

plugin::ConfigPolicy Policy() {
  plugin::ConfigPolicy p;
  // The keys are fixed and never empty, so the rules cannot be refused.
  (void)p.AddNewStringRule(kNamespace, "url", false, plugin::SetDefaultString(kDefaultURL));
  (void)p.AddNewStringRule(kNamespace, "user", false, plugin::SetDefaultString(kDefaultUser));
  (void)p.AddNewStringRule(kNamespace, "password", false, plugin::SetDefaultString(""));
  (void)p.AddNewBoolRule(kNamespace, "autorecover", false, plugin::SetDefaultBool(false));
  (void)p.AddNewBoolRule(kNamespace, "collect-system-exchanges", false,
                         plugin::SetDefaultBool(false));
  (void)p.AddNewStringRule(kNamespace, "interval", false, plugin::SetDefaultString("60s"));
  return p;
}

Result<Credentials> RabbitConfiguration(const plugin::Config& cfg) {
  auto url = cfg.GetString("url");
  if (!url) return Unexpected(Wrapf(url.error(), "can't obtain configuration due to: {}"));
  if (auto parsed = pkg::netutil::Parse(*url); !parsed) {
    return Failf("wrong format of [{}] due to: {}", "url", Masked(parsed.error().Text(), *url));
  }
  auto user = cfg.GetString("user");
  if (!user) return Unexpected(Wrapf(user.error(), "can't obtain user configuration due to: {}"));
  auto password = cfg.GetString("password");
  if (!password) {
    return Unexpected(Wrapf(password.error(), "can't obtain password configuration due to: {}"));
  }
  if (password->empty()) *password = DefaultPassword();
  return Credentials{.url = *url, .user = *user, .password = *password};
}

std::chrono::nanoseconds IntervalDuration(const plugin::Config& cfg) {
  auto text = cfg.GetString("interval");
  if (!text) {
    Log("IntervalDuration")
        .WithError(text.error())
        .Error("failed to fetch 'interval' configuration value.");
    return kDefaultInterval;
  }
  auto d = pkg::duration::ParseChrono(*text);
  if (!d) {
    Log("IntervalDuration").WithError(d.error()).Error("'interval' is given with invalid format.");
    return kDefaultInterval;
  }
  return *d;
}

bool RecoverStatus(const plugin::Config& cfg) { return Flag(cfg, "autorecover", "RecoverStatus"); }

bool CollectSystemExchanges(const plugin::Config& cfg) {
  return Flag(cfg, "collect-system-exchanges", "CollectSystemExchanges");
}

}  // namespace zelk::plugins::rabbitmq::config
