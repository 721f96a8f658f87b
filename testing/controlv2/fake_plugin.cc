#include "testing/controlv2/fake_plugin.h"

#include "pkg/fileutils/fileutils.h"

namespace zelk::testing::controlv2 {

using core::plugin::PluginType;

Result<> FakeController::Ping() {
  Note("Ping");
  return on_ping ? on_ping() : Result<>{};
}

Result<> FakeController::Kill() {
  Note("Kill");
  return on_kill ? on_kill() : Result<>{};
}

comm::CollectResult FakeClient::Collect(const std::string& task_id) {
  Note("Collect " + task_id);
  return on_collect ? on_collect(task_id) : comm::CollectResult{};
}

Result<comm::StreamQueues> FakeClient::Stream(const std::string& task_id) {
  Note("Stream " + task_id);
  if (on_stream) return on_stream(task_id);
  return comm::StreamQueues{pkg::sync::Channel<comm::Metrics>(0),
                            pkg::sync::Channel<comm::Warnings>(0),
                            pkg::sync::Channel<std::optional<Error>>(0)};
}

Result<comm::Warnings> FakeClient::Publish(const std::string& task_id,
                                           const comm::CoreMetrics& metrics) {
  Note("Publish " + task_id);
  return on_publish ? on_publish(task_id, metrics) : Result<comm::Warnings>{};
}

Result<comm::Warnings> FakeClient::PublishUntil(const std::string& task_id,
                                                const comm::CoreMetrics& metrics,
                                                const pkg::sync::Context& until) {
  Note("Publish " + task_id);
  if (on_publish_until) return on_publish_until(task_id, metrics, until);
  return on_publish ? on_publish(task_id, metrics) : Result<comm::Warnings>{};
}

Result<> FakeClient::Load(const std::string& task_id, const std::string& json_config,
                          const std::vector<std::string>& selectors) {
  Note("Load " + task_id);
  {
    std::lock_guard lock(mu_);
    configs_.push_back(json_config);
    filters_.push_back(selectors);
  }
  return on_load ? on_load(task_id, json_config, selectors) : Result<>{};
}

Result<> FakeClient::Load(const std::string& task_id, const std::string& json_config) {
  return Load(task_id, json_config, {});
}

Result<> FakeClient::Unload(const std::string& task_id) {
  Note("Unload " + task_id);
  return on_unload ? on_unload(task_id) : Result<>{};
}

Result<std::string> FakeClient::Info(const std::string& task_id) {
  Note("Info " + task_id);
  return on_info ? on_info(task_id) : Result<std::string>{};
}

void FakeClient::StoreLoadParameters(const std::string& task_id, std::string json_config,
                                     std::vector<std::string> selectors) {
  params_.StoreLoadParameters(task_id, std::move(json_config), std::move(selectors));
}

void FakeClient::StoreLoadParameters(const std::string& task_id, std::string json_config) {
  params_.StoreLoadParameters(task_id, std::move(json_config), {});
}

void FakeClient::RemoveLoadParameters(const std::string& task_id) {
  params_.RemoveLoadParameters(task_id);
}

void FakeClient::ForEachLoadParameters(const comm::CollectorLoadParamsFn& fn) const {
  params_.ForEachLoadParameters(fn);
}

void FakeClient::ForEachLoadParameters(const comm::PublisherLoadParamsFn& fn) const {
  params_.ForEachLoadParameters([&](const std::string& task_id, const std::string& json,
                                    const std::vector<std::string>&) { fn(task_id, json); });
}

std::vector<std::string> FakeClient::LoadedConfigs() const {
  std::lock_guard lock(mu_);
  return configs_;
}

std::vector<std::vector<std::string>> FakeClient::LoadedFilters() const {
  std::lock_guard lock(mu_);
  return filters_;
}

bool FakeClient::Remembers(const std::string& task_id) const {
  bool found = false;
  params_.ForEachLoadParameters([&](const std::string& id, const std::string&,
                                    const std::vector<std::string>&) { found |= id == task_id; });
  return found;
}

FakePlugin::FakePlugin(std::string name, PluginType type, std::string version,
                       core::plugin::RuntimeKind kind, int instances_limit, int tasks_limit)
    : base_(std::move(name), type, pkg::semverutil::Parse(version).value(),
            std::make_shared<core::Details>()),
      kind_(kind),
      instances_limit_(instances_limit),
      tasks_limit_(tasks_limit) {
  state_.SetState(core::plugin::PluginState::kInitialized);
}

Result<> FakePlugin::Close() {
  Note("Close");
  return {};
}

std::shared_ptr<comm::Collector> FakePlugin::Collector() const {
  return Type() == PluginType::kCollector ? client : nullptr;
}

std::shared_ptr<comm::Controller> FakePlugin::Controller() const {
  return no_controller ? nullptr : controller;
}

std::shared_ptr<comm::Publisher> FakePlugin::Publisher() const {
  return Type() == PluginType::kPublisher ? client : nullptr;
}

std::shared_ptr<comm::Streamer> FakePlugin::Streamer() const {
  return Type() == PluginType::kStreamingCollector ? client : nullptr;
}

Result<> FakePlugin::HandleHealthCheck(const Result<>& ping) {
  Note("HandleHealthCheck");
  return monitor_.HandleHealthCheck(ping);
}

int FakePlugin::InstancesLimit() const { return base_.ResponseRef() ? base_.InstancesLimit() : 0; }

int FakePlugin::TasksLimit() const { return base_.ResponseRef() ? base_.TasksLimit() : 0; }

core::plugin::PluginKey FakePlugin::Key() const {
  return core::plugin::PluginKey(Type(), pkg::fileutils::SanitizeFilename(Name()), Version(),
                                 kind_);
}

void FakePlugin::Kill() {
  Note("Kill");
  dead_ = true;
  if (on_kill) on_kill();
}

Result<> FakePlugin::Run() {
  Note("Run");
  ++runs;
  if (on_run) {
    if (auto ok = on_run(); !ok) return ok;
  }
  control::v2::plugin::data::Response r;
  if (response) {
    r = *response;
  } else {
    r.Meta.RPCVersion = "2.0.0";
    r.Plugin.Name = base_.Name();
    r.Plugin.Type = base_.Type();
    r.Plugin.Version = base_.Version();
    r.Constraints.InstancesLimit = instances_limit_;
    r.Constraints.TasksLimit = tasks_limit_;
    r.GRPC.IP = "127.0.0.1";
    r.GRPC.Port = 1;
  }
  base_.SetResponse(std::make_shared<const control::v2::plugin::data::Response>(r));
  dead_ = false;
  return {};
}

Result<> FakePlugin::Verify(int trust_level, const pkg::psigning::SigningManager&) {
  Note("Verify");
  return on_verify ? on_verify(trust_level) : Result<>{};
}

}  // namespace zelk::testing::controlv2
