#include "control/v2/control.h"

#include <sys/stat.h>

#include <filesystem>

#include "control/v2/plugin/action/lifecycle.h"
#include "control/v2/plugin/inprocess/registry.h"
#include "control/v2/plugin/management/factory/factory.h"
#include "control/v2/registry/plugins/plugins.h"
#include "core/events/error/messages.h"
#include "pkg/chrono/chrono.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v2 {

using core::plugin::PluginType;
using core::plugin::RuntimeKind;
namespace action = plugin::action;

namespace {

// The monitor's target; it holds the module weakly, so the module's life is its owner's.
class monitorTarget final : public pkg::monitor::Monitorable {
 public:
  explicit monitorTarget(std::weak_ptr<pluginControl> control) : control_(std::move(control)) {}
  void OnMonitor() override {
    if (auto c = control_.lock()) c->OnMonitor();
  }

 private:
  std::weak_ptr<pluginControl> control_;
};

// An instance that owns folders made for it at load time (a temporary copy of the plugin file,
// a package unpacked to read its manifest): they go when the instance is killed or dropped.
class folderOwner final : public plugin::management::Plugin {
 public:
  folderOwner(std::shared_ptr<plugin::management::Plugin> inner, std::vector<std::string> folders)
      : inner_(std::move(inner)), folders_(std::move(folders)) {}
  ~folderOwner() override { RemoveFolders(); }

  Result<> Close() override { return inner_->Close(); }
  std::shared_ptr<plugin::communication::Collector> Collector() const override {
    return inner_->Collector();
  }
  std::shared_ptr<plugin::communication::Controller> Controller() const override {
    return inner_->Controller();
  }
  Result<> HandleHealthCheck(const Result<>& ping) override {
    return inner_->HandleHealthCheck(ping);
  }
  int InstancesLimit() const override { return inner_->InstancesLimit(); }
  bool IsDead() const override { return inner_->IsDead(); }
  core::plugin::PluginKey Key() const override { return inner_->Key(); }
  void Kill() override {
    inner_->Kill();
    RemoveFolders();
  }
  std::string Name() const override { return inner_->Name(); }
  std::optional<core::Details> PluginDetails() const override { return inner_->PluginDetails(); }
  std::optional<plugin::data::Response> PluginResponse() const override {
    return inner_->PluginResponse();
  }
  std::shared_ptr<plugin::communication::Publisher> Publisher() const override {
    return inner_->Publisher();
  }
  Result<> Run() override { return inner_->Run(); }
  core::plugin::RuntimeKind RuntimeKind() const override { return inner_->RuntimeKind(); }
  void SetState(core::plugin::PluginState state) override { inner_->SetState(state); }
  core::plugin::PluginState State() const override { return inner_->State(); }
  std::shared_ptr<plugin::communication::Streamer> Streamer() const override {
    return inner_->Streamer();
  }
  int TasksLimit() const override { return inner_->TasksLimit(); }
  PluginType Type() const override { return inner_->Type(); }
  std::string_view TypeName() const override { return inner_->TypeName(); }
  Result<> Verify(int trust_level, const pkg::psigning::SigningManager& signing) override {
    return inner_->Verify(trust_level, signing);
  }
  pkg::semverutil::Version Version() const override { return inner_->Version(); }

 private:
  void RemoveFolders() {
    std::lock_guard lock(mu_);
    for (const auto& f : folders_) {
      std::error_code ec;
      std::filesystem::remove_all(f, ec);
    }
    folders_.clear();
  }

  std::shared_ptr<plugin::management::Plugin> inner_;
  std::mutex mu_;
  std::vector<std::string> folders_;
};

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

pkg::semverutil::Version RequestedVersion(const pkg::semverutil::Version& version) {
  const auto& marker = pkg::semverutil::AnyNewerVersion();
  return version >= marker ? version : marker;
}

std::string evaluateBinaryName(const std::string& plugin_name, const std::string& binary_name,
                               PluginType type) {
  if (!binary_name.empty()) return binary_name;
  std::string word;
  switch (type) {
    case PluginType::kCollector:
    case PluginType::kStreamingCollector:
      word = "collector";
      break;
    case PluginType::kProcessor:
      word = "processor";
      break;
    case PluginType::kPublisher:
      word = "publisher";
      break;
    default:
      break;
  }
  if (plugin_name.rfind(word + "-", 0) == 0) return std::string(kDefaultBinaryPrefix) + plugin_name;
  return std::string(kDefaultBinaryPrefix) + word + "-" + plugin_name;
}

pluginControl::pluginControl(std::shared_ptr<const core::control::Config> config, Options options)
    : config_(std::move(config)),
      pluginLogLevel_(pkg::log::Default()->level()),
      options_(std::move(options)),
      lg_(options_.log.With("_module", "control-v2")) {
  eventsChannel_ = core::events::NewPubSubChannel(nullptr, lg_);
  pluginsRegistry_ = registry::plugins::NewRegistry(
      action::NewKill(lg_.With("_block", "pluginsRegistry")), lg_, options_.queue_wait);
  pluginsMonitor_ = std::make_unique<pkg::monitor::PeriodicMonitor>(
      std::vector<pkg::monitor::Option>{
          pkg::monitor::MonitorDurationOption(config_->PluginsHealthCheckFrequency)},
      pkg::chrono::SystemClock(), lg_);
  requestedPluginFactory_ = options_.requested_plugin_factory
                                ? options_.requested_plugin_factory
                                : std::make_shared<core::DefaultRequestedPluginFactory>();
  pluginFactory_ = options_.plugin_factory
                       ? options_.plugin_factory
                       : std::make_shared<plugin::management::factory::DefaultPluginFactory>();
  compiledIn_ =
      options_.compiled_in ? options_.compiled_in : [](std::string_view name, PluginType type) {
        return plugin::inprocess::FetchPluginCreator(name, type).has_value();
      };
}

pluginControl::~pluginControl() { pluginsMonitor_->Stop(); }

Result<std::shared_ptr<pluginControl>> New(std::shared_ptr<const core::control::Config> config,
                                           Options options) {
  if (!config) return Fail("cannot start control without config");
  return std::make_shared<pluginControl>(std::move(config), std::move(options));
}

void pluginControl::BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) {
  std::lock_guard lock(mu_);
  eventsChannel_ = std::move(channel);
}

std::shared_ptr<core::events::PubSubChannel> pluginControl::Events() const {
  std::lock_guard lock(mu_);
  return eventsChannel_;
}

Result<> pluginControl::Start() {
  pluginsMonitor_->Start(std::make_shared<monitorTarget>(weak_from_this()));
  return {};
}

void pluginControl::Stop() {
  auto lg = lg_.With("_function", "Stop");
  lg.Info("Stopping control");
  // No health check may restart a plugin while the instances are being killed.
  stopping_ = true;
  pluginsMonitor_->Stop();
  // Publishes of streaming tasks that wait for their publisher end with the control.
  std::map<std::string, streamingTask, std::less<>> streaming;
  {
    std::lock_guard lock(mu_);
    streaming.swap(streamingTasks_);
  }
  for (auto& [id, task] : streaming) task.cancel();
  {
    std::unique_lock lock(passMu_);
    passCv_.wait(lock, [&] { return passes_ == 0; });
  }
  if (auto ok = pluginsRegistry_->KillAll(action::NewKill(lg)); !ok) {
    lg.WithError(ok.error()).Error("Problems with stopping plugins registry");
  }
}

void pluginControl::OnMonitor() {
  {
    std::lock_guard lock(passMu_);
    if (stopping_) return;
    ++passes_;
  }
  auto lg = lg_.With("_function", "OnMonitor");
  auto errs = pluginsRegistry_->ActOnPlugins(
      std::string(action::kAnyTask),
      action::NewHealthCheck(lg, config_->PluginsHealthCheckTimeout));
  if (errs.size() == 1 && errs[0].Text() == registry::ErrNoPluginsMatched().Text()) {
    if (lg.Enabled(pkg::log::Level::kTrace)) {
      lg.With("error", pkg::value::Value(pkg::value::List{pkg::value::Value(errs[0])}))
          .Trace("Plugins healthcheck failed (no plugins running)");
    }
  } else if (!errs.empty()) {
    pkg::value::List list;
    for (const auto& e : errs) list.emplace_back(e);
    lg.With("error", pkg::value::Value(std::move(list))).Error("Plugins healthcheck failed");
  }
  std::lock_guard lock(passMu_);
  --passes_;
  passCv_.notify_all();
}

void pluginControl::AddKeyringFile(std::string path) {
  std::lock_guard lock(mu_);
  keyringFiles_.push_back(std::move(path));
}

std::vector<std::string> pluginControl::KeyringFiles() const {
  std::lock_guard lock(mu_);
  return keyringFiles_;
}

void pluginControl::SetPluginTrustLevel(int64_t level) {
  std::lock_guard lock(mu_);
  pluginTrustLevel_ = level;
}

int64_t pluginControl::PluginTrustLevel() const {
  std::lock_guard lock(mu_);
  return pluginTrustLevel_;
}

std::string pluginControl::GetTempDir() const { return config_->TempDirPath; }
bool pluginControl::GetTempDirEnable() const { return config_->TempDirEnable; }

Result<void> pluginControl::LoadPlugin(const std::string& task_id, const std::string& plugin_name,
                                       const std::string& binary_name, PluginType type,
                                       RuntimeKind runtime_kind,
                                       const pkg::semverutil::Version& version) {
  auto lg = lg_.With("_function", "LoadPlugin")
                .With("task-id", pkg::stringutils::SanitizeString(task_id))
                .With("binary-name", pkg::stringutils::SanitizeString(binary_name))
                .With("plugin-name", pkg::stringutils::SanitizeString(plugin_name))
                .With("plugin-type", std::string(core::plugin::String(type)))
                .With("plugin-runtime", std::string(core::plugin::String(runtime_kind)))
                .With("plugin-version", version.String());
  lg.Info("Loading plugin");
  auto ok = load(task_id, plugin_name, binary_name, type, runtime_kind, version, lg);
  if (!ok) {
    auto msgs = core::events::error::FromErrors({ok.error()});
    msgs.WithSeverity(core::events::error::Severity::kError)
        .WithPluginKey(core::plugin::PluginKey(type, pkg::fileutils::SanitizeFilename(plugin_name),
                                               version, runtime_kind))
        .WithTimestamp(pkg::chrono::Now());
    Events()->Publish(kLoadPluginTopic, msgs);
  }
  return ok;
}

Result<void> pluginControl::load(const std::string& task_id, const std::string& plugin_name,
                                 const std::string& binary_name, PluginType type, RuntimeKind kind,
                                 const pkg::semverutil::Version& version,
                                 const pkg::log::Entry& lg) {
  if (plugin_name.empty()) return Fail("empty plugin name");
  std::string path;
  if (kind == RuntimeKind::kLocal) {
    const std::string folder = pkg::paths::Clean(config_->PluginPath);
    path = pkg::paths::Clean(
        pkg::paths::Join(folder, evaluateBinaryName(plugin_name, binary_name, type)));
    const std::string prefix = folder == "/" ? folder : folder + "/";
    if (path.rfind(prefix, 0) != 0) {
      return Failf("plugin path ({}) is located outside bin folder ({})", path,
                   config_->PluginPath);
    }
    if (!FileExists(path) && compiledIn_(plugin_name, type)) {
      kind = RuntimeKind::kEmbedded;
      path.clear();
    }
  }
  auto rp = requestedPluginFactory_->Create(path, config_->TempDirPath, std::nullopt,
                                            config_->TempDirEnable);
  if (!rp) return Failf("failed on creating new requested plugin: {}", rp.error());
  auto created = createPluginAsRequested(std::move(*rp), plugin_name, type, kind, version);
  if (!created) {
    lg.WithError(pkg::stringutils::SanitizeError(created.error()))
        .Error("error creating plugin as requested");
    return Fail(created.error());
  }
  auto run = action::NewRun(lg, std::chrono::seconds(30), KeyringFiles(),
                            static_cast<int>(PluginTrustLevel()));
  if (auto ok = pluginsRegistry_->AddPlugin(task_id, created->plugin, run); !ok) {
    lg.WithError(ok.error()).Error("error adding plugin to registry");
    return ok;
  }
  lg.Info("Plugin loaded");
  return {};
}

Result<pluginControl::Created> pluginControl::createPluginAsRequested(
    core::RequestedPlugin rp, const std::string& name, PluginType type, RuntimeKind kind,
    const pkg::semverutil::Version& version) {
  if (auto ok = rp.ReadSignatureFile(); !ok) return Fail(ok.error());
  if (auto ok = rp.VerifySecurity(config_->TLSCertPath, config_->TLSKeyPath, config_->CACertPaths,
                                  config_->PluginTLSCertPath, config_->PluginTLSKeyPath);
      !ok) {
    return Failf("failed on handling requested plugin security: {}", ok.error());
  }
  auto details = rp.Details();
  if (!details) return Fail(details.error()->Error());
  auto d = *details;
  d->LoadTimeout = config_->PluginLoadTimeout;
  d->LogLevel = pluginLogLevel_;
  d->ProfilingEnabled = config_->PProf;
  d->StatsEnabled = pluginLogLevel_ == pkg::log::Level::kTrace;
  d->PluginsHealthCheckTimeout = config_->PluginsHealthCheckTimeout;
  d->PluginsHealthCheckMaxTotalFailures = config_->PluginsHealthCheckMaxTotalFailures;
  d->PluginsHealthCheckMaxConsecutiveFailures = config_->PluginsHealthCheckMaxConsecutiveFailures;
  d->CollectChunkSize = config_->CollectChunkSize;
  if (kind == RuntimeKind::kEmbedded) d->InProcess = true;
  const pkg::semverutil::Version chosen = RequestedVersion(version);
  // Folders made for this load belong to the instance object.
  std::vector<std::string> owned;
  if (d->IsPackage && !d->ExecPath.empty()) owned.push_back(pkg::paths::Dir(d->ExecPath));
  const std::string copies = pkg::paths::Join(
      config_->TempDirPath.empty() ? std::string("/tmp") : config_->TempDirPath, "zelk-plugin-");
  if (config_->TempDirEnable && !d->Path.empty() && d->Path.rfind(copies, 0) == 0) {
    owned.push_back(pkg::paths::Dir(d->Path));
  }
  plugin::data::PluginBase base(name, type, chosen, d);
  auto p = pluginFactory_->Create(base);
  if (!owned.empty()) p = std::make_shared<folderOwner>(std::move(p), std::move(owned));
  return Created{std::move(p), std::move(base)};
}

core::serror::ZelkErrors pluginControl::Validate(const scheduler::plugin::RequestedMetrics&,
                                                 const core::SubscribedPlugins&,
                                                 const scheduler::plugin::ConfigTree&,
                                                 const std::vector<core::SubscribedPluginAssert>&) {
  if (lg_.Enabled(pkg::log::Level::kDebug)) {
    lg_.With("_function", "Validate").Debug("Nothing to do in control v2");
  }
  return {};
}

}  // namespace zelk::control::v2
