// A component of the system acting as a plugin of the local holt agent-management service.
//
//   auto plugin = holt::NewPlugin({holt::WithPluginID("my-component"), holt::WithPort(port)});
//   if (!plugin) return Fail(plugin.error());
//   Result<> end = (*plugin)->Run(ctx);   // reads its certificates on standard input
//
// Start reads the TLS material from standard input, connects to 127.0.0.1:<port>, replays the
// saved configuration dump and keeps six tasks running until the Plugin ends: signals (SIGHUP,
// SIGTERM, SIGINT), shutdown requests, the connectivity watchdog, the message reader, the settings
// refresher and the configuration sync. Wait returns why it ended: nothing after Stop or a
// shutdown request, else "signaled: context canceled", "lost connection to KET Agent" or the cause
// of the caller's context.
//
// Guarantees a caller relies on: every wait of the Plugin ends with its context, so Wait returns
// once the context ended and the current steps finished (a handler of the component still runs to
// its end); Wait joins every task before it drops the connection; a Plugin that never connected
// drops nothing. A component that dialled the service itself hands the connection over with
// UseConnection instead of calling Start, and keeps the duty to close it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "holt-plugin-lib/pkg/credentials/credentials.h"
#include "holt-plugin-lib/pkg/holt/handlers.h"
#include "holt-plugin-lib/pkg/holt/records.h"
#include "jex/jex.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "pkg/sync/rwmutex.h"
#include "pkg/sync/wait_group.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace zelk::holt_plugin_lib::pkg::holt {

using AgentClient = ::zelk::holt_plugin_lib::holt::Client;
using CertificateData = credentials::CertificateData;
using Duration = std::chrono::nanoseconds;

inline constexpr char kDefaultStorageDir[] = "../../../plugin-storage";
inline constexpr char kDefaultOutboxDir[] = "../../../outbox";

// The options record of one Plugin.
struct options {
  mutable ::zelk::pkg::sync::RWMutex mu;  // guards revision, cfgDumpFormat and the dump file
  int64_t revision = 0;
  int port = 0;
  int64_t maxGRPCMMessageSize = 1024 * 1024;
  std::string cfgDumpFormat = "yaml";
  std::string pluginID;
  std::string instanceID;
  std::string outboxDir = kDefaultOutboxDir;
  std::string storageDir = kDefaultStorageDir;
  Duration connectivityCheckInterval = std::chrono::seconds(5);
  Duration healthcheckTimeout = std::chrono::seconds(300);
  Duration healthcheckMaxInterval = std::chrono::seconds(300);
  Duration syncConfigInterval = std::chrono::seconds(10);
  Duration syncConfigResultProcessingTimeout = std::chrono::seconds(10);
  Duration getMessagesRetryWait = std::chrono::seconds(10);
};

class Plugin;

// An option changes the new Plugin or its options record; an error ends creation.
using Option = std::function<Result<>(Plugin& plugin, options& opts)>;

// The options that holtc uses.
Option WithPluginID(std::string id);
Option WithInstanceID(std::string id);
// 0, or 1024 and above ("invalid port number" otherwise).
Option WithPort(int port);
// 0 and above ("invalid message size" otherwise).
Option WithMaxGRPCMessageSize(int64_t size);

// Options of the same form for components that need them.
// "yaml", "json" or "gob" ("invalid configuration dump format: <format>" otherwise).
Option WithConfigDumpFormat(std::string format);
// A folder set here is made absolute but not extended by the identifiers.
Option WithStorageDir(std::string dir);
Option WithOutboxDir(std::string dir);
// Each interval must be positive ("invalid <name>: <duration>" otherwise).
Option WithConnectivityCheckInterval(Duration d);
Option WithHealthcheckTimeout(Duration d);
Option WithHealthcheckMaxInterval(Duration d);
Option WithSyncConfigInterval(Duration d);
Option WithSyncConfigResultProcessingTimeout(Duration d);
Option WithGetMessagesRetryWait(Duration d);
Option WithSyncConfigHandler(std::shared_ptr<SyncConfigHandler> handler);
Option WithRefreshSettingsHandler(std::shared_ptr<RefreshSettingsHandler> handler);
Option WithHealthCheckHandler(std::shared_ptr<HealthCheckHandler> handler);
// Adds `handler` to the list for `content_type` (compared exactly). Handlers of the built-in
// content types are never called.
Option WithMessageHandler(std::string content_type, MessageHandler handler);

Result<std::shared_ptr<Plugin>> NewPlugin(std::vector<Option> opts);

namespace internal {
// How Start reaches the service; tests of the Plugin replace it with an in-memory service.
struct Agent {
  CertificateData certificates{};
  std::shared_ptr<::grpc::Channel> conn{};
  std::shared_ptr<AgentClient> client{};
};
using Connector =
    std::function<Result<Agent>(const ::zelk::pkg::sync::Context& ctx, const options& opts)>;
Option WithConnector(Connector connector);
}  // namespace internal

class Plugin {
 public:
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  // Ends a Plugin that is still running and waits for its tasks.
  ~Plugin();

  Result<> Start(const ::zelk::pkg::sync::Context& ctx);
  // Blocks until every task has ended, drops the connection and returns why the Plugin ended
  // (nothing for Stop or a shutdown request).
  Result<> Wait();
  Result<> Stop();
  Result<> Run(const ::zelk::pkg::sync::Context& ctx);
  CertificateData Certificates() const;

  // Hands a Plugin that was not started a connection that the caller dialled and keeps closing.
  void UseConnection(std::shared_ptr<::grpc::Channel> conn);

  // The service's operations over the connection; they fail on a Plugin not connected.
  Result<> GetMessages(const ::zelk::pkg::sync::Context& ctx, const MessageHandler& handler);
  Result<SyncConfigurationResult> SyncConfiguration(const ::zelk::pkg::sync::Context& ctx,
                                                    int64_t revision);
  Result<std::shared_ptr<Settings>> GetSettings(const ::zelk::pkg::sync::Context& ctx);
  Result<std::shared_ptr<KETParams>> GetKETParams(const ::zelk::pkg::sync::Context& ctx);
  // Sends and logs the outcome.
  Result<> SendMessage(const ::zelk::pkg::sync::Context& ctx, const jex::JexMessage& msg);

  Result<> SaveConfiguration(const SyncConfigurationResult& result);
  Result<> LoadConfiguration(const ::zelk::pkg::sync::Context& ctx);
  int64_t ConfigurationRevision() const;

  // The rpc clients and services that the dispatch hands rpc messages to, in this order.
  void AddRPCClient(std::shared_ptr<RPCClient> client);
  void AddRPCService(std::shared_ptr<RPCService> service);

  // For tests: the resolved folders and the dump format.
  std::string StorageDirForTest() const;
  std::string OutboxDirForTest() const;

 private:
  friend Result<std::shared_ptr<Plugin>> NewPlugin(std::vector<Option> opts);
  friend Option WithSyncConfigHandler(std::shared_ptr<SyncConfigHandler>);
  friend Option WithRefreshSettingsHandler(std::shared_ptr<RefreshSettingsHandler>);
  friend Option WithHealthCheckHandler(std::shared_ptr<HealthCheckHandler>);
  friend Option WithMessageHandler(std::string, MessageHandler);
  friend Option internal::WithConnector(internal::Connector);
  struct Request {};

  Plugin();
  Result<> preparePaths();
  Result<internal::Agent> connectAgent(const ::zelk::pkg::sync::Context& ctx);
  std::shared_ptr<AgentClient> client() const;

  // Starts `fn` as a counted task; an error it returns ends the Plugin with that cause.
  void startTask(const char* name, std::function<Result<>()> fn);
  // Hands one request to `queue` unless the Plugin's context ends first.
  void handOver(const ::zelk::pkg::sync::Channel<Request>& queue);
  // Starts a short task that hands one request to `queue`.
  void requestLater(const char* name, ::zelk::pkg::sync::Channel<Request> queue);
  void cancel(const Error& cause);

  Result<> handleSignals(int subscription);
  Result<> shutdownTask();
  Result<> assertAgentConnectivity();
  Result<> getMessages();
  void messageHandler(const ::zelk::pkg::sync::Context& ctx, const jex::JexMessage& msg);
  void handleHealthCheck(const ::zelk::pkg::sync::Context& ctx);
  Result<> sendMessage(const ::zelk::pkg::sync::Context& ctx, const jex::JexMessage& msg,
                       std::string_view msg_type);
  Result<> refreshSettings();
  Result<> syncConfiguration();
  Result<bool> processConfiguration(const ::zelk::pkg::sync::Context& ctx,
                                    const SyncConfigurationResult& result);

  mutable std::mutex client_mu_;
  std::shared_ptr<AgentClient> client_;
  CertificateData certificateData;
  std::shared_ptr<::grpc::Channel> conn;
  ::zelk::pkg::sync::Context ctx;
  ::zelk::pkg::sync::CancelCauseFunc cancelFn;
  ::zelk::pkg::sync::WaitGroup wg;
  std::shared_ptr<options> config;
  ::zelk::pkg::sync::Channel<Request> syncConfRequest;
  ::zelk::pkg::sync::Channel<Request> refreshSettingsRequest;
  ::zelk::pkg::sync::Channel<Request> shutdownRequest;
  std::shared_ptr<SyncConfigHandler> syncConfigHandler;
  std::shared_ptr<RefreshSettingsHandler> refreshSettingsHandler;
  std::shared_ptr<HealthCheckHandler> healthCheckHandler;
  std::vector<std::shared_ptr<RPCClient>> rpcClients;
  std::vector<std::shared_ptr<RPCService>> rpcServices;
  std::map<std::string, std::vector<MessageHandler>> messagesHandlers;
  std::atomic<int64_t> lastHealthcheck{0};

  internal::Connector connector_;
  ::zelk::pkg::log::Entry log_;
  std::mutex rpc_mu_;
  bool started_ = false;
  std::mutex wait_mu_;
  bool waited_ = false;  // guarded by wait_mu_
};

}  // namespace zelk::holt_plugin_lib::pkg::holt
