// FakePlugin: a plugin instance of API v2 (control/v2/plugin/management) that lives in the test:
// its clients record every call and answer through hooks the test sets, its health-check monitor
// is the real one, and Run/Verify/Kill are hooks too. Tests of the actions, the registry and the
// module use it where no plugin program is needed.
//
//   auto p = std::make_shared<FakePlugin>("mock", PluginType::kCollector);
//   p->collector->on_collect = [](const std::string&) { return CollectResult{...}; };
//   p->SetState(PluginState::kRunning);
//   action->Do(*p);
//   p->collector->Calls();   // {"Load t1", "Collect t1"}
//
// Every member is safe to use from several threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/v2/plugin/communication/base/reloadable.h"
#include "control/v2/plugin/communication/communication.h"
#include "control/v2/plugin/data/plugin_base.h"
#include "control/v2/plugin/data/response.h"
#include "control/v2/plugin/healthcheck/healthcheck.h"
#include "control/v2/plugin/management/plugin.h"

namespace zelk::testing::controlv2 {

namespace comm = control::v2::plugin::communication;

// Calls noted as "<operation> <task id>".
class CallLog {
 public:
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeController final : public comm::Controller, public CallLog {
 public:
  std::function<Result<>()> on_ping;
  std::function<Result<>()> on_kill;
  Result<> Ping() override;
  Result<> Kill() override;
};

// The data client of any type; the hook of the type's Load gets the filters too (empty for
// publishers). Load parameters are remembered like the real clients do.
class FakeClient final : public comm::Collector,
                         public comm::Streamer,
                         public comm::Publisher,
                         public CallLog {
 public:
  std::function<comm::CollectResult(const std::string&)> on_collect;
  std::function<Result<comm::StreamQueues>(const std::string&)> on_stream;
  std::function<Result<comm::Warnings>(const std::string&, const comm::CoreMetrics&)> on_publish;
  // A publish without a time limit (PublishUntil); unset, it goes to on_publish. Both note
  // "Publish <task>".
  std::function<Result<comm::Warnings>(const std::string&, const comm::CoreMetrics&,
                                       const pkg::sync::Context&)>
      on_publish_until;
  std::function<Result<>(const std::string&, const std::string&, const std::vector<std::string>&)>
      on_load;
  std::function<Result<>(const std::string&)> on_unload;
  std::function<Result<std::string>(const std::string&)> on_info;

  comm::CollectResult Collect(const std::string& task_id) override;
  Result<comm::StreamQueues> Stream(const std::string& task_id) override;
  Result<comm::Warnings> Publish(const std::string& task_id,
                                 const comm::CoreMetrics& metrics) override;
  Result<comm::Warnings> PublishUntil(const std::string& task_id, const comm::CoreMetrics& metrics,
                                      const pkg::sync::Context& until) override;
  Result<> Load(const std::string& task_id, const std::string& json_config,
                const std::vector<std::string>& selectors) override;
  Result<> Load(const std::string& task_id, const std::string& json_config) override;
  Result<> Unload(const std::string& task_id) override;
  Result<std::string> Info(const std::string& task_id) override;

  void StoreLoadParameters(const std::string& task_id, std::string json_config,
                           std::vector<std::string> selectors) override;
  void StoreLoadParameters(const std::string& task_id, std::string json_config) override;
  void RemoveLoadParameters(const std::string& task_id) override;
  void ForEachLoadParameters(const comm::CollectorLoadParamsFn& fn) const override;
  void ForEachLoadParameters(const comm::PublisherLoadParamsFn& fn) const override;

  // The JSON configuration of each Load, in order.
  std::vector<std::string> LoadedConfigs() const;
  std::vector<std::vector<std::string>> LoadedFilters() const;
  bool Remembers(const std::string& task_id) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> configs_;
  std::vector<std::vector<std::string>> filters_;
  comm::base::ReloadableCollector params_;
};

class FakePlugin final : public control::v2::plugin::management::Plugin, public CallLog {
 public:
  FakePlugin(std::string name, core::plugin::PluginType type, std::string version = "1.0.0",
             core::plugin::RuntimeKind kind = core::plugin::RuntimeKind::kLocal,
             int instances_limit = 0, int tasks_limit = 0);

  // Hooks; unset ones succeed. on_run runs before the handshake is set (an error skips it).
  std::function<Result<>()> on_run;
  std::function<Result<>(int)> on_verify;
  std::function<void()> on_kill;
  // The handshake Run reports; by default the plugin's own name, type, version and limits.
  std::optional<control::v2::plugin::data::Response> response;

  const std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  const std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::atomic<bool> no_controller{false};
  std::atomic<int> runs{0};

  Result<> Close() override;
  std::shared_ptr<comm::Collector> Collector() const override;
  std::shared_ptr<comm::Controller> Controller() const override;
  Result<> HandleHealthCheck(const Result<>& ping) override;
  int InstancesLimit() const override;
  bool IsDead() const override { return dead_.load(); }
  core::plugin::PluginKey Key() const override;
  void Kill() override;
  std::string Name() const override { return base_.Name(); }
  std::optional<core::Details> PluginDetails() const override { return base_.PluginDetails(); }
  std::optional<control::v2::plugin::data::Response> PluginResponse() const override {
    return base_.PluginResponse();
  }
  std::shared_ptr<comm::Publisher> Publisher() const override;
  Result<> Run() override;
  core::plugin::RuntimeKind RuntimeKind() const override { return kind_; }
  void SetState(core::plugin::PluginState state) override { state_.SetState(state); }
  core::plugin::PluginState State() const override { return state_.State(); }
  std::shared_ptr<comm::Streamer> Streamer() const override;
  int TasksLimit() const override;
  core::plugin::PluginType Type() const override { return base_.Type(); }
  std::string_view TypeName() const override { return core::plugin::String(base_.Type()); }
  Result<> Verify(int trust_level, const pkg::psigning::SigningManager& signing) override;
  pkg::semverutil::Version Version() const override { return base_.Version(); }

  control::v2::plugin::data::PluginBase& Base() { return base_; }

 private:
  control::v2::plugin::data::PluginBase base_;
  control::v2::plugin::data::PluginWithState state_;
  core::plugin::RuntimeKind kind_;
  int instances_limit_;
  int tasks_limit_;
  std::atomic<bool> dead_{true};
  control::v2::plugin::healthcheck::DefaultHealthCheckMonitor monitor_{3, -1};
};

}  // namespace zelk::testing::controlv2
