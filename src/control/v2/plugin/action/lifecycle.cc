/*
 * Takes a plugin instance through its life: verified and started, checked for a matching
 * handshake, pinged, restarted when too many pings are missed, and finally stopped. The actions
 * share no data with one another; they meet through the instance's state, which the start and the
 * kill set and the eligibility tests compare with the attachment status. A missed ping passes
 * through the instance's monitor, whose verdict decides whether the shared restart path closes,
 * kills, runs and reloads the instance. Asking a plugin for its information stands apart: it
 * changes nothing on the instance and gathers its records under a mutex.
 */
#include "control/v2/plugin/action/lifecycle.h"

#include "control/v2/plugin/action/attach.h"
#include "control/v2/plugin/healthcheck/healthcheck.h"
#include "pkg/psigning/psigning.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::control::v2::plugin::action {

using core::plugin::PluginState;
using core::plugin::PluginType;
using core::plugin::RuntimeKind;
using std::chrono::nanoseconds;

namespace {

pkg::log::Entry InstanceLogger(const pkg::log::Entry& lg, const management::Plugin& p) {
  return lg.With("plugin-name", p.Name())
      .With("plugin-type", std::string(p.TypeName()))
      .With("plugin-version", p.Version().String());
}

class Run final : public ActionOnPlugin,
                  public TaskAttachmentStatusChangeTrigger,
                  public StatisticsProvider {
 public:
  Run(pkg::log::Entry logF, nanoseconds timeout, std::vector<std::string> keyringFiles,
      int pluginTrustLevel)
      : logF_(std::move(logF)),
        timeout_(timeout),
        keyringFiles_(std::move(keyringFiles)),
        pluginTrustLevel_(pluginTrustLevel) {}

  // An absent status refuses the run, as does an instance already starting or running, so a second
  // queued run does not start it twice. A stopping instance is accepted, which lets one whose kill
  // ended in an error be started again.
  bool CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const override {
    return status && *status == TaskAttachmentStatus::TaskAttachmentStatusNotYetAttached &&
           (state == PluginState::kInitialized || state == PluginState::kStopped ||
            state == PluginState::kStopping);
  }

  Result<> Do(management::Plugin& p) override {
    auto lg = InstanceLogger(logF_, p);
    lg.Info("Running/Connecting to plugin needed for the task");
    p.SetState(PluginState::kStarting);
    lg.Debug("Verifying plugin");
    pkg::psigning::SigningManager signing(keyringFiles_, lg);
    // Verification comes before p.Run(), so a plugin that fails it is marked kFailure and its
    // program is not started.
    if (auto ok = p.Verify(pluginTrustLevel_, signing); !ok) {
      p.SetState(PluginState::kFailure);
      return ok;
    }
    // The expected name and type are read before the start, so the handshake is compared with what
    // was asked for and not with anything the start may have set.
    const std::string name = p.Name();
    const PluginType type = p.Type();
    lg.Info("Running plugin");
    if (auto ok = p.Run(); !ok) return ok;
    auto resp = p.PluginResponse();
    // The response is tested for presence before its fields are read. Name is compared before
    // type, so when both differ the error names only the name: asked for "mine" and answered by
    // "other", the action fails with both names in the text.
    if (!resp) return Fail("invalid plugin response");
    if (resp->Plugin.Name != name) {
      return Failf("invalid name returned from plugin: {} (expected: {})", resp->Plugin.Name, name);
    }
    if (resp->Plugin.Type != type) {
      return Failf("invalid type returned from plugin: {} (expected: {})",
                   core::plugin::String(resp->Plugin.Type), core::plugin::String(type));
    }
    // Reached only when the handshake matched, so kRunning means an instance that also answered
    // under the right name and type.
    p.SetState(PluginState::kRunning);
    return {};
  }

  std::string Name() const override { return "run"; }
  std::string TaskID() const override { return std::string(kAnyTask); }
  nanoseconds Timeout() const override { return timeout_; }

  std::optional<TaskAttachmentStatus> TriggerTaskAttachmentStatusChange(
      const Result<>& result) override {
    // A good start leaves the task still to be attached, while a failed one detaches it. The run
    // is not repeated after success, because CanBeDoneWhen also looks at the state and kRunning is
    // not accepted.
    return result ? TaskAttachmentStatus::TaskAttachmentStatusNotYetAttached
                  : TaskAttachmentStatus::TaskAttachmentStatusDetached;
  }

  stats::Table StatisticsTable(pkg::timefmt::TimePoint started, nanoseconds execution,
                               const Result<>&) override {
    // The load time is the moment the run ended: started at 10:00:00 with an execution of 2 s, it
    // reads 10:00:02.
    return {{stats::StatLoadedAt, started + execution}};
  }

 private:
  pkg::log::Entry logF_;
  nanoseconds timeout_;
  std::vector<std::string> keyringFiles_;
  int pluginTrustLevel_;
};

class kill final : public ActionOnPlugin, public TaskAttachmentStatusChangeTrigger {
 public:
  explicit kill(pkg::log::Entry logF) : logF_(std::move(logF)) {}

  bool CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const override {
    // Only an instance with no attachment status may be killed, so one that a task is still
    // attached to is left alone.
    return !status && (state == PluginState::kStarting || state == PluginState::kRunning);
  }

  Result<> Do(management::Plugin& p) override {
    auto lg = InstanceLogger(logF_, p);
    lg.Info("Kill");
    p.SetState(PluginState::kStopping);
    // The first error is held here instead of being returned at once, because p.Kill() below must
    // run even when the protocol's kill could not be sent or was refused.
    std::optional<Error> e;
    if (p.RuntimeKind() == RuntimeKind::kRemote) {
      // Not ours to end: the kind's Kill below closes the connection only.
      lg.Debug("Remote plugin is left running, closing the connection");
    } else if (auto ctrl = p.Controller(); !ctrl) {
      e = Error("missing plugin controller, cannot send kill");
    } else {
      lg.Debug("Sending kill to plugin controller");
      if (auto ok = ctrl->Kill(); !ok) e = ok.error();
    }
    if (e) pkg::log::Entry().WithError(*e).Error("failed to send kill command to plugin");
    lg.Debug("Stopping (killing) plugin instance (if needed)");
    p.Kill();
    // With an error the state stays kStopping; kStopped is set only when the protocol's kill
    // succeeded or was not needed.
    if (e) return Fail(*e);
    p.SetState(PluginState::kStopped);
    return {};
  }

  std::string Name() const override { return "kill"; }
  std::string TaskID() const override { return std::string(kAnyTask); }
  nanoseconds Timeout() const override { return std::chrono::seconds(20); }

  std::optional<TaskAttachmentStatus> TriggerTaskAttachmentStatusChange(const Result<>&) override {
    // The status becomes detached whatever the result, so a failed kill does not keep the task
    // bound to the instance.
    return TaskAttachmentStatus::TaskAttachmentStatusDetached;
  }

 private:
  pkg::log::Entry logF_;
};

// Hands the remembered load parameters back to the client that p's type selects. A task that
// cannot be loaded is logged and the rest still follow, so the result fails only for a type that
// cannot be reloaded, not for a refused task.
Result<> ReloadTasks(management::Plugin& p, const pkg::log::Entry& lg) {
  auto report = [&](const std::string& task_id, const Result<>& ok) {
    if (!ok) lg.With("taskID", task_id).WithError(ok.error()).Error("Couldn't reload task");
  };
  switch (p.Type()) {
    case PluginType::kCollector:
    case PluginType::kStreamingCollector: {
      // Generic so that the collector's and the streamer's clients go through one body. A null
      // client has nothing remembered and counts as success.
      auto load = [&](auto client) -> Result<> {
        if (!client) return {};
        client->ForEachLoadParameters([&](const std::string& task_id, const std::string& json,
                                          const std::vector<std::string>& filters) {
          report(task_id, client->Load(task_id, json, filters));
        });
        return {};
      };
      return p.Type() == PluginType::kCollector ? load(p.Collector()) : load(p.Streamer());
    }
    case PluginType::kPublisher: {
      auto client = p.Publisher();
      if (!client) return {};
      client->ForEachLoadParameters([&](const std::string& task_id, const std::string& json) {
        report(task_id, client->Load(task_id, json));
      });
      return {};
    }
    case PluginType::kProcessor:
      return Fail(ErrImplementMe());
    default:
      return Fail(ErrInvalidPluginType());
  }
}

class HealthCheck final : public ActionOnPlugin {
 public:
  HealthCheck(pkg::log::Entry logF, nanoseconds timeout)
      : logF_(std::move(logF)), timeout_(timeout) {}

  bool CanBeDoneWhen(PluginState, std::optional<TaskAttachmentStatus>) const override {
    // Every state is accepted because an instance that is not running has to be counted as a miss
    // too; refusing it here would hide it from the monitor.
    return true;
  }

  Result<> Do(management::Plugin& p) override {
    // Read once, so the choice to ping, the log field and the later test for kStarting agree even
    // if the state changes while the ping waits.
    const PluginState state = p.State();
    auto lg =
        InstanceLogger(logF_, p).With("plugin-state", std::string(core::plugin::String(state)));
    if (lg.Enabled(pkg::log::Level::kDebug)) lg.Debug("HealthCheck");
    Result<> ping;
    if (state != PluginState::kRunning) {
      ping = Fail(healthcheck::ErrUnhandledState());
    } else if (auto ctrl = p.Controller(); !ctrl) {
      ping = Fail(healthcheck::ErrNoController());
    } else {
      ping = ctrl->Ping();
    }
    // A good ping is not counted: the misses add up over the instance's life.
    if (ping) return {};
    lg.WithError(ping.error()).Warn("Cannot ping plugin");
    // The monitor turns this miss into a verdict: success or an error that says which limit was
    // reached. The branches below act on the kind of error, not on the ping's own text.
    auto verdict = p.HandleHealthCheck(ping);
    if (verdict) return {};
    const Error& r = verdict.error();
    if (r.Is(healthcheck::ErrMissedLimit())) {
      // A start under way (its load's run action) ends on its own time-out; a restart now would
      // kill the process being started and race it for the instance's connection.
      if (state == PluginState::kStarting) {
        lg.Warn("Plugin is still starting, not restarting it");
        return {};
      }
      if (auto ok = Restart(p, lg); !ok) return Failf("cannot restart plugin: {}", ok.error());
      return {};
    }
    if (r.Is(healthcheck::ErrFailureLimit())) return verdict;
    // A miss below the limits that comes back as its own cause is already counted, so the check
    // itself succeeds.
    if (r.Is(healthcheck::ErrNoController()) || r.Is(healthcheck::ErrUnhandledState())) return {};
    lg.WithError(r).Error("Unexpected error");
    return verdict;
  }

  std::string Name() const override { return "health-check"; }
  std::string TaskID() const override { return std::string(kAnyTask); }
  nanoseconds Timeout() const override { return timeout_; }

 private:
  pkg::log::Entry logF_;
  nanoseconds timeout_;
};

}  // namespace

// The order matters: the old connection is closed and the old process killed before Run starts a
// new one, and tasks are loaded only once that start succeeded. A failed close is only logged,
// since the instance is being replaced anyway, while a failed run or reload is returned to the
// caller.
Result<> Restart(management::Plugin& p, const pkg::log::Entry& lg) {
  lg.Info("Restarting plugin");
  if (auto ok = p.Close(); !ok) {
    lg.WithError(pkg::stringutils::SanitizeError(ok.error())).Warn("Couldn't close connection");
  }
  if (!p.IsDead()) p.Kill();
  if (auto ok = p.Run(); !ok) {
    lg.WithError(pkg::stringutils::SanitizeError(ok.error())).Warn("Couldn't run plugin");
    return ok;
  }
  if (auto ok = ReloadTasks(p, lg); !ok) {
    pkg::log::Entry().WithError(ok.error()).Warn("Couldn't (re)load tasks");
    return ok;
  }
  return {};
}

std::shared_ptr<ActionOnPlugin> NewRun(pkg::log::Entry logF, nanoseconds timeout,
                                       std::vector<std::string> keyringFiles,
                                       int pluginTrustLevel) {
  return std::make_shared<Run>(std::move(logF), timeout, std::move(keyringFiles), pluginTrustLevel);
}

std::shared_ptr<ActionOnPlugin> NewKill(pkg::log::Entry logF) {
  return std::make_shared<kill>(std::move(logF));
}

std::shared_ptr<ActionOnPlugin> NewHealthCheck(pkg::log::Entry logF, nanoseconds timeout) {
  return std::make_shared<HealthCheck>(std::move(logF), timeout);
}

bool Info::CanBeDoneWhen(PluginState state, std::optional<TaskAttachmentStatus> status) const {
  return state == PluginState::kRunning && status &&
         *status == TaskAttachmentStatus::TaskAttachmentStatusAttached;
}

Result<> Info::Do(management::Plugin& p) {
  std::string info;
  // Shared by the client types. It writes info only on success, and a missing client is an error
  // here, unlike in ReloadTasks.
  auto ask = [&](auto client, std::string_view what) -> Result<> {
    if (!client) return Failf("can't gather {} information: no client", what);
    auto r = client->Info(taskID_);
    if (!r) return Failf("can't gather {} information: {}", what, r.error());
    info = std::move(*r);
    return {};
  };
  Result<> ok;
  switch (p.Type()) {
    case PluginType::kCollector:
      ok = ask(p.Collector(), "collector");
      break;
    case PluginType::kPublisher:
      ok = ask(p.Publisher(), "publisher");
      break;
    case PluginType::kStreamingCollector:
      ok = ask(p.Streamer(), "streamer");
      break;
    case PluginType::kProcessor:
      // A processor is not asked anything; ok stays successful and a record with empty information
      // is still stored for it.
      break;
    default:
      return Fail(ErrInvalidPluginType());
  }
  if (!ok) return ok;
  core::Info record{std::move(info), p.Name(), p.Type(), p.Version(), p.RuntimeKind()};
  // The plugin has been asked and the record built before the lock is taken, so a slow plugin does
  // not hold up the other instances or a reader. Assigning by key replaces the record of an
  // earlier run.
  std::lock_guard lock(mu_);
  info_[p.Key().String()] = std::move(record);
  return {};
}

std::map<std::string, core::Info> Info::InfoTable() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller can walk it while other instances are still
  // adding records.
  return info_;
}

}  // namespace zelk::control::v2::plugin::action
