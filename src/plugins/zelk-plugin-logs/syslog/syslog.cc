#include "plugins/zelk-plugin-logs/syslog/syslog.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/json/bind.h"
#include "pkg/netutil/netutil.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-logs/senders/metric.h"
#include "syslog-server/format.h"
#include "zelk-nvutils/time/duration_json.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::logs::syslog {
namespace {

namespace json = pkg::json;
namespace log = pkg::log;
namespace ss = syslog_server;

constexpr char kConfigKey[] = "collector_config";
constexpr char kServiceKey[] = "collector_service";
constexpr char kBoundKey[] = "collector_bound_server";
constexpr char kDescription[] = "syslog message";

const json::Record<ServerConfig>& ServerRecord() {
  static const auto* r = new json::Record<ServerConfig>(
      json::Record<ServerConfig>("Server")
          .Field("protocol", &ServerConfig::Protocol)
          .Field("host", &ServerConfig::Host)
          .Field("port", &ServerConfig::Port)
          .Field("timeout", &ServerConfig::Timeout, nvutils::time::DurationCodec())
          .Field("udp_read_buffer_size", &ServerConfig::UdpReadBufferSize)
          .Field("message_buffer_size", &ServerConfig::MessageBufferSize)
          .Field("max_connections", &ServerConfig::MaxConnections)
          .Field("unix_allow_shared_folder", &ServerConfig::UnixAllowSharedFolder));
  return *r;
}

const json::Record<TlsConfig>& TlsRecord() {
  static const auto* r = new json::Record<TlsConfig>(json::Record<TlsConfig>("TLS")
                                                         .Field("cert_path", &TlsConfig::CertPath)
                                                         .Field("key_path", &TlsConfig::KeyPath)
                                                         .Field("ca_path", &TlsConfig::CaPath)
                                                         .Field("insecure", &TlsConfig::Insecure));
  return *r;
}

const json::Record<SyslogConfig>& SyslogRecord() {
  static const auto* r =
      new json::Record<SyslogConfig>(json::Record<SyslogConfig>("Syslog")
                                         .Field("format", &SyslogConfig::Format)
                                         .Field("min_priority", &SyslogConfig::MinPriority)
                                         .Field("min_severity", &SyslogConfig::MinSeverity));
  return *r;
}

const json::Record<Configuration>& ConfigRecord() {
  static const auto* r = new json::Record<Configuration>(
      json::Record<Configuration>("Configuration")
          .Field("server", &Configuration::Server, ServerRecord())
          .Field("tls", &Configuration::Tls, json::OptionalOf(TlsRecord()))
          .Field("syslog", &Configuration::Syslog, SyslogRecord()));
  return *r;
}

const ss::Format& FormatOf(std::string_view name) {
  if (name == "auto") return ss::Automatic();
  if (name == "rfc3164") return ss::RFC3164();
  if (name == "rfc6587") return ss::RFC6587();
  return ss::RFC5424();
}

// The text part under `key`, to move from.
Result<std::string*> TextPart(ss::LogParts& parts, std::string_view key) {
  ss::PartValue* v = parts.Find(key);
  if (v == nullptr) return Failf("could not find {} key in map", key);
  auto* s = std::get_if<std::string>(v);
  if (s == nullptr) return Failf("could not cast {} value to string", key);
  return s;
}

// A filter that keeps a message whose integer part `key` is at least `floor`.
std::function<bool(const ss::LogParts&)> AtLeast(std::string key, int floor) {
  return [key = std::move(key), floor](const ss::LogParts& parts) {
    const ss::PartValue* v = parts.Find(key);
    const auto* n = v == nullptr ? nullptr : std::get_if<int64_t>(v);
    return n != nullptr && *n >= floor;
  };
}

}  // namespace

Result<Configuration> Parse(std::string_view raw) {
  Configuration c;
  if (auto r = json::Decode(raw, c, ConfigRecord()); !r) {
    return Unexpected(Wrapf(r.error(), "can't unmarshal syslog json: {}"));
  }
  const std::string& f = c.Syslog.Format;
  if (f != "auto" && f != "rfc3164" && f != "rfc5424" && f != "rfc6587") {
    return Failf("unsupported syslog format: {}", f);
  }
  const std::string& p = c.Server.Protocol;
  if (p != "tcp" && p != "udp" && p != "unix") return Failf("unsupported protocol: {}", p);
  if (c.Tls && (c.Tls->KeyPath.empty() || c.Tls->CertPath.empty() || c.Tls->CaPath.empty())) {
    return Fail("incomplete TLS settings");
  }
  if (c.Server.MaxConnections < 1) {
    return Failf("max_connections must be at least 1: {}", c.Server.MaxConnections);
  }
  return c;
}

int64_t TimeoutMilliseconds(const Duration& timeout) { return timeout.count() / 1000000; }

std::string ListenAddress(const ServerConfig& server) {
  return pkg::netutil::JoinHostPort(server.Host, std::to_string(server.Port));
}

Result<syslogMetrics> getSyslogMetrics(ss::LogParts parts, bool unix_socket) {
  syslogMetrics m;
  auto raw = TextPart(parts, "raw_line");
  if (!raw) return Unexpected(raw.error());
  m.raw_line = std::move(**raw);
  auto client = TextPart(parts, "client");
  if (!client) return Unexpected(client.error());
  if (unix_socket) {
    // A unix socket's sender is on this machine; its address is a path or nothing.
    m.ip_address = "127.0.0.1";
  } else {
    auto hp = pkg::netutil::SplitHostPort(**client);
    if (!hp) return Fail("could not split client address to host ip address");
    m.ip_address = std::move(hp->host);
  }
  auto host = TextPart(parts, "hostname");
  if (!host) return Unexpected(host.error());
  m.hostname = std::move(**host);
  return m;
}

std::string NamespaceSafe(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || c == '/' || c == '[' || c == ']') c = '_';
  }
  // An element in braces would be read as a pattern.
  if (!out.empty() && out.front() == '{') out.front() = '_';
  if (!out.empty() && out.back() == '}') out.back() = '_';
  return out;
}

// ---- the service ----

Result<std::unique_ptr<ss::Server>> Syslog::Listen(const Configuration& config,
                                                   const log::Entry& lg) {
  auto server = std::make_unique<ss::Server>();
  server->SetLogger(lg);
  server->SetFormat(&FormatOf(config.Syslog.Format));
  server->SetTimeout(TimeoutMilliseconds(config.Server.Timeout));
  server->SetDatagramChannelSize(static_cast<size_t>(std::max(0, config.Server.MessageBufferSize)));
  server->SetDatagramReadBufferSize(config.Server.UdpReadBufferSize);
  server->SetMaxConnections(static_cast<size_t>(std::max(1, config.Server.MaxConnections)));
  server->SetAllowSharedSocketFolder(config.Server.UnixAllowSharedFolder);
  const std::string& protocol = config.Server.Protocol;
  const std::string address = protocol == "unix"
                                  ? fmt::format("{}:{}", config.Server.Host, config.Server.Port)
                                  : ListenAddress(config.Server);
  Result<void> listened;
  if (protocol == "tcp" && config.Tls) {
    auto tls = ss::LoadTlsContext(config.Tls->CertPath, config.Tls->KeyPath, config.Tls->CaPath);
    if (!tls) return Unexpected(Wrapf(tls.error(), "could not read cert/key pair: {}"));
    listened = server->ListenTCPTLS(address, *tls);
  } else if (protocol == "tcp") {
    listened = server->ListenTCP(address);
  } else if (protocol == "unix") {
    listened = server->ListenUnixgram(address);
  } else {
    listened = server->ListenUDP(address);
  }
  if (!listened) {
    Error err = listened.error();
    if (err.Kind() == ss::kSharedSocketFolderKind) {
      err = Error::Wrap(err.Text() + " (server/unix_allow_shared_folder allows it)", err);
    }
    return Unexpected(Wrapf(err, "could not create syslog server: {}"));
  }
  if (protocol != "unix" && config.Server.Host.empty()) {
    const std::string bound =
        protocol == "tcp" ? server->ListenerAddress() : server->DatagramAddress();
    lg.WithFields({{"syslog-addr", bound}, {"syslog-protocol", protocol}})
        .Warn("Syslog server listens on every interface (server/host is empty)");
  }
  lg.WithFields({{"syslog-addr", address}, {"syslog-protocol", protocol}})
      .Debug("Created new syslog server");
  return server;
}

Result<std::shared_ptr<Syslog>> Syslog::New(plugin::CollectContext& ctx,
                                            const Configuration& config,
                                            std::unique_ptr<ss::Server> bound) {
  if (!bound) {
    auto listened = Listen(config, ctx.Logger());
    if (!listened) return Unexpected(listened.error());
    bound = std::move(*listened);
  }
  ss::LogPartsChannel parts({.items = kPartsQueueItems, .bytes = kPartsQueueBytes});
  std::shared_ptr<Syslog> s(new Syslog(ctx, parts));
  s->server_ = std::move(bound);
  s->server_->SetHandler(std::make_shared<ss::ChannelHandler>(parts));
  if (config.Syslog.MinPriority > 0) {
    s->priority_filter_ = AtLeast("priority", config.Syslog.MinPriority);
  }
  if (config.Syslog.MinSeverity > 0) {
    s->severity_filter_ = AtLeast("severity", config.Syslog.MinSeverity);
  }
  s->unix_socket_ = config.Server.Protocol == "unix";
  s->stream_ = config.Server.Protocol == "tcp";
  return s;
}

Syslog::~Syslog() { (void)Stop(); }

std::string Syslog::Address() const {
  return stream_ ? server_->ListenerAddress() : server_->DatagramAddress();
}

Result<void> Syslog::Start() {
  const log::Entry lg = ctx_.Logger();
  lg.Info("Starting syslog server");
  if (auto r = server_->Boot(); !r) {
    lg.WithError(r.error()).Error("Stopped forwarding syslog lines");
    return r;
  }
  const bool trace = lg.Enabled(log::Level::kTrace);
  for (;;) {
    std::optional<std::vector<ss::LogParts>> batch;
    // The task's end stops the server as an unload does.
    if (pkg::sync::Select().RecvBatch(parts_, &batch).Closed(ctx_.Done()).Run() == 1) {
      (void)Stop();
      break;
    }
    if (!batch) break;
    for (ss::LogParts& parts : *batch) {
      // A task that ended drops the rest of its batch with it, rather than failing (and logging)
      // each message.
      if (ctx_.IsDone()) break;
      Forward(parts, lg, trace);
    }
  }
  lg.Info("Stopped syslog server listener");
  return {};
}

namespace {

// Senders and host names whose namespace and tags are kept for the next message.
constexpr size_t kMaxRoutes = 1024;

}  // namespace

const Syslog::Route& Syslog::RouteOf(const std::string& ip_address, const std::string& hostname) {
  std::string& key = route_key_;
  key.assign(ip_address);
  key += '\0';
  key += hostname;
  if (auto it = routes_.find(key); it != routes_.end()) return it->second;
  if (routes_.size() >= kMaxRoutes) routes_.clear();
  // One table of the three tags, which every metric of this sender shares.
  Route route{senders::SyslogNamespace(ip_address, NamespaceSafe(hostname)),
              {plugin::MetricTags(plugin::TagMap{
                  {"source", "syslog"}, {"ip_address", ip_address}, {"hostname", hostname}})}};
  return routes_.emplace(key, std::move(route)).first->second;
}

void Syslog::Forward(ss::LogParts& parts, const log::Entry& lg, bool trace) {
  if (priority_filter_ && !priority_filter_(parts)) {
    if (trace) lg.Trace("Filtered out (cause: Priority)");
    return;
  }
  if (severity_filter_ && !severity_filter_(parts)) {
    if (trace) lg.Trace("Filtered out (cause: Severity)");
    return;
  }
  auto m = getSyslogMetrics(std::move(parts), unix_socket_);
  if (!m) {
    lg.WithError(m.error()).Warn("getting syslog metric failed");
    return;
  }
  if (m->hostname.empty()) m->hostname = "localhost";
  const Route& route = RouteOf(m->ip_address, m->hostname);
  auto r = ctx_.AddMetric(route.ns, std::move(m->raw_line), route.modifiers);
  if (!r) lg.WithError(r.error()).Error("Failed to forward syslog line");
}

Result<void> Syslog::Stop() {
  std::call_once(stopped_, [this] {
    ctx_.Logger().Info("Stoping syslog server");
    parts_.Close();
    stop_result_ = server_->Kill();
    server_->Wait();
  });
  return stop_result_;
}

// ---- the plugin ----

Result<void> Collector::PluginDefinition(plugin::CollectorDefinition& def) {
  def.DefineMetric(senders::kSyslogMetric, "", true, kDescription);
  return def.DefineExampleConfig(exampleConfig());
}

Result<void> Collector::Load(plugin::Context& ctx) {
  auto cfg = Parse(ctx.RawConfig());
  if (!cfg) return Unexpected(Wrapf(cfg.error(), "invalid configuration: {}"));
  // Bound here, so that an address in use fails the task's start with the bind's error rather
  // than each stream that follows.
  auto server = Syslog::Listen(*cfg, ctx.Logger());
  if (!server) return Unexpected(server.error());
  ctx.Store(kConfigKey, std::move(*cfg));
  ctx.Store(kBoundKey, std::make_shared<BoundServer>(std::move(*server)));
  return {};
}

Result<void> Collector::StreamingCollect(plugin::CollectContext& ctx) {
  const log::Entry lg = ctx.Logger().With("function", "Collect");
  Configuration cfg;
  if (auto r = ctx.LoadTo(kConfigKey, &cfg); !r) {
    lg.WithError(r.error()).Error("can't load configuration data from context");
    return r;
  }
  std::shared_ptr<BoundServer> bound;
  std::unique_ptr<ss::Server> server;
  if (ctx.LoadTo(kBoundKey, &bound) && bound) server = bound->Take();
  auto service = Syslog::New(ctx, cfg, std::move(server));
  if (!service) return Unexpected(service.error());
  ctx.Store(kServiceKey, *service);
  if (auto r = (*service)->Start(); !r) {
    lg.WithError(r.error()).Error("Could not start syslog server");
    return r;
  }
  return {};
}

Result<void> Collector::Unload(plugin::Context& ctx) {
  // A socket bound at load that no collect call took is closed (and its unix path removed).
  std::shared_ptr<BoundServer> bound;
  bool released = false;
  if (ctx.LoadTo(kBoundKey, &bound) && bound) released = bound->Take() != nullptr;
  std::shared_ptr<Syslog> service;
  auto r = ctx.LoadTo(kServiceKey, &service);
  // A task that never streamed has only the bound socket, now closed.
  if ((!r || !service) && released) return {};
  if (!r || !service) {
    log::Entry lg;
    if (!r) lg = lg.WithError(r.error());
    lg.Error("Can't load configuration data from context");
    return {};
  }
  if (auto s = service->Stop(); !s) {
    log::Entry().WithError(s.error()).Error("Could not stop syslog server");
    return s;
  }
  return {};
}

}  // namespace zelk::plugins::logs::syslog
