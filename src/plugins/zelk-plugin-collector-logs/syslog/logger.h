// The syslog forwarder: the only way out of the log forwarder. Each line a source hands over
// becomes one syslog packet of the configured log service (travik or kandrel), waits on a queue
// of 100 packets, and one write thread delivers what waits, in order, over one TCP, TLS or UDP
// connection: as one write on TCP and TLS, sendmmsg(2) on UDP. A packet is never given up: after
// a failed write the connection is closed and the packets not written go again, a retry pause
// (10 s) apart, over a new connection. Only a packet the transport refuses every time (a datagram
// over the size limit) ends as one failed line.
//
//   auto lg = Logger::NewLogger("web01", APIServiceType::kKandrel, "127.0.0.1", 6514, "tls",
//                               "", pem, 30s, 30s, /*global_stats=*/true, log);
//   if (!lg) return lg.error();  // the first connection failed: nothing runs
//   (*lg)->Start();
//   (*lg)->Write("hello", "app");
//   (*lg)->Close();
//
// Guarantees: see sender::Sender. Counters follow each packet: when its delivery ends, its bytes
// (as written, with the line feed on TCP and TLS) and the attempts it took; each failed write,
// and each failed dial of a reconnection before a write, counts one failed attempt at once. Close
// ends a retrying delivery and releases writers held by a full queue; after Close the write thread
// touches neither the old connection nor the error queue, and no thread outlives the logger.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "plugins/zelk-plugin-collector-logs/sender/sender.h"
#include "plugins/zelk-plugin-collector-logs/sender/stats.h"
#include "plugins/zelk-plugin-collector-logs/syslog/packet/packet.h"

namespace zelk::plugins::logs::syslogsender {
class Logger;
}

namespace zelk::plugins::collectorlogs::syslog {

// The log service: 1 travik, 2 kandrel; 0 is refused.
enum class APIServiceType : int { kNone = 0, kTravik = 1, kKandrel = 2 };

// The settings of one forwarder.
struct Config {
  std::string Hostname{};
  APIServiceType APIService = APIServiceType::kNone;
  std::string APIHost{};
  int APIPort = 0;
  std::string APIProtocol{};  // "tcp", "tls" or "udp", lower case only
  std::string Token{};        // travik's customer token; kandrel does not use it
  // PEM text of the trusted roots for TLS; std::nullopt: the system's roots.
  std::optional<std::string> RootCAs{};
  std::chrono::nanoseconds ConnectTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(30)};
  bool GlobalStatsMetrics = false;
};

// Knobs only tests change.
struct Params {
  // The pause after a failed write or connection attempt.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(10);
  // The packets the queue holds before a hand-over waits.
  size_t queue_packets = 100;
};

// The TLS 1.2 suites offered, in this order (OpenSSL's names).
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-GCM-SHA384";

class Logger final : public sender::Sender {
 public:
  // Builds the forwarder and opens its first connection. Fails with "invalid logging service"
  // for service 0, "network protocol X not supported" for another protocol text, or the first
  // connection's error; a failed logger is not returned, so nothing of it runs.
  static Result<std::shared_ptr<Logger>> NewLogger(
      std::string_view hostname, APIServiceType service, std::string_view host, int port,
      std::string_view protocol, std::string_view token, std::optional<std::string> root_cas,
      std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds write_timeout,
      bool global_stats, const pkg::log::Entry& log, Params params = {});

  ~Logger() override;

  Result<void> Close() override;
  pkg::sync::Channel<Error> ErrorsChan() const override;
  std::shared_ptr<sender::Stats> LoggerStats() const override { return stats_; }
  void Start() override;
  void Write(std::string_view message, std::string_view tag) override;
  void WriteLines(std::span<const std::string_view> messages, std::string_view tag) override;

  // The statistic of that identifier (see sender::Stats::GetStatValue).
  int64_t GetStatValue(std::string_view id) const { return stats_->GetStatValue(id); }

  const Config& conf() const { return conf_; }
  // The address dialled: host:port, or [host]:port when the host holds a ":".
  const std::string& url() const;
  // Packets waiting on the queue, for tests.
  size_t Queued() const;

 private:
  Logger() = default;

  Config conf_;
  std::shared_ptr<sender::Stats> stats_;
  pkg::log::Entry log_f_;
  size_t chunk_ = 100;
  // What precedes the message in a packet of the configured service.
  packet::HeaderBuilder header_;
  std::mutex mu_;  // over started_ and closed_
  bool started_ = false;
  bool closed_ = false;
  std::shared_ptr<logs::syslogsender::Logger> sender_;
};

// The address of host and port: "[host]:port" when the host holds a ":", else "host:port".
std::string Address(std::string_view host, int port);

}  // namespace zelk::plugins::collectorlogs::syslog
