// syslog: the streaming collector compiled into the daemon that receives syslog messages. For
// each task it runs one syslog server on a UDP, TCP (optionally TLS) or unix datagram address,
// drops the messages under the task's priority and severity floors, and turns each other message
// into a log line metric: its value is the message as received, its namespace carries the
// sender's IP address and the message's host name.
//
//   RegisterEmbeddedPlugin(syslog::kPluginName, PluginType::kStreamingCollector,
//                          syslog::kPluginVersion, creator);  // std::make_shared<Collector>()
//
// The address is bound when the task is loaded, so a port in use (or a unix socket another
// listener holds) fails the load, and with it the task's creation or start, with the bind's
// error. The first collect call serves the socket bound at load; a later one (the stream started
// again) binds anew. Unload closes the task's parts queue, stops the server and waits for its
// threads: the collect call returns at once, held connections are closed and the port is free
// for the next task.
//
// Under a burst the server hands messages over in batches through bounded queues, and the
// collector adds each batch's metrics in one go; when AddMetric waits (the collect context holds
// its bound), the queues fill and the reading slows: TCP senders are held back by their window,
// and a datagram socket's buffer fills, so the kernel drops datagrams, which the server counts
// and logs with their count (at most once a minute, and once when the task stops).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "syslog-server/server.h"
#include "zelk-nvutils/time/duration.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::logs::syslog {

namespace plugin = plugin_lib::v2::plugin;
using nvutils::time::Duration;

inline constexpr char kPluginName[] = "syslog";
inline constexpr char kPluginVersion[] = "17.4.8";

struct ServerConfig {
  std::string Protocol = "udp";      // "protocol": "udp", "tcp" or "unix"
  std::string Host = "127.0.0.1";    // "host"
  int Port = 4514;                   // "port"
  Duration Timeout{};                // "timeout": read time-out of stream connections
  int UdpReadBufferSize = 10485760;  // "udp_read_buffer_size"
  int MessageBufferSize = 1024;      // "message_buffer_size": the datagram queue's places
  // "max_connections": TCP connections served at once; past it new ones are closed.
  int MaxConnections = static_cast<int>(syslog_server::Server::kDefaultMaxConnections);
  // "unix_allow_shared_folder": the unix socket may live in a folder that other users can
  // write (and so replace the socket in).
  bool UnixAllowSharedFolder = false;
};

struct TlsConfig {
  std::string CertPath;   // "cert_path"
  std::string KeyPath;    // "key_path"
  std::string CaPath;     // "ca_path": clients must present a certificate this CA signed
  bool Insecure = false;  // "insecure": accepted; a listener verifies its clients regardless
};

struct SyslogConfig {
  std::string Format = "rfc5424";  // "format": "auto", "rfc3164", "rfc5424" or "rfc6587"
  int MinPriority = 0;             // "min_priority": 0 or less keeps every priority
  int MinSeverity = 0;             // "min_severity": 0 or less keeps every severity
};

// A task's configuration; keys in any case, unknown keys ignored.
struct Configuration {
  ServerConfig Server;
  std::optional<TlsConfig> Tls;  // "tls"
  SyslogConfig Syslog;
};

// Errors: "can't unmarshal syslog json: <decoder's error>", "unsupported syslog format: <value>",
// "unsupported protocol: <value>", "incomplete TLS settings", "max_connections must be at least
// 1: <value>".
Result<Configuration> Parse(std::string_view raw);

// The read time-out of stream connections in whole milliseconds.
int64_t TimeoutMilliseconds(const Duration& timeout);

// The listen address: "host:port", an IPv6 host in brackets.
std::string ListenAddress(const ServerConfig& server);

// What a message contributes to its metric.
struct syslogMetrics {
  std::string raw_line;
  std::string ip_address;
  std::string hostname;
};
// From a message's parts; unix messages (`unix_socket`) come from 127.0.0.1. Errors: "could not
// find <key> key in map", "could not cast <key> value to string", "could not split client
// address to host ip address".
Result<syslogMetrics> getSyslogMetrics(syslog_server::LogParts parts, bool unix_socket);

// A host name as a namespace element can carry it: "_" for each byte the element cannot hold
// ("/", brackets, bytes outside ASCII, control bytes).
std::string NamespaceSafe(std::string_view name);

// The example task of the plugin (YAML, beginning with "---").
std::string exampleConfig();

// The service of one task.
class Syslog {
 public:
  // The bound of the parts queue between the server's threads and the collector.
  static constexpr size_t kPartsQueueItems = 4096;
  static constexpr size_t kPartsQueueBytes = size_t{8} << 20;

  ~Syslog();
  Syslog(const Syslog&) = delete;
  Syslog& operator=(const Syslog&) = delete;

  // A server bound to the configured address and not yet booted; errors: "could not read
  // cert/key pair: <reason>", "could not create syslog server: <reason>". An empty host (every
  // interface) is logged at warning level with the bound address.
  static Result<std::unique_ptr<syslog_server::Server>> Listen(const Configuration& config,
                                                               const pkg::log::Entry& lg);
  // The service around `bound` (from Listen), or around a server it binds now (errors as
  // Listen's).
  static Result<std::shared_ptr<Syslog>> New(plugin::CollectContext& ctx,
                                             const Configuration& config,
                                             std::unique_ptr<syslog_server::Server> bound = {});
  // Boots the server and forwards messages until Stop.
  Result<void> Start();
  // Ends Start, stops the server and waits for its threads.
  Result<void> Stop();

  // The bound address (tests listen on port 0).
  std::string Address() const;

 private:
  using Filter = std::function<bool(const syslog_server::LogParts&)>;
  // What the metrics of one sender address and host name share: the namespace and the tags.
  struct Route {
    std::string ns;
    plugin::Modifiers modifiers;
  };
  Syslog(plugin::CollectContext& ctx, syslog_server::LogPartsChannel parts)
      : ctx_(ctx), parts_(std::move(parts)) {}
  void Forward(syslog_server::LogParts& parts, const pkg::log::Entry& lg, bool trace);
  const Route& RouteOf(const std::string& ip_address, const std::string& hostname);

  plugin::CollectContext& ctx_;
  syslog_server::LogPartsChannel parts_;
  std::unique_ptr<syslog_server::Server> server_;
  Filter priority_filter_;
  Filter severity_filter_;
  bool unix_socket_ = false;
  bool stream_ = false;
  // By sender address and host name; emptied when it grows past a bound.
  std::unordered_map<std::string, Route> routes_;
  std::string route_key_;
  std::once_flag stopped_;
  Result<void> stop_result_;
};

// The server a load bound, kept in the task's context until a collect call takes it or the task
// is unloaded.
class BoundServer {
 public:
  explicit BoundServer(std::unique_ptr<syslog_server::Server> server)
      : server_(std::move(server)) {}
  std::unique_ptr<syslog_server::Server> Take() {
    std::lock_guard lock(mu_);
    return std::move(server_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<syslog_server::Server> server_;
};

class Collector final : public plugin::StreamingCollector,
                        public plugin::DefinableCollector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;
};

}  // namespace zelk::plugins::logs::syslog
