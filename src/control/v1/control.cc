/*
 * Runs the plugin control module, from wiring its parts to taking them down. New builds the metric
 * catalog, plugin manager and runner, connects them to one event bus and hands them the configured
 * options; Start then brings up the runner and a gRPC listener. Autoload passes each configured
 * path through signature reading, security verification and loading, and Stop waits for it before
 * the runner and manager go down. Separate mutexes guard the start and stop state, the closing
 * channel, the autoload paths, the keyring list and the events channel. A verifiedPlugin owns a
 * private folder on disk and removes it when it is destroyed.
 */
#include "control/v1/control.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "control/v1/control_grpc_server.h"
#include "control/v1/metric_catalog.h"
#include "control/v1/plugin_manager.h"
#include "control/v1/runner.h"
#include "control/v1/strategy/pool.h"
#include "core/control_event/control_event.h"
#include "core/plugin/types.h"
#include "pkg/netutil/netutil.h"
#include "pkg/psigning/psigning.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

namespace {

namespace events = ::zelk::core::control_event;

// What the module registers on its bus.
class controlHandler final : public pkg::gomit::Handler {
 public:
  // Holds the control module weakly. The module keeps this handler in handler_, so a strong
  // pointer back would form a cycle and neither would ever be freed.
  explicit controlHandler(std::weak_ptr<pluginControl> control) : control_(std::move(control)) {}
  void HandleGomitEvent(const pkg::gomit::Event& e) override {
    // The locked pointer keeps the module alive for the length of the call; events that arrive
    // once it is being destroyed are dropped.
    if (auto c = control_.lock()) c->HandleGomitEvent(e);
  }

 private:
  std::weak_ptr<pluginControl> control_;
};

// The signature checker over a fixed list of keyring files.
class signingManagerOps final : public managesSigning {
 public:
  // The keyring list is fixed at construction, so a changed list needs a new object; see
  // AddKeyringFile.
  explicit signingManagerOps(std::vector<std::string> keyrings)
      : manager_(std::move(keyrings), ControlLog().With("_block", "signing")) {}
  Result<> ValidateSignature(std::string_view path, std::string_view signature) const override {
    return manager_.ValidateSignature(path, signature);
  }

 private:
  pkg::psigning::SigningManager manager_;
};

// The non-empty pieces of a ":"-separated list, in order.
std::vector<std::string> SplitColons(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t colon = text.find(':', start);
    const size_t end = colon == std::string_view::npos ? text.size() : colon;
    // Empty pieces are skipped: "a::b:" gives "a" and "b", and an empty text gives an empty list.
    if (end > start) out.emplace_back(text.substr(start, end - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  // s_addr is in network byte order; after ntohl the top byte is the first number of the dotted
  // address.
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    // In an IPv4-mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is its first
    // number.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

// Changes ASCII capitals only, so that system messages read on after a colon: "Address already in
// use" becomes "address already in use".
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Binds and listens on `host`:`port` once and lets go again, for the reason a listener cannot be
// had: "listen tcp <address>: bind: address already in use".
std::optional<Error> ProbeListen(const std::string& host, const std::string& port,
                                 const std::string& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE and a null node, an empty host resolves to the wildcard addresses.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("listen tcp {}: {}", address, LowerFirst(gai_strerror(rc)));
  std::optional<Error> out;
  // Each address the host resolves to is tried until one fails; no value is returned when all of
  // them can be bound.
  for (addrinfo* ai = res; ai != nullptr && !out; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      out = Errorf("listen tcp {}: socket: {}", address, LowerFirst(std::strerror(errno)));
      break;
    }
    const int one = 1;
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT, as after a
    // quick restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      out = Errorf("listen tcp {}: bind: {}", address, LowerFirst(std::strerror(errno)));
    } else if (::listen(fd, 1) != 0) {
      out = Errorf("listen tcp {}: listen: {}", address, LowerFirst(std::strerror(errno)));
    }
    // Closed on success and failure alike, so the port is free again before the next address is
    // tried and before the real server binds. The errno text was already taken above, where close
    // cannot change it.
    close(fd);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

pkg::log::Entry ControlLog() { return pkg::log::Entry().With("_module", "control"); }

// ---------------------------------------------------------------------------------------------
// verifiedPlugin

verifiedPlugin::verifiedPlugin(verifiedPlugin&& other) noexcept
    : details_(std::move(other.details_)), folder_(std::exchange(other.folder_, {})) {}

// The old folder is first moved into a local, whose destructor deletes it at the end of the block.
// Both moves leave the source's folder_ empty, so each folder has one owner and is removed once.
verifiedPlugin& verifiedPlugin::operator=(verifiedPlugin&& other) noexcept {
  if (this != &other) {
    verifiedPlugin gone(std::move(*this));
    details_ = std::move(other.details_);
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

// An empty folder_ means there is nothing to own, as after a move. A failed removal is only
// logged, since a destructor has no way to return it.
verifiedPlugin::~verifiedPlugin() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  if (ec) {
    ControlLog()
        .With("_block", "verify-plugin")
        .With("folder", folder_)
        .With("error", ec.message())
        .Warn("can't remove the plugin's private copy");
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

pluginControl::pluginControl(std::shared_ptr<const core::control::Config> config)
    : config_(config ? std::move(config)
                     : std::make_shared<const core::control::Config>(
                           core::control::GetDefaultConfig())),
      eventManager_(std::make_shared<pkg::gomit::EventController>(ControlLog())),
      eventsChannel_(core::events::NewPubSubChannel(nullptr, pkg::log::Entry())),
      subscriptionGroups_(std::make_unique<subscriptionGroups>()),
      grpcSecurity_(grpc::common::SecurityTLSOff()) {}

// Stops a module that is still running. By now the handler's weak pointer no longer locks, so
// events sent during this Stop do not reach HandleGomitEvent.
pluginControl::~pluginControl() {
  if (started_.load()) Stop();
}

// Builds the module outside its constructor because the event handler needs weak_from_this, which
// works only once a shared_ptr owns the object. A null config is replaced by the defaults.
std::shared_ptr<pluginControl> New(std::shared_ptr<const core::control::Config> config) {
  auto c = std::make_shared<pluginControl>(std::move(config));
  const core::control::Config& cfg = *c->config_;
  const auto log = ControlLog().With("_block", "new");
  log.Debug("pevent controller created");

  auto catalog = newMetricCatalog();
  c->metricCatalog_ = catalog;
  log.Debug("metric catalog created");

  std::vector<pluginManagerOpt> manager_opts = {OptSetPprof(cfg.PProf),
                                                OptSetTempDirPath(cfg.TempDirPath)};
  std::vector<pluginRunnerOpt> runner_opts;
  // TLS needs both the certificate and the key path; with just one of them set it stays off. The
  // settings go to the plugin manager and the runner, not to the control listener, which listen
  // opens with plain credentials.
  if (!cfg.TLSCertPath.empty() && !cfg.TLSKeyPath.empty()) {
    c->grpcSecurity_ = grpc::common::GRPCSecurity{
        .TLSEnabled = true,
        .SecureSide = grpc::common::SecureSide::kClient,
        .TLSCertPath = cfg.TLSCertPath,
        .TLSKeyPath = cfg.TLSKeyPath,
        .CACertPaths = SplitColons(cfg.CACertPaths),
    };
    manager_opts.push_back(OptEnableManagerTLS(c->grpcSecurity_));
    runner_opts.push_back(OptEnableRunnerTLS(c->grpcSecurity_));
  }
  auto manager = newPluginManager(manager_opts);
  log.Debug("plugin manager created");
  manager->SetMetricCatalog(catalog);
  c->pluginManager_ = manager;
  log.Debug("signing manager created");

  auto runner = newRunner(runner_opts);
  // A zero or negative frequency leaves the monitor's own interval in place.
  if (cfg.PluginsHealthCheckFrequency > std::chrono::nanoseconds::zero()) {
    runner->Monitor().ApplyOption(
        {pkg::monitor::MonitorDurationOption(cfg.PluginsHealthCheckFrequency)});
  }
  log.Debug("runner created");
  // The runner both receives events from this bus and emits to it, and it shares the catalog and
  // the manager with the module.
  runner->AddDelegates({c->eventManager_});
  runner->SetEmitter(c->eventManager_);
  runner->SetMetricCatalog(catalog);
  runner->SetPluginManager(manager);
  c->pluginRunner_ = runner;

  c->handler_ = std::make_shared<controlHandler>(c->weak_from_this());
  (void)c->eventManager_->RegisterHandler(std::string(kControlName), c->handler_);

  // The module's options, each once.
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  // The limit is clamped before the cast so that it fits an int: 3,000,000,000 becomes
  // 2,147,483,647 rather than an unrelated number.
  strategy::SetMaxPlugins(
      static_cast<int>(std::clamp<int64_t>(cfg.MaxRunningPlugins, -kIntMax, kIntMax)));
  strategy::SetGlobalCacheExpiration(cfg.CacheExpiration);
  manager->SetPluginConfig(cfg.Plugins());
  manager->SetPluginLoadTimeout(cfg.PluginLoadTimeout);
  runner->SetPluginLoadTimeout(cfg.PluginLoadTimeout);
  manager->SetPluginTags(cfg.Tags);
  SetMaxPluginRestarts(cfg.MaxPluginRestarts);
  c->pluginTrust_.store(cfg.PluginTrust);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Module contract

std::string pluginControl::Name() const { return std::string(kControlName); }

// Replaces the channel made in the constructor.
void pluginControl::BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) {
  std::lock_guard lock(events_channel_mu_);
  eventsChannel_ = std::move(channel);
}

// Replaces the whole list. An Autoload already running works on its own copy and does not see the
// change.
void pluginControl::SetAutoloadPaths(std::vector<std::string> paths) {
  std::lock_guard lock(autodiscover_mu_);
  autodiscoverPluginsPaths_ = std::move(paths);
}

Result<> pluginControl::RegisterEventHandler(std::string name,
                                             std::shared_ptr<pkg::gomit::Handler> handler) {
  return eventManager_->RegisterHandler(std::move(name), std::move(handler));
}

void pluginControl::SetMonitorOptions(const std::vector<pkg::monitor::Option>& options) {
  pluginRunner_->Monitor().ApplyOption(options);
}

// Works through the subscription groups again when a plugin was loaded or unloaded, and ignores
// every other event. Errors are logged here because the handler returns nothing.
void pluginControl::HandleGomitEvent(const pkg::gomit::Event& e) {
  const std::string ns = e.Namespace();
  std::string_view block;
  if (ns == events::LoadPluginEvent::kNamespace) {
    block = "LoadPluginEvent";
  } else if (ns == events::UnloadPluginEvent::kNamespace) {
    block = "UnloadPluginEvent";
  } else {
    return;
  }
  for (const auto& err : subscriptionGroups_->Process()) {
    if (err) ControlLog().With("_block", block).Error(err->Error());
  }
}

void pluginControl::logTiming(std::string_view plugin_name, std::string_view block,
                              std::chrono::steady_clock::time_point start) {
  const auto log = ControlLog();
  // Checked first, so that no duration is computed or fields built when debug output is off.
  if (!log.Enabled(pkg::log::Level::kDebug)) return;
  log.With("block", block)
      .With("plugin_name", plugin_name)
      .With("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start))
      .Debug("timing");
}

// Creates the checker on first use and shares it until AddKeyringFile discards it. Creation
// happens under the same lock as changes to the list, so a new checker matches the list of that
// moment.
std::shared_ptr<managesSigning> pluginControl::SigningManager() {
  std::lock_guard lock(signing_mu_);
  if (!signingManager_) signingManager_ = std::make_shared<signingManagerOps>(keyringFiles_);
  return signingManager_;
}

// Takes the lock because Start replaces the channel object itself, not merely its state.
bool pluginControl::closing() const {
  std::lock_guard lock(closing_mu_);
  return closingChan_.IsClosed();
}

// Empty unless the module is started. It waits for a running Start or Stop, so work that Stop
// waits for, such as Autoload, must not call it.
std::string pluginControl::ListenAddress() const {
  std::lock_guard lock(startStopMux_);
  return listenAddress_;
}

// ---------------------------------------------------------------------------------------------
// Autoload

void pluginControl::Autoload() {
  // Counts this run in wg_ so that Stop can wait for it; the local Done object takes it off again
  // on every way out, the early return included.
  wg_.Add(1);
  struct Done {
    pkg::sync::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};

  std::vector<std::string> paths;
  {
    // The paths are copied so that the lock is not held during the loads, which may take long.
    std::lock_guard lock(autodiscover_mu_);
    paths = autodiscoverPluginsPaths_;
  }
  for (const std::string& path : paths) {
    // Looked at between plugins only: a load that has begun runs to its end, and the remaining
    // paths are skipped.
    if (closing()) {
      ControlLog().With("_block", "autoDiscoverPlugins").Info("Plugin autodiscover canceled");
      return;
    }
    const auto log = ControlLog().With("_function", "autoDiscoverPlugins").With("plugin", path);
    auto rp =
        core::NewRequestedPlugin(path, config_->TempDirPath, std::nullopt, config_->TempDirEnable);
    // A path that fails here or while loading is logged and the loop goes on, so one bad plugin
    // does not keep the others from loading.
    if (!rp) {
      log.With("error", "failed on creating new requested plugin: " + rp.error().Text()).Error("");
      continue;
    }
    if (auto r = loadAutodiscoveredPlugin(std::move(*rp)); !r) {
      log.With("error", r.error().Text()).Error("");
    }
  }
}

// The signature file is read and the security check made before Load takes over the request; the
// first step that fails ends the sequence and its error goes to Autoload.
Result<> pluginControl::loadAutodiscoveredPlugin(core::RequestedPlugin rp) {
  const auto log = ControlLog()
                       .With("_function", "loadAutodiscoveredPlugin")
                       .With("plugin", pkg::stringutils::SanitizeString(rp.Path()));
  log.Info("loading RequestedPlugin");
  if (auto r = rp.ReadSignatureFile(); !r) return r;
  if (auto r = rp.VerifySecurity(config_->TLSCertPath, config_->TLSKeyPath, config_->CACertPaths,
                                 config_->PluginTLSCertPath, config_->PluginTLSKeyPath);
      !r) {
    return r;
  }
  auto loaded = Load(std::move(rp));
  if (!loaded) return Fail("failed on loading plugin: " + loaded.error()->Error());
  log.With("plugin-name", (*loaded)->Name())
      .With("plugin-version", (*loaded)->Version().String())
      .With("plugin-type", (*loaded)->TypeName())
      .Info("Loaded plugin");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Start and stop

Result<> pluginControl::Start() {
  std::lock_guard lock(startStopMux_);
  const auto log = ControlLog().With("_block", "start");
  // A second Start is not an error: it warns and leaves the running module untouched.
  if (started_.load()) {
    log.Warn("Control already started");
    return {};
  }
  log.Info("control starting");
  {
    std::lock_guard closing_lock(closing_mu_);
    // A closed channel stays closed, so each start needs a fresh one; otherwise Autoload after a
    // Stop and a new Start would cancel at once.
    closingChan_ = pkg::sync::Channel<std::monostate>(0);
  }
  // The runner comes up before the listener, so the first remote call already finds it started.
  if (auto r = pluginRunner_->Start(); !r) return r;

  const std::string address =
      pkg::netutil::JoinHostPort(config_->ListenAddr, std::to_string(config_->ListenPort));
  if (auto r = listen(address); !r) {
    log.With("error", r.error().Text()).Error("Failed to start control grpc listener");
    return r;
  }
  // Set only after the listener is up, as Stop does nothing while this is false.
  started_.store(true);
  log.Info("control started");
  return {};
}

// Opens the gRPC server on the configured address and keeps it, with its service, in the members
// that Stop releases. Called by Start, which holds startStopMux_.
Result<> pluginControl::listen(const std::string& address) {
  const std::string host = config_->ListenAddr;
  const std::string port = std::to_string(config_->ListenPort);
  if (!IsLoopbackHost(host)) {
    ControlLog()
        .With("_block", "start")
        .With("address", address)
        .Warn(
            "The control grpc listener is bound off loopback: anyone who reaches it can start "
            "plugins and drive publishers, over plain gRPC");
  }
  // BuildAndStart reports a failure only as a null server, so the probe runs first to supply the
  // system's reason.
  if (auto e = ProbeListen(host, port, address)) return Fail(*e);

  auto service = std::make_unique<ControlGRPCServer>(*this);
  ::grpc::ServerBuilder builder;
  // A port another process holds must be a failure, not a shared port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC fills this in during BuildAndStart; it stays 0 when the port could not be bound.
  int bound_port = 0;
  builder.AddListeningPort(address, ::grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(service->Service());
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || bound_port == 0) {
    if (server) server->Shutdown();
    return Failf("listen tcp {}: the RPC server could not bind the address", address);
  }
  grpcServer_ = std::move(server);
  grpcService_ = std::move(service);
  listenAddress_ = pkg::netutil::JoinHostPort(host, std::to_string(bound_port));
  // The server polls on gRPC's own threads; Stop's Shutdown ends it, so no thread of ours waits
  // on it.
  return {};
}

// Takes the module down in a fixed order: new work is turned off, calls and autoloading end, and
// only then do the runner and the manager stop. Without a prior Start it just logs a warning.
void pluginControl::Stop() {
  std::lock_guard lock(startStopMux_);
  const auto log = ControlLog().With("_block", "stop");
  if (!started_.load()) {
    log.Warn("Control already stopped");
    return;
  }
  log.Info("stopping control");
  pluginManager_->beginShutdown();
  {
    std::lock_guard closing_lock(closing_mu_);
    // Closed before the wait on wg_ below, so that Autoload gives up after its current plugin
    // instead of working through the whole list.
    closingChan_.Close();
  }
  // Calls in progress are cut at once.
  if (grpcServer_) {
    // A deadline of now cancels the open calls, and Wait returns once their handlers have
    // finished.
    grpcServer_->Shutdown(std::chrono::system_clock::now());
    grpcServer_->Wait();
  }
  // After this no autoload is still using the runner or the manager.
  wg_.Wait();
  // The server goes before the service, since gRPC requires a registered service to outlive its
  // server.
  grpcServer_.reset();
  grpcService_.reset();
  listenAddress_.clear();

  if (auto errs = pluginRunner_->Stop(); !errs.empty()) {
    // All stop errors are joined into one log entry; they do not end the shutdown, and teardown
    // still follows.
    pkg::value::List list;
    for (const auto& e : errs) list.emplace_back(e);
    log.Error(pkg::value::Sprint(pkg::value::Value(std::move(list))));
  }
  pluginManager_->teardown();
  started_.store(false);
  log.Info("control stopped");
}

// ---------------------------------------------------------------------------------------------
// Trust and folders

void pluginControl::SetPluginTrustLevel(int64_t level) { pluginTrust_.store(level); }

int64_t pluginControl::PluginTrustLevel() const { return pluginTrust_.load(); }

// The path is only recorded, not opened. A checker that SigningManager handed out earlier stays
// valid for its holder but keeps the old list.
void pluginControl::AddKeyringFile(std::string path) {
  std::lock_guard lock(signing_mu_);
  keyringFiles_.push_back(std::move(path));
  // The next check makes a checker that sees every keyring.
  signingManager_.reset();
}

// Returns a copy, so the caller can read it without the lock while further keyrings are added.
std::vector<std::string> pluginControl::KeyringFiles() const {
  std::lock_guard lock(signing_mu_);
  return keyringFiles_;
}

std::string pluginControl::GetTempDir() const { return config_->TempDirPath; }

bool pluginControl::GetTempDirEnable() const { return config_->TempDirEnable; }

}  // namespace zelk::control::v1
