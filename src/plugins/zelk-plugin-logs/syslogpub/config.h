// The configurations of the travik-syslog and kandrel-syslog publishers: reading a task's JSON
// over the defaults, the checks that refuse it, the advice logged about it, and the sender and
// packet generator built from it.
//
//   auto cm = NewTravikConfigManager(log);
//   if (auto r = cm->Parse(raw); !r) return r;       // "invalid transport protocol: sctp", ...
//   auto pg = cm->NewPacketGenerator();
//   auto lg = cm->NewLogger();                         // connects at once
//
// `root_cas` holds a certificate set, which configuration text cannot fill: null trusts the
// system's store, an object trusts no server, anything else fails the decoding. kandrel's default
// is the system trust store read when the configuration is parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/syslogpub/packet.h"
#include "plugins/zelk-plugin-logs/syslogsender/logger.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::logs::syslogpub {

using nvutils::time::Duration;

// Placeholder hosts: each user's own input goes in the task's configuration.
inline constexpr std::string_view kTravikDefaultHost = "syslog.travik.example";
inline constexpr std::string_view kKandrelDefaultHost = "syslog.kandrel.example";
inline constexpr std::string_view kHardcodedCertsError =
    "Could not decode hardcoded certs. Something is very wrong.";

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // The sender for the parsed configuration; it connects at once, and a failure to connect is
  // the error.
  virtual Result<std::shared_ptr<syslogsender::Logger>> NewLogger() = 0;
  virtual std::unique_ptr<PacketGenerator> NewPacketGenerator() const = 0;
  // Reads the task's raw configuration (JSON) over the defaults and checks it.
  virtual Result<> Parse(std::string_view raw) = 0;
};

// Makes a manager per task; `log` carries the publisher's fields.
using NewConfigManager = std::function<std::unique_ptr<ConfigManager>(const pkg::log::Entry& log)>;

// What both configurations hold; `Token` and `AddTags` are travik's, `PrefixWithTags` kandrel's.
struct Config {
  std::string Hostname;
  std::string Host;
  int64_t Port = 6514;
  std::string Protocol = "tls";
  std::string Token;
  // PEM text of the trusted roots; std::nullopt: the system's store; empty: no server.
  std::optional<std::string> RootCAs;
  Duration ConnectTimeout{std::chrono::seconds(30)};
  Duration WriteTimeout{std::chrono::seconds(30)};
  bool AddTags = true;
  bool PrefixWithTags = false;
  // The bound of the sender's queue (syslogsender::Params): past either, a publish call waits.
  int64_t MaxBufferedLines = static_cast<int64_t>(syslogsender::Params{}.queue_lines);
  int64_t MaxBufferedBytes = static_cast<int64_t>(syslogsender::Params{}.queue_bytes);
};

// The host's name as the system reports it; "localhost" when it cannot be read.
std::string DefaultHostname();

// The PEM text of the system trust store (SSL_CERT_FILE when set, else OpenSSL's default file);
// kHardcodedCertsError when no certificate can be read from it.
Result<std::string> SystemCertBundle();

std::unique_ptr<ConfigManager> NewTravikConfigManager(const pkg::log::Entry& log,
                                                      syslogsender::Params params = {});
std::unique_ptr<ConfigManager> NewKandrelConfigManager(const pkg::log::Entry& log,
                                                       syslogsender::Params params = {});

}  // namespace zelk::plugins::logs::syslogpub
