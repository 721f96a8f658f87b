#include "holt-plugin-lib/pkg/holt/plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/core.h>

#include "holt-api-public/holt-client/messages/deprecated_fields.h"
#include "holt-plugin-lib/pkg/holt/connect.h"
#include "holt-plugin-lib/pkg/holt/dump.h"
#include "holt-plugin-lib/pkg/holt/signals.h"
#include "holt-plugin-lib/pkg/routine/routine.h"
#include "pkg/duration/duration.h"
#include "pkg/paths/paths.h"
#include "pkg/redact/redact.h"
#include "pkg/sync/select.h"

namespace zelk::holt_plugin_lib::pkg::holt {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
namespace value = ::zelk::pkg::value;
namespace routine = ::zelk::holt_plugin_lib::pkg::routine;

constexpr char kContentType[] = "qv-jex-content-type";

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cause with which Wait ends a Plugin whose tasks all ended; never reported.
const Error& AllTasksDone() {
  static const Error& e = *new Error("all tasks done");
  return e;
}

const Error& ShutdownCause() {
  static const Error& e = *new Error("shutdown");
  return e;
}

Option IntervalOption(Duration options::*field, const char* name, Duration d) {
  return [field, name, d](Plugin&, options& o) -> Result<> {
    if (d <= Duration::zero()) {
      return Failf("invalid {}: {}", name, ::zelk::pkg::duration::Format(d));
    }
    o.*field = d;
    return {};
  };
}

value::Value HeadersValue(const jex::JexMessage& msg) {
  value::Map m;
  if (msg.Headers) {
    for (auto& [name, values] : msg.Headers->GetAllHeadersAsMap()) {
      value::List l(values.begin(), values.end());
      m.emplace_back(value::Value(name), value::Value(std::move(l)));
    }
  }
  return value::Value(std::move(m));
}

}  // namespace

Result<HealthCheckResponse> defaultHealthCheckHandler::HealthCheck(const zsync::Context&) {
  HealthCheckResponse r;
  r.set_status_message("Not implemented");
  ::quorvel::holtclient::messages::SetIsHealthy(&r, false);
  r.set_update_time_unix(NowUnix());
  r.set_status_code(HealthCheckResponse::STATUS_CODE_UNSPECIFIED);
  return r;
}

// ---- options ----

Option WithPluginID(std::string id) {
  return [id = std::move(id)](Plugin&, options& o) -> Result<> {
    o.pluginID = id;
    return {};
  };
}

Option WithInstanceID(std::string id) {
  return [id = std::move(id)](Plugin&, options& o) -> Result<> {
    o.instanceID = id;
    return {};
  };
}

Option WithPort(int port) {
  return [port](Plugin&, options& o) -> Result<> {
    if (port != 0 && port < 1024) return Fail("invalid port number");
    o.port = port;
    return {};
  };
}

Option WithMaxGRPCMessageSize(int64_t size) {
  return [size](Plugin&, options& o) -> Result<> {
    if (size < 0) return Fail("invalid message size");
    o.maxGRPCMMessageSize = size;
    return {};
  };
}

Option WithConfigDumpFormat(std::string format) {
  return [format = std::move(format)](Plugin&, options& o) -> Result<> {
    if (format != kDumpFormatYAML && format != kDumpFormatJSON && format != kDumpFormatGob) {
      return Failf("invalid configuration dump format: {}", format);
    }
    o.cfgDumpFormat = format;
    return {};
  };
}

Option WithStorageDir(std::string dir) {
  return [dir = std::move(dir)](Plugin&, options& o) -> Result<> {
    o.storageDir = dir;
    return {};
  };
}

Option WithOutboxDir(std::string dir) {
  return [dir = std::move(dir)](Plugin&, options& o) -> Result<> {
    o.outboxDir = dir;
    return {};
  };
}

Option WithConnectivityCheckInterval(Duration d) {
  return IntervalOption(&options::connectivityCheckInterval, "connectivity check interval", d);
}
Option WithHealthcheckTimeout(Duration d) {
  return IntervalOption(&options::healthcheckTimeout, "health check timeout", d);
}
Option WithHealthcheckMaxInterval(Duration d) {
  return IntervalOption(&options::healthcheckMaxInterval, "health check max interval", d);
}
Option WithSyncConfigInterval(Duration d) {
  return IntervalOption(&options::syncConfigInterval, "sync config interval", d);
}
Option WithSyncConfigResultProcessingTimeout(Duration d) {
  return IntervalOption(&options::syncConfigResultProcessingTimeout,
                        "sync config result processing timeout", d);
}
Option WithGetMessagesRetryWait(Duration d) {
  return IntervalOption(&options::getMessagesRetryWait, "get messages retry wait", d);
}

Option WithSyncConfigHandler(std::shared_ptr<SyncConfigHandler> handler) {
  return [handler = std::move(handler)](Plugin& p, options&) -> Result<> {
    if (!handler) return Fail("invalid sync configuration handler");
    p.syncConfigHandler = handler;
    return {};
  };
}

Option WithRefreshSettingsHandler(std::shared_ptr<RefreshSettingsHandler> handler) {
  return [handler = std::move(handler)](Plugin& p, options&) -> Result<> {
    if (!handler) return Fail("invalid refresh settings handler");
    p.refreshSettingsHandler = handler;
    return {};
  };
}

Option WithHealthCheckHandler(std::shared_ptr<HealthCheckHandler> handler) {
  return [handler = std::move(handler)](Plugin& p, options&) -> Result<> {
    if (!handler) return Fail("invalid health check handler");
    p.healthCheckHandler = handler;
    return {};
  };
}

Option WithMessageHandler(std::string content_type, MessageHandler handler) {
  return [content_type = std::move(content_type), handler = std::move(handler)](
             Plugin& p, options&) -> Result<> {
    if (!handler) return Fail("invalid message handler");
    p.messagesHandlers[content_type].push_back(handler);
    return {};
  };
}

namespace internal {
Option WithConnector(Connector connector) {
  return [connector = std::move(connector)](Plugin& p, options&) -> Result<> {
    p.connector_ = connector;
    return {};
  };
}
}  // namespace internal

// ---- creation ----

Plugin::Plugin()
    : config(std::make_shared<options>()),
      syncConfRequest(0),
      refreshSettingsRequest(0),
      shutdownRequest(0),
      syncConfigHandler(std::make_shared<defaultSyncConfigHandler>()),
      refreshSettingsHandler(std::make_shared<defaultRefreshSettingsHandler>()),
      healthCheckHandler(std::make_shared<defaultHealthCheckHandler>()),
      lastHealthcheck(NowUnix()) {}

Result<std::shared_ptr<Plugin>> NewPlugin(std::vector<Option> opts) {
  std::shared_ptr<Plugin> p(new Plugin());
  for (auto& opt : opts) {
    if (!opt) continue;
    if (auto r = opt(*p, *p->config); !r) {
      return Fail(Wrapf(r.error(), "failed to set option: {}"));
    }
  }
  if (auto r = p->preparePaths(); !r) return Fail(r.error());
  return p;
}

Result<> Plugin::preparePaths() {
  options& o = *config;
  if (o.pluginID.empty()) {
    zlog::Entry().Warn(
        "Plugin ID was not set. It impacts proper outbox and plugin-storage paths evaluation.");
  }
  if (o.storageDir == kDefaultStorageDir) {
    o.storageDir = ::zelk::pkg::paths::Join({o.storageDir, o.pluginID, o.instanceID});
  }
  if (o.outboxDir == kDefaultOutboxDir) {
    o.outboxDir = ::zelk::pkg::paths::Join({o.outboxDir, o.pluginID, o.instanceID});
  }
  auto storage = ::zelk::pkg::paths::Abs(o.storageDir);
  if (!storage) return Fail(storage.error());
  o.storageDir = *storage;
  auto outbox = ::zelk::pkg::paths::Abs(o.outboxDir);
  if (!outbox) return Fail(outbox.error());
  o.outboxDir = *outbox;
  return {};
}

Plugin::~Plugin() {
  if (started_) {
    cancel(ShutdownCause());
    (void)Wait();
  }
}

std::string Plugin::StorageDirForTest() const { return config->storageDir; }
std::string Plugin::OutboxDirForTest() const { return config->outboxDir; }

// ---- start and end ----

void Plugin::cancel(const Error& cause) {
  if (cancelFn) cancelFn(cause);
}

void Plugin::startTask(const char* name, std::function<Result<>()> fn) {
  wg.Add(1);
  routine::Run(
      [this, fn = std::move(fn)] {
        struct Done {
          zsync::WaitGroup* wg;
          ~Done() { wg->Done(); }
        } done{&wg};
        if (auto r = fn(); !r) cancel(r.error());
      },
      {routine::WithFuncName(name), routine::WithLogger(log_)});
}

Result<> Plugin::Start(const zsync::Context& parent) {
  if (started_) return Fail("plugin already started");
  started_ = true;
  auto [c, cancel_fn] = zsync::WithCancelCause(parent);
  ctx = c;
  cancelFn = cancel_fn;
  log_ = zlog::Entry().With("scope", "holtPlugin.Start()");

  // The handler is in place before Start returns, so a signal sent once the component reported
  // its start is never lost to the default action.
  auto subscription = internal::SignalSubscription::Subscribe();
  if (!subscription) return Fail(subscription.error());
  std::shared_ptr<internal::SignalSubscription> sub(std::move(*subscription));
  startTask("handleSignals", [this, sub]() mutable -> Result<> {
    zsync::Select().Recv(sub->Signals()).Done(ctx).Run();
    sub.reset();
    return Unexpected(Wrapf(zsync::Canceled(), "signaled: {}"));
  });
  startTask("shutdownRequest", [this] { return shutdownTask(); });

  auto agent = connectAgent(ctx);
  if (!agent) return Fail(Wrapf(agent.error(), "failed to connect to KET Agent: {}"));
  certificateData = agent->certificates;
  conn = agent->conn;
  {
    std::lock_guard lock(client_mu_);
    client_ = agent->client;
  }

  startTask("assertAgentConnectivity", [this] { return assertAgentConnectivity(); });
  startTask("getMessages", [this] { return getMessages(); });
  startTask("refreshSettings", [this] { return refreshSettings(); });

  // The saved dump is replayed before the first sync can run: otherwise that sync could save in
  // the default format before the dump found had set it, and the replay then undo its result.
  auto loaded = LoadConfiguration(ctx);
  startTask("syncConfiguration", [this] { return syncConfiguration(); });
  if (!loaded) return Fail(Wrapf(loaded.error(), "failed to load configuration: {}"));
  return {};
}

Result<internal::Agent> Plugin::connectAgent(const zsync::Context& c) {
  if (connector_) return connector_(c, *config);
  return internal::DialAgent(c, *config);
}

void Plugin::UseConnection(std::shared_ptr<::grpc::Channel> c) {
  auto client = internal::NewAgentClient(c);
  conn = std::move(c);
  std::lock_guard lock(client_mu_);
  client_ = std::move(client);
}

Result<> Plugin::Wait() {
  if (!started_) return {};
  wg.Wait();
  std::lock_guard wait_lock(wait_mu_);
  if (!waited_) {
    waited_ = true;
    cancel(AllTasksDone());
    // The connection is dropped only after every task has ended; a caller's calls still in
    // flight keep their own reference to the client.
    {
      std::lock_guard lock(client_mu_);
      client_.reset();
    }
    conn.reset();
  }
  auto cause = ctx.Cause();
  if (!cause || cause->SameIdentity(ShutdownCause()) || cause->SameIdentity(AllTasksDone())) {
    return {};
  }
  return Unexpected(*cause);
}

Result<> Plugin::Stop() {
  cancel(ShutdownCause());
  return Wait();
}

Result<> Plugin::Run(const zsync::Context& c) {
  if (auto r = Start(c); !r) return r;
  return Wait();
}

CertificateData Plugin::Certificates() const { return certificateData; }

Result<> Plugin::shutdownTask() {
  zsync::Select().Recv(shutdownRequest).Done(ctx).Run();
  return Unexpected(ShutdownCause());
}

Result<> Plugin::assertAgentConnectivity() {
  const auto max = std::chrono::duration_cast<std::chrono::seconds>(config->healthcheckMaxInterval);
  for (;;) {
    if (NowUnix() - lastHealthcheck.load() > max.count()) {
      return Fail("lost connection to KET Agent");
    }
    if (zsync::Select().After(config->connectivityCheckInterval).Done(ctx).Run() == 1) return {};
  }
}

void Plugin::handOver(const zsync::Channel<Request>& queue) {
  zsync::Select().Send(queue, Request{}).Done(ctx).Run();
}

void Plugin::requestLater(const char* name, zsync::Channel<Request> queue) {
  // Counted like the long tasks, so that Wait also joins a hand-over that is still waiting.
  wg.Add(1);
  routine::Run(
      [this, queue] {
        struct Done {
          zsync::WaitGroup* wg;
          ~Done() { wg->Done(); }
        } done{&wg};
        handOver(queue);
      },
      {routine::WithLogger(zlog::Entry()), routine::WithFuncName(name)});
}

// ---- the client operations ----

std::shared_ptr<AgentClient> Plugin::client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

namespace {
Unexpected NotConnected() { return Fail("plugin is not connected to KET Agent"); }
}  // namespace

Result<> Plugin::GetMessages(const zsync::Context& c, const MessageHandler& handler) {
  auto cl = client();
  if (!cl) return NotConnected();
  return cl->GetMessages(c, handler);
}

Result<SyncConfigurationResult> Plugin::SyncConfiguration(const zsync::Context& c,
                                                          int64_t revision) {
  auto cl = client();
  if (!cl) return NotConnected();
  return cl->SyncConfiguration(c, revision);
}

Result<std::shared_ptr<Settings>> Plugin::GetSettings(const zsync::Context& c) {
  auto cl = client();
  if (!cl) return NotConnected();
  return cl->GetSettings(c);
}

Result<std::shared_ptr<KETParams>> Plugin::GetKETParams(const zsync::Context& c) {
  auto cl = client();
  if (!cl) return NotConnected();
  return cl->GetKETParams(c);
}

Result<> Plugin::SendMessage(const zsync::Context& c, const jex::JexMessage& msg) {
  return sendMessage(c, msg, "");
}

Result<> Plugin::sendMessage(const zsync::Context& c, const jex::JexMessage& msg,
                             std::string_view msg_type) {
  auto cl = client();
  Result<> r = cl ? cl->SendMessage(c, msg) : NotConnected();
  if (!r) {
    zlog::Entry e = zlog::Entry().WithError(r.error()).With("msg_type", std::string(msg_type));
    e = internal::WithStatusFields(e, r.error());
    e.Error("Error sending message");
    return r;
  }
  zlog::Entry().Info(
      fmt::format("{} message sent with payload size: {}", msg_type, msg.Message.size()));
  return {};
}

// ---- messages ----

Result<> Plugin::getMessages() {
  for (;;) {
    auto r = GetMessages(
        ctx, [this](const zsync::Context& c, const jex::JexMessage& m) { messageHandler(c, m); });
    if (ctx.IsDone()) return Unexpected(*ctx.Err());
    if (r) continue;
    zlog::Entry().WithError(r.error()).Error("Failed reading messages stream");
    if (zsync::Select().After(config->getMessagesRetryWait).Done(ctx).Run() == 1) {
      return Unexpected(*ctx.Err());
    }
  }
}

void Plugin::messageHandler(const zsync::Context& c, const jex::JexMessage& msg) {
  zlog::Entry lg = zlog::Entry()
                       .With("msg_headers", HeadersValue(msg))
                       .With("payload_size", static_cast<int64_t>(msg.Message.size()));
  if (ctx.IsDone()) return;
  Result<std::string> type =
      msg.Headers ? msg.Headers->GetValue(kContentType) : Fail("can't get header value: ");
  if (!type) {
    lg.WithError(type.error()).Error("Not a JEX message");
    return;
  }
  const std::string& t = *type;
  if (t == "refresh-settings") {
    requestLater("messageHandler.RefreshSettings", refreshSettingsRequest);
  } else if (t == "sync-configuration") {
    requestLater("messageHandler.SyncConfRequest", syncConfRequest);
  } else if (t == "health-check-request") {
    handleHealthCheck(c);
  } else if (t == "plugin-shutdown-request") {
    lg.Info("Received a graceful shutdown request, will exit");
    handOver(shutdownRequest);
  } else if (t == "qv-holt-rpc-request") {
    std::vector<std::shared_ptr<RPCService>> services;
    {
      std::lock_guard lock(rpc_mu_);
      services = rpcServices;
    }
    for (size_t i = 0; i < services.size(); ++i) {
      jex::JexMessage m = msg;
      if (auto r = services[i]->HandleRequest(c, &m); !r) {
        lg.WithError(r.error())
            .With("rpc-service-name", static_cast<int64_t>(i))
            .Error("Failed to handle RPC request message");
      }
    }
  } else if (t == "qv-holt-rpc-response") {
    std::vector<std::shared_ptr<RPCClient>> clients;
    {
      std::lock_guard lock(rpc_mu_);
      clients = rpcClients;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      jex::JexMessage m = msg;
      if (auto r = clients[i]->HandleResponse(c, &m); !r) {
        lg.WithError(r.error())
            .With("rpc-client-name", static_cast<int64_t>(i))
            .Error("Failed to handle RPC response message");
      }
    }
  } else {
    auto it = messagesHandlers.find(t);
    if (it == messagesHandlers.end() || it->second.empty()) {
      lg.Error("Unknown message type");
      return;
    }
    for (const auto& h : it->second) h(c, msg);
  }
}

void Plugin::handleHealthCheck(const zsync::Context& c) {
  auto response = healthCheckHandler->HealthCheck(c);
  if (!response) {
    zlog::Entry().WithError(response.error()).Error("Failed to read health check response");
    return;
  }
  lastHealthcheck.store(NowUnix());
  std::string payload;
  if (!response->SerializeToString(&payload)) {
    zlog::Entry()
        .WithError(Error("proto: failed to serialize HealthCheckResponse"))
        .Error("Failed to serialize health check response");
    return;
  }
  auto headers = jex::NewEmptyHeaders();
  headers->AppendValue(kContentType, "health-check-response");
  auto [send_ctx, cancel_send] = zsync::WithTimeout(c, config->healthcheckTimeout);
  auto r = sendMessage(send_ctx, jex::NewJexMessage(headers, std::move(payload)),
                       "health check response");
  cancel_send();
  if (!r) zlog::Entry().WithError(r.error()).Error("Failed to send health check message");
}

void Plugin::AddRPCClient(std::shared_ptr<RPCClient> c) {
  std::lock_guard lock(rpc_mu_);
  rpcClients.push_back(std::move(c));
}

void Plugin::AddRPCService(std::shared_ptr<RPCService> s) {
  std::lock_guard lock(rpc_mu_);
  rpcServices.push_back(std::move(s));
}

// ---- settings and configuration ----

Result<> Plugin::refreshSettings() {
  requestLater("firstRefreshSettings", refreshSettingsRequest);
  for (;;) {
    if (zsync::Select().Recv(refreshSettingsRequest).Done(ctx).Run() == 1) return {};
    auto settings = GetSettings(ctx);
    if (!settings) {
      zlog::Entry().WithError(settings.error()).Error("Failed to get settings");
      continue;
    }
    if (auto r = refreshSettingsHandler->ProcessSettings(ctx, *settings); !r) {
      zlog::Entry().WithError(r.error()).Error("Failed to process settings");
    }
  }
}

Result<> Plugin::syncConfiguration() {
  requestLater("firstConfigSync", syncConfRequest);
  auto next_tick = std::chrono::steady_clock::now() + config->syncConfigInterval;
  for (;;) {
    int fired = zsync::Select().Until(next_tick).Recv(syncConfRequest).Done(ctx).Run();
    if (fired == 2) return {};
    if (fired == 0) {
      // A ticker: the next tick stays on the period's grid, and ticks missed while a sync ran
      // collapse into one.
      auto now = std::chrono::steady_clock::now();
      while (next_tick <= now) next_tick += config->syncConfigInterval;
    }
    auto result = SyncConfiguration(ctx, ConfigurationRevision());
    if (!result) {
      zlog::Entry().WithError(result.error()).Error("Error reading config");
      continue;
    }
    auto changed = processConfiguration(ctx, *result);
    if (!changed) {
      zlog::Entry().WithError(changed.error()).Error("Failed to process configuration result");
      continue;
    }
    // The held revision follows what the component has taken in, so the next sync asks from
    // there.
    {
      std::lock_guard lock(config->mu);
      config->revision = result->Revision;
    }
    if (*changed) {
      zlog::Entry().Info("Saving configuration snapshot");
      if (auto r = SaveConfiguration(*result); !r) {
        zlog::Entry().WithError(r.error()).Error("Unable to save configuration");
      }
    } else {
      zlog::Entry().Debug("No configuration changes detected");
    }
  }
}

Result<bool> Plugin::processConfiguration(const zsync::Context& c,
                                          const SyncConfigurationResult& result) {
  zlog::Entry lg = zlog::Entry()
                       .With("serverRevision", result.Revision)
                       .With("revisionHash", result.RevisionHashSHA256)
                       .With("isFull", result.IsFull);
  lg.Debug("Received configuration");
  auto [pctx, cancel_p] = zsync::WithTimeout(c, config->syncConfigResultProcessingTimeout);
  struct Cancel {
    zsync::CancelFunc& f;
    ~Cancel() { f(); }
  } guard{cancel_p};
  auto changed = syncConfigHandler->ProcessResult(pctx, result);
  if (!changed) return Fail(changed.error());
  bool any = *changed;
  for (const auto& rec : result.Records) {
    if (lg.Enabled(zlog::Level::kDebug)) {
      lg.With("revision", rec.Revision)
          .With("key", rec.Key)
          .With("type", rec.Type)
          .With("payload", ::zelk::pkg::redact::MaskJSONText(rec.Payload))
          .Debug("Processing config record");
    }
    auto r = syncConfigHandler->ProcessRecord(pctx, rec);
    if (!r) {
      zlog::Entry().WithError(r.error()).Error("Failed to process configuration record");
      continue;
    }
    any = any || *r;
  }
  return any;
}

int64_t Plugin::ConfigurationRevision() const {
  std::shared_lock lock(config->mu);
  return config->revision;
}

Result<> Plugin::SaveConfiguration(const SyncConfigurationResult& result) {
  std::lock_guard lock(config->mu);
  auto text = EncodeDump(config->cfgDumpFormat, result);
  if (!text) return Fail(text.error());
  // Written beside the dump and renamed over it, so that a crash or a full disk leaves the last
  // good dump in place; the folder itself is not created.
  const std::string target =
      ::zelk::pkg::paths::Join(config->storageDir, DumpFileName(config->cfgDumpFormat));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = fmt::format("{}.tmp-{}-{}", target, getpid(),
                      std::chrono::steady_clock::now().time_since_epoch().count() + attempt);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(::zelk::pkg::paths::PathError("open", tmp, errno));
  const std::string& data = *text;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return Fail(::zelk::pkg::paths::PathError("write", tmp, err));
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return Fail(::zelk::pkg::paths::PathError("sync", tmp, err));
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(::zelk::pkg::paths::PathError("close", tmp, err));
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Fail(::zelk::pkg::paths::PathError("rename", target, err));
  }
  return {};
}

Result<> Plugin::LoadConfiguration(const zsync::Context& c) {
  int fd = -1;
  std::string path;
  std::string_view format;
  {
    // The dump found decides the format of later saves; the switch is a write like a save's.
    std::lock_guard lock(config->mu);
    for (std::string_view f : {kDumpFormatYAML, kDumpFormatJSON, kDumpFormatGob}) {
      path = ::zelk::pkg::paths::Join(config->storageDir, DumpFileName(f));
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        format = f;
        config->cfgDumpFormat = std::string(f);
        break;
      }
    }
  }
  if (fd < 0) {
    zlog::Entry().Warn("No saved configuration dump found");
    return {};
  }
  // Held for the replay too: a save waits until the replayed dump has been taken in.
  std::shared_lock lock(config->mu);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Fail(::zelk::pkg::paths::PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto result = DecodeDump(format, data);
  if (!result) return Fail(result.error());
  auto changed = processConfiguration(c, *result);
  if (!changed) return Fail(changed.error());
  return {};
}

}  // namespace zelk::holt_plugin_lib::pkg::holt
