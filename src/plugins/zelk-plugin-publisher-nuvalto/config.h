// A task's configuration of the metrics-service publishers: where and how batches are posted,
// how the host is described, and the deprecated flat form the daemon still hands over from its
// settings for plugin API v1.
//
//   Config cfg;                                          // the defaults
//   if (auto r = DecodeConfig(ctx.RawConfig(), cfg); !r) return r;   // keys in any letter case
//   HandleV1Config(cfg);                                 // "_v1_config_" wins, with warnings
//   if (auto r = validateConfig(cfg); !r) ...            // "invalid value of host_check_timeout"
//
// Durations are a duration text ("15s", "1m30s") or a number of seconds. The publisher of
// measurements and the publisher of process reports read the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::nuvalto {

namespace value = pkg::value;
using Duration = nvutils::time::Duration;

// The measurements endpoint of the metrics service, used when a task names none.
inline constexpr std::string_view kDefaultURL = "https://metrics.nuvalto.com/v1/measurements";
// The daemon's version when its configuration did not say.
inline constexpr std::string_view kDefaultZelkVersion = "3.0.0";

// "endpoint": the service and the way to it.
struct Endpoint {
  std::string URL = std::string(kDefaultURL);
  // Sent as the password of basic authentication; never logged.
  std::string Token;
  Duration Timeout = Duration(15'000'000'000);
  std::string ProxyURL;
  std::string ProxyUser;
  // Never logged.
  std::string ProxyPassword;
};

// "options.ec2": the cloud instance-metadata requests of the host description.
struct EC2options {
  Duration CheckTimeout = Duration(1'000'000'000);
  int CheckRetries = 3;
};

// "options".
struct Options {
  std::string HostnameAlias;
  EC2options EC2;
  Duration HostCheckTimeout = Duration(5'000'000'000);
  // Name of the tag that marks a request's one initialisation metric.
  std::string IgnoreInitTag;
  std::string Prefix;
  int64_t Period = 60;
  int64_t FloorSeconds = 60;
};

// "_v1_config_": the deprecated flat form; only members that are present take effect.
struct V1Config {
  std::optional<std::string> Token;
  std::optional<std::string> URL;
  std::optional<std::string> HostnameAlias;
  std::optional<std::string> ProxyURL;
  std::optional<std::string> ProxyUser;
  std::optional<std::string> ProxyPassword;
  std::optional<Duration> HostCheckTimeout;
  std::optional<Duration> EC2CheckTimeout;
  std::optional<int> EC2CheckRetries;
  std::optional<int64_t> Period;
  std::optional<std::string> Prefix;
  std::optional<int64_t> FloorSeconds;

  // No setting present.
  bool Empty() const {
    return !Token && !URL && !HostnameAlias && !ProxyURL && !ProxyUser && !ProxyPassword &&
           !HostCheckTimeout && !EC2CheckTimeout && !EC2CheckRetries && !Period && !Prefix &&
           !FloorSeconds;
  }
};

struct Config {
  nuvalto::Endpoint Endpoint;
  nuvalto::Options Options;
  // Lines of "name:value": the daemon's tags for the namespace "/".
  std::string GlobalTags;
  // The daemon's version, which it adds to every plugin's configuration.
  std::string ZelkVersion = std::string(kDefaultZelkVersion);
  std::optional<nuvalto::V1Config> V1Config;
};

// Reads `raw` (a JSON object) over `config`: keys present replace what `config` holds, keys
// match without regard to letter case, unknown keys are ignored. Errors are the reader's
// ("json: cannot unmarshal string into Go struct field ...", a duration's "invalid duration").
Result<void> DecodeConfig(std::string_view raw, Config& config);

// The record as the trace entry "Unmarshaled config" shows it: the token and the proxy password
// left out (the deprecated form's too), and the proxy URLs without their user information.
value::Value LoggableConfig(const Config& config);

// Applies "_v1_config_" when it holds any setting: the warning "V1 configuration is deprecated.
// Please migrate your configuration.", then for each member present, in the order of the record,
// its own warning ("Overwriting token with value from V1 configuration. Please migrate your
// configuration.") and its value over the member it replaces. The warnings go to the process
// logger.
void HandleV1Config(Config& config);

// The checks, in order: "invalid value of host_check_timeout" (0), "invalid value of
// ec2.check_timeout" (0), "invalid value of ec2.check_retries" (below 0).
Result<void> validateConfig(const Config& config);

}  // namespace zelk::plugins::nuvalto
