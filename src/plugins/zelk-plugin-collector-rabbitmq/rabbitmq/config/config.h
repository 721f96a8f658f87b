// The RabbitMQ collector's configuration: the policy it announces under "rabbitmq" and the
// getters that read a task's configuration (carried by every requested metric).
//
//   auto [url, user, password] = *RabbitConfiguration(requested.front().Config);
//   std::chrono::nanoseconds every = IntervalDuration(cfg);   // 60 s when missing or bad
//
// The policy's password default is empty: a task that sets none gets the password of the
// environment variable DEFAULT_DB_PASSWORD (standard base64), decoded when a cycle reads the
// configuration, so that it never travels to the daemon or into a task listing. Getters other than
// RabbitConfiguration never fail: they log and fall back to their defaults.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/config_policy.h"

namespace zelk::plugins::rabbitmq::config {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

inline constexpr char kDefaultURL[] = "http://localhost:15672";
inline constexpr char kDefaultUser[] = "guest";
inline constexpr char kPasswordVariable[] = "DEFAULT_DB_PASSWORD";
inline constexpr std::chrono::seconds kDefaultInterval{60};

// url, user, password, autorecover, collect-system-exchanges and interval, none required.
plugin::ConfigPolicy Policy();

struct Credentials {
  std::string url;
  std::string user;
  std::string password;
};

// url (which must parse as a URL), user and password, in this order, stopping at the first
// failure: "can't obtain configuration due to: ...", "wrong format of [url] due to: ...",
// "can't obtain user configuration due to: ...", "can't obtain password configuration due to:
// ...". An empty password is replaced by DEFAULT_DB_PASSWORD's decoded value (empty when unset or
// not base64, which is logged).
Result<Credentials> RabbitConfiguration(const plugin::Config& cfg);

// "interval" as a duration text; 60 s, logged, when missing, not a text or not a duration.
std::chrono::nanoseconds IntervalDuration(const plugin::Config& cfg);
// "autorecover"; false, logged, unless it is a boolean.
bool RecoverStatus(const plugin::Config& cfg);
// "collect-system-exchanges"; false, logged, unless it is a boolean.
bool CollectSystemExchanges(const plugin::Config& cfg);

// The password DEFAULT_DB_PASSWORD holds: empty when unset; empty and an error log entry ("Error
// decoding the default password :" and the decoder's text) when it is not standard base64.
std::string DefaultPassword();

}  // namespace zelk::plugins::rabbitmq::config
