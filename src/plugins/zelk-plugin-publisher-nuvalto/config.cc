#include "plugins/zelk-plugin-publisher-nuvalto/config.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/httpclient/httpclient.h"
#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::nuvalto {
namespace {

namespace json = pkg::json;

using nvutils::time::DurationCodec;

const json::Record<Endpoint>& EndpointRecord() {
  static const auto* r =
      new json::Record<Endpoint>(json::Record<Endpoint>("Endpoint")
                                     .Field("url", &Endpoint::URL)
                                     .Field("token", &Endpoint::Token)
                                     .Field("timeout", &Endpoint::Timeout, DurationCodec())
                                     .Field("proxy_url", &Endpoint::ProxyURL)
                                     .Field("proxy_user", &Endpoint::ProxyUser)
                                     .Field("proxy_password", &Endpoint::ProxyPassword));
  return *r;
}

const json::Record<EC2options>& EC2Record() {
  static const auto* r = new json::Record<EC2options>(
      json::Record<EC2options>("EC2options")
          .Field("check_timeout", &EC2options::CheckTimeout, DurationCodec())
          .Field("check_retries", &EC2options::CheckRetries));
  return *r;
}

const json::Record<Options>& OptionsRecord() {
  static const auto* r = new json::Record<Options>(
      json::Record<Options>("Options")
          .Field("hostname_alias", &Options::HostnameAlias)
          .Field("ec2", &Options::EC2, EC2Record())
          .Field("host_check_timeout", &Options::HostCheckTimeout, DurationCodec())
          .Field("ignore_init_tag", &Options::IgnoreInitTag)
          .Field("prefix", &Options::Prefix)
          .Field("period", &Options::Period)
          .Field("floor_seconds", &Options::FloorSeconds));
  return *r;
}

const json::Record<V1Config>& V1Record() {
  static const auto* r = new json::Record<V1Config>(
      json::Record<V1Config>("V1Config")
          .Field("token", &V1Config::Token)
          .Field("url", &V1Config::URL)
          .Field("hostname_alias", &V1Config::HostnameAlias)
          .Field("proxy_url", &V1Config::ProxyURL)
          .Field("proxy_user", &V1Config::ProxyUser)
          .Field("proxy_password", &V1Config::ProxyPassword)
          .Field("host_check_timeout", &V1Config::HostCheckTimeout,
                 json::OptionalOf(DurationCodec()))
          .Field("ec2_check_timeout", &V1Config::EC2CheckTimeout, json::OptionalOf(DurationCodec()))
          .Field("ec2_check_retries", &V1Config::EC2CheckRetries)
          .Field("period", &V1Config::Period)
          .Field("prefix", &V1Config::Prefix)
          .Field("floor_seconds", &V1Config::FloorSeconds));
  return *r;
}

const json::Record<Config>& ConfigRecord() {
  static const auto* r = new json::Record<Config>(
      json::Record<Config>("Config")
          .Field("endpoint", &Config::Endpoint, EndpointRecord())
          .Field("options", &Config::Options, OptionsRecord())
          .Field("global_tags", &Config::GlobalTags)
          .Field("zelk_version", &Config::ZelkVersion)
          .Field("_v1_config_", &Config::V1Config, json::OptionalOf(V1Record())));
  return *r;
}

value::Value Dur(Duration d) { return value::Value(d.chrono()); }

template <typename T>
value::Value Maybe(const std::optional<T>& v) {
  return v ? value::Value(*v) : value::Value();
}
value::Value Maybe(const std::optional<Duration>& v) { return v ? Dur(*v) : value::Value(); }

value::Value Rec(std::string type, std::vector<value::Field> fields, bool pointer = false) {
  return value::Value(value::Record{std::move(type), std::move(fields), pointer});
}

// Copies the deprecated member over `to` when present, with its warning.
template <typename T, typename U>
void Overwrite(const std::optional<T>& from, U& to, std::string_view what) {
  if (!from) return;
  pkg::log::Entry().Warn(fmt::format(
      "Overwriting {} with value from V1 configuration. Please migrate your configuration.", what));
  to = *from;
}

}  // namespace

Result<void> DecodeConfig(std::string_view raw, Config& config) {
  return json::Decode(raw, config, ConfigRecord());
}

value::Value LoggableConfig(const Config& c) {
  const Endpoint& e = c.Endpoint;
  const Options& o = c.Options;
  value::Value v1;
  if (c.V1Config) {
    const V1Config& x = *c.V1Config;
    const std::optional<std::string> proxy =
        x.ProxyURL ? std::optional(pkg::httpclient::WithoutUserInfo(*x.ProxyURL)) : std::nullopt;
    v1 = Rec("V1Config",
             {{"Token", value::Value()},
              {"URL", Maybe(x.URL)},
              {"HostnameAlias", Maybe(x.HostnameAlias)},
              {"ProxyURL", Maybe(proxy)},
              {"ProxyUser", Maybe(x.ProxyUser)},
              {"ProxyPassword", value::Value()},
              {"HostCheckTimeout", Maybe(x.HostCheckTimeout)},
              {"EC2CheckTimeout", Maybe(x.EC2CheckTimeout)},
              {"EC2CheckRetries", Maybe(x.EC2CheckRetries)},
              {"Period", Maybe(x.Period)},
              {"Prefix", Maybe(x.Prefix)},
              {"FloorSeconds", Maybe(x.FloorSeconds)}},
             true);
  }
  return Rec(
      "Config",
      {{"Endpoint", Rec("Endpoint", {{"URL", e.URL},
                                     {"Token", ""},
                                     {"Timeout", Dur(e.Timeout)},
                                     {"ProxyURL", pkg::httpclient::WithoutUserInfo(e.ProxyURL)},
                                     {"ProxyUser", e.ProxyUser},
                                     {"ProxyPassword", ""}})},
       {"Options",
        Rec("Options", {{"HostnameAlias", o.HostnameAlias},
                        {"EC2", Rec("EC2options", {{"CheckTimeout", Dur(o.EC2.CheckTimeout)},
                                                   {"CheckRetries", o.EC2.CheckRetries}})},
                        {"HostCheckTimeout", Dur(o.HostCheckTimeout)},
                        {"IgnoreInitTag", o.IgnoreInitTag},
                        {"Prefix", o.Prefix},
                        {"Period", o.Period},
                        {"FloorSeconds", o.FloorSeconds}})},
       {"GlobalTags", c.GlobalTags},
       {"ZelkVersion", c.ZelkVersion},
       {"V1Config", v1}});
}

void HandleV1Config(Config& config) {
  // The daemon passes an empty form to every plugin whenever it has a plugin configuration for
  // plugin API v1 at all; only settings actually given are worth a warning.
  if (!config.V1Config || config.V1Config->Empty()) return;
  pkg::log::Entry().Warn("V1 configuration is deprecated. Please migrate your configuration.");
  const V1Config& v1 = *config.V1Config;
  Overwrite(v1.Token, config.Endpoint.Token, "token");
  Overwrite(v1.URL, config.Endpoint.URL, "URL");
  Overwrite(v1.HostnameAlias, config.Options.HostnameAlias, "hostname alias");
  Overwrite(v1.ProxyURL, config.Endpoint.ProxyURL, "proxy URL");
  Overwrite(v1.ProxyUser, config.Endpoint.ProxyUser, "proxy user");
  Overwrite(v1.ProxyPassword, config.Endpoint.ProxyPassword, "proxy password");
  Overwrite(v1.HostCheckTimeout, config.Options.HostCheckTimeout, "host check timeout");
  Overwrite(v1.EC2CheckTimeout, config.Options.EC2.CheckTimeout, "ec2 check timeout");
  Overwrite(v1.EC2CheckRetries, config.Options.EC2.CheckRetries, "ec2 check retries");
  Overwrite(v1.Period, config.Options.Period, "period");
  Overwrite(v1.Prefix, config.Options.Prefix, "prefix");
  Overwrite(v1.FloorSeconds, config.Options.FloorSeconds, "floor seconds");
}

Result<void> validateConfig(const Config& config) {
  if (config.Options.HostCheckTimeout.count() == 0) {
    return Fail("invalid value of host_check_timeout");
  }
  if (config.Options.EC2.CheckTimeout.count() == 0) {
    return Fail("invalid value of ec2.check_timeout");
  }
  if (config.Options.EC2.CheckRetries < 0) return Fail("invalid value of ec2.check_retries");
  return {};
}

}  // namespace zelk::plugins::nuvalto
