#include "control/v2/plugin/action/attach.h"

#include "core/cdata/safe_merge.h"
#include "core/plugin/key.h"
#include "core/plugin/keyable.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/redact/redact.h"
#include "pkg/stringutils/stringutils.h"
#include "scheduler/workflow/node.h"

namespace zelk::control::v2::plugin::action {

using core::plugin::PluginState;
using core::plugin::PluginType;
using std::chrono::nanoseconds;

pkg::log::Entry PluginLogger(const pkg::log::Entry& lg, const management::Plugin& p,
                             std::string_view task_id) {
  return lg.With("plugin-name", p.Name())
      .With("plugin-type", std::string(p.TypeName()))
      .With("plugin-version", p.Version().String())
      .With("task-id", std::string(task_id));
}

Attach::Attach(pkg::log::Entry logF, std::string taskID,
               std::shared_ptr<const core::cdata::ConfigDataTree> configTree,
               core::SubscribedPlugins workflowPlugins, RequestedMetrics requestedMts,
               std::shared_ptr<core::control::PluginConfig> globalPluginsConfigV1,
               std::shared_ptr<core::control::PluginConfig> globalPluginsConfigV2,
               nanoseconds timeout)
    : logF_(std::move(logF)),
      taskID_(std::move(taskID)),
      configTree_(std::move(configTree)),
      workflowPlugins_(std::move(workflowPlugins)),
      requestedMts_(std::move(requestedMts)),
      globalPluginsConfigV1_(std::move(globalPluginsConfigV1)),
      globalPluginsConfigV2_(std::move(globalPluginsConfigV2)),
      timeout_(timeout) {}

bool Attach::CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const {
  return state == PluginState::kRunning && status &&
         (*status == TaskAttachmentStatus::TaskAttachmentStatusNotYetAttached ||
          *status == TaskAttachmentStatus::TaskAttachmentStatusDetached);
}

std::shared_ptr<core::cdata::ConfigDataNode> Attach::Template(const management::Plugin& p,
                                                              const pkg::log::Entry& lg) const {
  auto t = core::cdata::ConfigDataNode::New();
  if (globalPluginsConfigV2_) {
    lg.Debug("Plugin v2 config template detected, will be passed to Load() call");
    if (auto n = globalPluginsConfigV2_->GetPluginConfigDataNode(p.Type(), p.Name(), p.Version())) {
      t->Merge(*n);
    }
  }
  if (globalPluginsConfigV1_) {
    lg.Infof(
        "Plugin v1 config template detected, will be added at '{}' key to the config passed "
        "to Load() call",
        kV1ConfigKey);
    nlohmann::json v1 = nlohmann::json::object();
    if (auto n = globalPluginsConfigV1_->GetPluginConfigDataNode(p.Type(), p.Name(), p.Version())) {
      if (auto text = n->MarshalJSON()) {
        v1 = nlohmann::json::parse(*text, nullptr, false);
        if (v1.is_discarded()) v1 = nlohmann::json::object();
      }
    }
    t->AddItem(kV1ConfigKey, core::ctypes::ConfigValue::Interface(std::move(v1)));
  }
  return t;
}

Result<std::shared_ptr<core::cdata::ConfigDataNode>> Attach::PublisherNode(
    const management::Plugin& p) const {
  const core::plugin::PluginKey key = p.Key();
  for (const auto& w : workflowPlugins_) {
    // The scheduler's nodes name their runtime kind through their own view.
    std::optional<core::plugin::RuntimeKind> kind;
    if (auto k = std::dynamic_pointer_cast<core::plugin::Keyable>(w)) {
      kind = k->RuntimeKind();
    } else if (auto b = std::dynamic_pointer_cast<scheduler::workflow::BinaryPluginType>(w)) {
      kind = b->RuntimeKind();
    }
    if (!kind) return Fail("missing plugin runtime-kind");
    // A local request for a program the plugin folder does not hold runs the compiled-in plugin
    // of that name (the load's fallback), so its node names the embedded instance too.
    if (*kind == core::plugin::RuntimeKind::kLocal &&
        key.RuntimeKind() == core::plugin::RuntimeKind::kEmbedded) {
      kind = core::plugin::RuntimeKind::kEmbedded;
    }
    auto type = core::plugin::ToPluginType(w->TypeName());
    core::plugin::PluginKey wkey(type.value_or(static_cast<PluginType>(-1)),
                                 pkg::fileutils::SanitizeFilename(w->Name()), w->Version(), *kind);
    if (key.GTE(wkey)) return w->Config();
  }
  return std::shared_ptr<core::cdata::ConfigDataNode>();
}

Result<> Attach::Do(management::Plugin& p) {
  auto lg = PluginLogger(logF_, p, taskID_);
  lg.Info("Configuring plugin for task");
  auto t = Template(p, lg);
  std::shared_ptr<const core::cdata::ConfigDataNode> n;
  const PluginType type = p.Type();
  switch (type) {
    case PluginType::kCollector:
    case PluginType::kStreamingCollector: {
      auto tree = configTree_;
      if (!tree) {
        auto empty = std::make_shared<core::cdata::ConfigDataTree>();
        empty->SetAllowNoNamespace(true);
        tree = empty;
      }
      n = tree->Get({});
      break;
    }
    case PluginType::kPublisher: {
      auto node = PublisherNode(p);
      if (!node) return Fail(node.error());
      n = *node;
      break;
    }
    case PluginType::kProcessor:
      return Fail(ErrImplementMe());
    default:
      return Fail(ErrInvalidPluginType());
  }
  lg.Debug("Merging plugin config template with config from task");
  auto merged = core::cdata::SafeMergeAndMarshal({n, t});
  if (merged.error) return Fail(*merged.error);
  config_ = std::move(merged.tree);
  if (type == PluginType::kPublisher) {
    auto pub = p.Publisher();
    if (!pub) return Fail("plugin has no publisher client");
    if (auto ok = pub->Load(taskID_, merged.text); !ok) return ok;
    pub->StoreLoadParameters(taskID_, merged.text);
    return {};
  }
  requestedMtsString_.clear();
  for (const auto& m : requestedMts_) {
    if (m) requestedMtsString_.push_back(m->Namespace().String());
  }
  if (type == PluginType::kCollector) {
    auto c = p.Collector();
    if (!c) return Fail("plugin has no collector client");
    if (auto ok = c->Load(taskID_, merged.text, requestedMtsString_); !ok) return ok;
    c->StoreLoadParameters(taskID_, merged.text, requestedMtsString_);
  } else {
    auto s = p.Streamer();
    if (!s) return Fail("plugin has no streamer client");
    if (auto ok = s->Load(taskID_, merged.text, requestedMtsString_); !ok) return ok;
    s->StoreLoadParameters(taskID_, merged.text, requestedMtsString_);
  }
  return {};
}

std::optional<TaskAttachmentStatus> Attach::TriggerTaskAttachmentStatusChange(
    const Result<>& result) {
  return result ? TaskAttachmentStatus::TaskAttachmentStatusAttached
                : TaskAttachmentStatus::TaskAttachmentStatusDetached;
}

stats::Table Attach::StatisticsTable(pkg::timefmt::TimePoint started, nanoseconds execution,
                                     const Result<>& result) {
  if (!result) return {};
  return {{stats::StatLoadedTasks, int64_t{1}},
          {stats::StatLoadsTotal, int64_t{1}},
          {stats::StatLoadedAt, started + execution},
          // Task details show it: secrets stay with the plugin.
          {stats::StatConfiguration, pkg::redact::MaskSecrets(config_)},
          {stats::StatFilters, requestedMtsString_}};
}

std::shared_ptr<ActionOnPlugin> Attach::CloneState() const {
  return std::make_shared<Attach>(logF_, taskID_, configTree_, workflowPlugins_, requestedMts_,
                                  globalPluginsConfigV1_, globalPluginsConfigV2_, timeout_);
}

namespace {

class detach final : public ActionOnPlugin,
                     public TaskAttachmentStatusChangeTrigger,
                     public StatisticsProvider {
 public:
  detach(pkg::log::Entry logF, std::string taskID, nanoseconds timeout)
      : logF_(std::move(logF)), taskID_(std::move(taskID)), timeout_(timeout) {}

  bool CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const override {
    return state == PluginState::kRunning && status &&
           *status == TaskAttachmentStatus::TaskAttachmentStatusAttached;
  }

  Result<> Do(management::Plugin& p) override {
    PluginLogger(logF_, p, taskID_).Info("Detaching plugin from task");
    auto unload = [&](auto client) -> Result<> {
      if (!client) return Fail("plugin has no client for its type");
      if (auto ok = client->Unload(taskID_); !ok) return ok;
      client->RemoveLoadParameters(taskID_);
      return {};
    };
    switch (p.Type()) {
      case PluginType::kCollector:
        return unload(p.Collector());
      case PluginType::kStreamingCollector:
        return unload(p.Streamer());
      case PluginType::kPublisher:
        return unload(p.Publisher());
      case PluginType::kProcessor:
        return Fail(ErrImplementMe());
      default:
        return Fail(ErrInvalidPluginType());
    }
  }

  std::string Name() const override { return "unload"; }
  std::string TaskID() const override { return taskID_; }
  nanoseconds Timeout() const override { return timeout_; }

  std::optional<TaskAttachmentStatus> TriggerTaskAttachmentStatusChange(const Result<>&) override {
    return TaskAttachmentStatus::TaskAttachmentStatusDetached;
  }

  stats::Table StatisticsTable(pkg::timefmt::TimePoint, nanoseconds,
                               const Result<>& result) override {
    if (!result) return {};
    return {{stats::StatLoadedTasks, int64_t{-1}}};
  }

 private:
  pkg::log::Entry logF_;
  std::string taskID_;
  nanoseconds timeout_;
};

class reattach final : public ActionOnPlugin, public StatisticsProvider {
 public:
  reattach(pkg::log::Entry logF, std::string taskID, std::shared_ptr<ActionOnPlugin> attachAction,
           std::shared_ptr<ActionOnPlugin> detachAction)
      : logF_(std::move(logF)),
        taskID_(std::move(taskID)),
        attachAction_(std::move(attachAction)),
        detachAction_(std::move(detachAction)) {}

  bool CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const override {
    return state == PluginState::kRunning && status &&
           *status == TaskAttachmentStatus::TaskAttachmentStatusAttached;
  }

  Result<> Do(management::Plugin& p) override {
    auto lg = PluginLogger(logF_, p, taskID_);
    lg.Info("Reattaching plugin");
    if (auto ok = detachAction_->Do(p); !ok) {
      lg.WithError(pkg::stringutils::SanitizeError(ok.error())).Debug("Failed at detaching stage");
      return ok;
    }
    // Each instance loads through its own copy, so the results of parallel loads never mix.
    std::shared_ptr<ActionOnPlugin> load = attachAction_;
    if (auto c = std::dynamic_pointer_cast<CloneableActionState>(attachAction_)) {
      load = c->CloneState();
    }
    if (auto ok = load->Do(p); !ok) {
      lg.WithError(pkg::stringutils::SanitizeError(ok.error())).Debug("Failed at attaching stage");
      return ok;
    }
    return {};
  }

  std::string Name() const override { return "reload"; }
  std::string TaskID() const override { return taskID_; }
  nanoseconds Timeout() const override { return std::chrono::seconds(30); }

  stats::Table StatisticsTable(pkg::timefmt::TimePoint, nanoseconds,
                               const Result<>& result) override {
    if (!result) return {};
    return {{stats::StatReloads, int64_t{1}}};
  }

 private:
  pkg::log::Entry logF_;
  std::string taskID_;
  std::shared_ptr<ActionOnPlugin> attachAction_;
  std::shared_ptr<ActionOnPlugin> detachAction_;
};

}  // namespace

std::shared_ptr<ActionOnPlugin> NewDetach(pkg::log::Entry logF, std::string taskID,
                                          nanoseconds timeout) {
  return std::make_shared<detach>(std::move(logF), std::move(taskID), timeout);
}

std::shared_ptr<ActionOnPlugin> NewReattach(pkg::log::Entry logF, std::string taskID,
                                            std::shared_ptr<ActionOnPlugin> attachAction,
                                            std::shared_ptr<ActionOnPlugin> detachAction) {
  return std::make_shared<reattach>(std::move(logF), std::move(taskID), std::move(attachAction),
                                    std::move(detachAction));
}

}  // namespace zelk::control::v2::plugin::action
