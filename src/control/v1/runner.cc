/*
 * Turns a loaded plugin's details into a running process, connects to it and puts the instance
 * into a registry that the monitor checks. RunPlugin prepares the command line, startPlugin waits
 * for a detached thread, and startThread does the work there and hands over the instance through a
 * shared slot. Bus events come back through HandleGomitEvent: a dead instance leaves its pool and
 * is replaced by way of RunPlugin again, while a good health check clears the restart count. The
 * settings are copied under mu_ and used after it is released, so slow calls do not hold the lock.
 * Setters and delegates come before Start, and Stop ends both the waits and the instances.
 */
#include "control/v1/runner.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/executable.h"
#include "core/control_event/control_event.h"
#include "core/plugin/executable_plugin.h"
#include "core/plugin/key.h"
#include "pkg/aci/aci.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

namespace {

namespace events = ::zelk::core::control_event;
using core::plugin::PluginType;
using pkg::semverutil::Version;

// Atomic because event handling reads the limit without a lock while another thread may set it.
std::atomic<int64_t> g_max_plugin_restarts{-1};

// Serves both as the reason given to killed instances and as the error a waiting caller gets when
// the runner stops.
constexpr std::string_view kDaemonExiting = "daemon exiting";

pkg::log::Entry RunnerLog() { return pkg::log::Entry().With("_module", "control-runner"); }

pkg::value::Value VersionValue(const Version& v) {
  return pkg::value::Value::Stringer(v.String(), "*semver.Version");
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale:
// "MyMock" becomes "mymock". The cast to unsigned char keeps bytes above 127 from being negative.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// An empty path means that nothing was unpacked, so callers can pass Launch::unpacked without
// checking it. The error_code overload reports through ec instead of throwing, and a failed
// removal is ignored.
void RemoveFolder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// What the bus holds for the runner: a delivery reaches the runner only while it lives.
class RunnerHandler final : public pkg::gomit::Handler {
 public:
  explicit RunnerHandler(std::weak_ptr<runner> r) : runner_(std::move(r)) {}
  void HandleGomitEvent(const pkg::gomit::Event& e) override {
    // The locked pointer keeps the runner alive until the event has been handled. Once the runner
    // is gone, lock() yields null and the event is dropped.
    if (auto r = runner_.lock()) r->HandleGomitEvent(e);
  }

 private:
  std::weak_ptr<runner> runner_;
};

}  // namespace

int64_t MaxPluginRestarts() { return g_max_plugin_restarts.load(); }
void SetMaxPluginRestarts(int64_t limit) { g_max_plugin_restarts.store(limit); }

pluginRunnerOpt OptEnableRunnerTLS(grpc::common::GRPCSecurity security) {
  // The settings are captured by value and copied into the runner, so one option can be applied to
  // several runners.
  return [security = std::move(security)](runner& r) {
    std::lock_guard lock(r.mu_);
    r.grpcSecurity_ = security;
  };
}

std::shared_ptr<runner> newRunner(const std::vector<pluginRunnerOpt>& opts) {
  auto r = std::make_shared<runner>();
  for (const auto& opt : opts) {
    // An empty std::function is skipped, since calling it would throw.
    if (opt) opt(*r);
  }
  return r;
}

runner::runner()
    : grpcSecurity_(grpc::common::SecurityTLSOff()),
      monitor_(std::make_unique<pkg::monitor::PeriodicMonitor>(
          std::vector<pkg::monitor::Option>{}, pkg::chrono::SystemClock(),
          RunnerLog().With("_block", "monitor"))),
      aps_(std::make_shared<plugin::availablePlugins>()) {}

// Stops the monitor only; leaving the bus and ending the instances is the work of Stop. The
// destructor cannot run while a start is under way, because each start thread holds a shared
// pointer to the runner.
runner::~runner() { monitor_->Stop(); }

void runner::AddDelegates(const std::vector<std::shared_ptr<pkg::gomit::Delegator>>& delegates) {
  std::lock_guard lock(mu_);
  for (const auto& d : delegates) {
    // Null delegates are dropped here, so Start and Stop can call each entry without a check. A
    // list of nulls therefore counts as no delegates in Start.
    if (d) delegates_.push_back(d);
  }
}

void runner::SetEmitter(std::shared_ptr<pkg::gomit::Emitter> emitter) {
  std::lock_guard lock(mu_);
  emitter_ = std::move(emitter);
}

void runner::SetMetricCatalog(std::shared_ptr<catalogsMetrics> catalog) {
  std::lock_guard lock(mu_);
  metricCatalog_ = std::move(catalog);
}

void runner::SetPluginManager(std::shared_ptr<pluginManager> manager) {
  std::lock_guard lock(mu_);
  pluginManager_ = std::move(manager);
}

void runner::SetPluginLoadTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  pluginLoadTimeout_ = timeout;
}

Result<> runner::Start() {
  std::vector<std::shared_ptr<pkg::gomit::Delegator>> delegates;
  {
    std::lock_guard lock(mu_);
    delegates = delegates_;
    // The handler is made once and kept, so a repeated Start registers the same object.
    // weak_from_this needs a runner owned by a shared_ptr, as newRunner gives; otherwise the weak
    // pointer is empty and no event gets through.
    if (!handler_) handler_ = std::make_shared<RunnerHandler>(weak_from_this());
  }
  if (delegates.empty()) return Fail("No delegates added before called Start()");
  for (const auto& d : delegates) {
    if (auto r = d->RegisterHandler(std::string(kRunnerHandlerName), handler_); !r) return r;
  }
  // The monitor starts last, after the registrations, so the events its checks lead to find the
  // runner already listening.
  monitor_->Start(aps_);
  RunnerLog().With("_block", "start").Debug("started");
  return {};
}

std::vector<Error> runner::Stop() {
  std::vector<Error> errors;
  // Both flags are set before anything is waited for. stopped_ makes a start that reaches its
  // hand-over end its instance, and closing stopping_ wakes a restart that is waiting out its
  // health check interval.
  stopped_.store(true);
  stopping_.Close();
  monitor_->Stop();
  std::vector<std::shared_ptr<pkg::gomit::Delegator>> delegates;
  std::chrono::nanoseconds wait;
  {
    std::lock_guard lock(mu_);
    delegates = delegates_;
    // A start may use the whole load time-out for the handshake alone and then still has to reach
    // the new instance through its client, so the wait is longer than the load time-out. When it
    // runs out, Stop logs a warning and goes on.
    wait = pluginLoadTimeout_ + kDefaultPluginTimeout;
  }
  // Unregistering comes before the instances are killed, so that their deaths are not taken for
  // failures to be replaced.
  for (const auto& d : delegates) d->UnregisterHandler(kRunnerHandlerName);
  // Starts still under way see the stop and end what they started; wait for them so that every
  // instance is either gone or in the registry below.
  if (!starting_.WaitFor(wait)) {
    RunnerLog().With("_block", "stop").Warn("instance starts still running after the stop");
  }
  for (const auto& ap : aps_->all()) {
    auto log = RunnerLog().With("_block", "stop").With("plugin_name", ap->String());
    log.Debug("daemon exiting. stopping running plugin...");
    // Kill follows even when Stop failed, so one instance can add two errors to the result.
    if (auto r = ap->Stop(kDaemonExiting); !r) errors.push_back(r.error());
    if (auto r = ap->Kill(kDaemonExiting); !r) errors.push_back(r.error());
    log.Debug("daemon exiting. plugin stopped.");
  }
  RunnerLog().With("_block", "stop-plugin").Debug("stopped");
  return errors;
}

// ---------------------------------------------------------------------------------------------
// Starting instances

struct runner::Launch {
  std::string name;
  std::string command;  // for log lines
  std::shared_ptr<plugin::executablePlugin> process;
  std::string exec_path;
  std::string exec_cmd;
  bool from_package = false;
  // The package copy this start unpacked; removed when the start fails.
  std::string unpacked;
};

// The hand-over between a start thread and its caller.
struct runner::StartSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::shared_ptr<plugin::availablePlugin>>> result;
  bool abandoned = false;
};

// Blocks until the instance is running or has failed, at most the load time-out once the command
// is ready. Null details are refused before anything is unpacked.
Result<> runner::RunPlugin(std::string_view name, std::shared_ptr<core::Details> details) {
  auto log = RunnerLog().With("_block", "run-plugin");
  if (!details) return Fail("no plugin details given");
  std::shared_ptr<pluginManager> manager;
  {
    std::lock_guard lock(mu_);
    manager = pluginManager_;
  }
  // The instance runs from a copy of the details: a package is unpacked afresh for every
  // instance, and the loaded plugin's record stays as it is.
  core::Details d = *details;
  Launch launch;
  launch.name = std::string(name);
  if (d.IsPackage) {
    auto extracted = pkg::aci::Extract(d.Path);
    if (!extracted) return Fail(extracted.error());
    d.ExecPath = extracted->rootfs;
    // The parent of rootfs is recorded, so that cleaning up removes the whole unpacked folder and
    // not just the root file system in it.
    launch.unpacked = pkg::paths::Dir(extracted->rootfs);
  }

  std::vector<std::string> args;
  // Each part of Exec is joined to the folder: with ExecPath "/p/rootfs", the part "bin/x" becomes
  // "/p/rootfs/bin/x". The first part is the executable, and the JSON settings are added after the
  // last one.
  for (const auto& part : d.Exec) args.push_back(pkg::paths::Join(d.ExecPath, part));
  const int level = static_cast<int>(pkg::log::Default()->level());
  // Without a manager the arguments are still complete, with the current log level and the default
  // ping time-out.
  plugin::execution::Arg arg =
      manager
          ? manager->GenerateArgs(level)
          : plugin::execution::Arg{.LogLevel = level, .PingTimeoutDuration = kPluginPingTimeout};
  args.push_back(arg.SetCertPath(d.CertPath)
                     .SetKeyPath(d.KeyPath)
                     .SetCACertPaths(d.CACertPaths)
                     .SetTLSEnabled(d.TLSEnabled)
                     .ToJSON());
  pkg::value::List command;
  for (const auto& a : args) command.emplace_back(a);
  launch.command = pkg::value::Sprint(pkg::value::Value(command));

  // The JSON settings are always in args, so a size of 1 means that Exec was empty and there is
  // nothing to run. One executable plus the settings gives 2 and passes.
  auto ep = args.size() > 1 ? core::plugin::NewExecutablePluginWithEnv(
                                  std::move(args), {std::string(kCrashReportEnv)})
                            : Result<std::unique_ptr<core::plugin::ExecutablePlugin>>(
                                  Fail("no executable found for the plugin"));
  if (!ep) {
    // No start thread exists yet, so the unpacked copy has to be removed here; after startPlugin's
    // thread takes over, its failure path does this.
    RemoveFolder(launch.unpacked);
    log.With("path", launch.command)
        .WithError(ep.error())
        .Error("error creating executable plugin");
    return Fail(ep.error());
  }
  (*ep)->SetName(launch.name);
  launch.process = plugin::WrapExecutablePlugin(std::move(*ep));
  launch.exec_path = d.ExecPath;
  if (!d.Exec.empty()) launch.exec_cmd = pkg::paths::Base(d.Exec.front());
  launch.from_package = d.IsPackage;

  // Copied first because launch is moved away by the call, while the error log still needs the
  // text.
  const std::string command_text = launch.command;
  auto started = startPlugin(std::move(launch));
  if (!started) {
    log.With("path", command_text).WithError(started.error()).Error("error starting new plugin");
    return Fail(started.error());
  }
  return {};
}

// Runs startThread on a detached thread and waits for its slot. A time-out does not interrupt the
// thread: the slot is marked abandoned, and the thread ends the instance itself when it gets to
// the hand-over.
Result<std::shared_ptr<plugin::availablePlugin>> runner::startPlugin(Launch launch) {
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard lock(mu_);
    timeout = pluginLoadTimeout_;
  }
  auto slot = std::make_shared<StartSlot>();
  // Counted before the thread exists, so that Stop cannot miss a start between its creation and
  // its first step. The thread calls Done last, and the catch below does it when no thread could
  // be created.
  starting_.Add(1);
  try {
    pkg::recovery::GoDetached(
        "plugin-start", RunnerLog().With("_function", "start-plugin"),
        [self = shared_from_this(), launch = std::move(launch), slot]() mutable {
          auto r = self->startThread(launch, slot);
          // Only a failure is stored here. On success startThread has already filled the slot, or
          // has ended an instance nobody wanted.
          if (!r) {
            std::lock_guard lock(slot->mu);
            slot->result = std::move(r);
            slot->cv.notify_all();
          }
          self->starting_.Done();
        });
  } catch (const std::system_error& e) {
    starting_.Done();
    return Failf("error starting plugin: {}", e.what());
  }
  std::unique_lock lock(slot->mu);
  // The predicate is checked under the lock, so a result stored before the wait began is seen at
  // once, and a late wake-up with a result still counts as success.
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->result.has_value(); })) {
    slot->abandoned = true;
    return Fail("error starting plugin due to timeout");
  }
  return std::move(*slot->result);
}

// Runs on the start thread. A failure is returned for the caller; every failure ends the process
// that was started. On success the instance has been handed to the caller already.
Result<std::shared_ptr<plugin::availablePlugin>> runner::startThread(
    Launch& launch, const std::shared_ptr<StartSlot>& slot) {
  auto log = RunnerLog().With("_function", "start-plugin");
  std::shared_ptr<pkg::gomit::Emitter> emitter;
  std::shared_ptr<pluginManager> manager;
  grpc::common::GRPCSecurity security;
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard lock(mu_);
    emitter = emitter_;
    manager = pluginManager_;
    security = grpcSecurity_;
    timeout = pluginLoadTimeout_;
  }
  std::shared_ptr<plugin::availablePlugin> ap;
  // Cleans up according to how far the start got. Before ap exists, the process and the unpacked
  // folder are ended and removed directly; afterwards both belong to the instance and its Kill
  // handles them.
  auto fail = [&](Error err) -> Result<std::shared_ptr<plugin::availablePlugin>> {
    if (ap) {
      (void)ap->Kill(err.Text());  // also removes an unpacked package
    } else {
      if (auto [exited, e] = launch.process->Exited(); !exited) (void)launch.process->Kill();
      RemoveFolder(launch.unpacked);
    }
    return Fail(std::move(err));
  };

  plugin::Response response;
  // Run reports that the process could not be started or gave no usable handshake; the State check
  // after it catches a plugin that answered but declared itself failed.
  if (auto r = launch.process->Run(timeout, response, true); !r) {
    Error err("error starting plugin: " + r.error().Text());
    log.With("error", err.Text()).Error("error starting a plugin");
    return fail(err);
  }
  if (response.State != plugin::PluginResponseState::kPluginSuccess) {
    Error err("plugin could not start error: " + response.ErrorMessage);
    log.With("error", err.Text()).Error("error starting a plugin");
    return fail(err);
  }
  // Loaded plugins are keyed by their lower-case name, and so are their instances.
  response.Meta.Name = AsciiLower(response.Meta.Name);

  auto made = plugin::newAvailablePlugin(response, emitter, launch.process, security);
  if (!made) return fail(made.error());
  ap = *made;
  ap->SetExecPath(launch.exec_path);
  ap->SetExecCmd(launch.exec_cmd);
  ap->SetFromPackage(launch.from_package);
  log.With("plugin-type", ap->TypeName())
      .With("plugin-name", ap->Name())
      .With("plugin-version", VersionValue(ap->Version()))
      .With("plugin-id", ap->ID())
      .With("plugin-key", ap->Key())
      .Info("Available plugin created");

  if (manager) {
    // A plugin unloaded while its instance was starting is not found here, and the new process is
    // ended instead of running without a loaded plugin.
    auto lp = manager->get(ap->Key());
    if (!lp) return fail(lp.error());
    ap->SetTimeout((*lp)->Timeout());
    (*lp)->ApplyResponseData(response);
    // The level is checked first, so the description of the plugin is built only when it will be
    // logged.
    if (log.Enabled(pkg::log::Level::kDebug)) {
      log.Debugf("updated loaded plugin: {}", pkg::value::SprintSharp((*lp)->Describe()));
    }
  }

  const auto& client = ap->Client().any;
  if (!client) return fail(Error("available plugin has no client"));
  // The first call over the new connection: a plugin that declares itself unsecure is pinged, any
  // other is given a key. An instance that does not answer never reaches the registry.
  if (Result<> r = response.Meta.Unsecure ? client->Ping() : client->SetKey(); !r) {
    return fail(r.error());
  }
  if (auto r = aps_->insert(ap); !r) return fail(r.error());
  // With its id given, an unexpected end of its process makes the instance dead at once.
  ap->WatchProcessExit();
  log.With("_block", "start-plugin")
      .With("available-plugin", ap->String())
      .With("available-plugin-type", ap->TypeName())
      .Info("available plugin started");

  {
    std::lock_guard lock(slot->mu);
    // Tested under the slot's lock, the same one the caller holds when it sets abandoned. If the
    // caller times out first, the instance is ended below; if the result is stored first, the
    // caller takes it even at the last moment.
    if (!slot->abandoned && !stopped_.load()) {
      slot->result = ap;
      slot->cv.notify_all();
    } else {
      // Nobody takes this instance: its caller gave up or the runner stopped.
      const std::string_view reason =
          slot->abandoned ? "error starting plugin due to timeout" : kDaemonExiting;
      log.With("available-plugin", ap->String()).With("reason", reason).Warn("instance not taken");
      // The instance is already in the registry, so it is removed from its pool first. The direct
      // Kill after that runs whether or not a pool was found.
      auto [pool, err] = aps_->getPool(ap->Key());
      if (pool) pool->Kill(ap->ID(), reason);
      (void)ap->Kill(reason);
      if (!slot->abandoned) {
        // The caller still waits: tell it now rather than at the end of its time limit.
        slot->result = Fail(std::string(kDaemonExiting));
        slot->cv.notify_all();
      }
      // Returning the instance counts as success for the thread's wrapper, which then leaves the
      // slot as it was set here.
      return ap;
    }
  }
  // Sent only for an instance that was handed over, and after the slot's lock is released, so
  // RunPlugin may return before the event is out.
  if (emitter) {
    auto ev = std::make_shared<events::StartPluginEvent>();
    ev->Name = ap->Name();
    ev->Version = ap->Version();
    ev->Type = ap->Type();
    ev->Key = ap->Key();
    ev->Id = ap->ID();
    (void)emitter->Emit(std::move(ev));
  }
  return ap;
}

// ---------------------------------------------------------------------------------------------
// Events

void runner::HandleGomitEvent(const pkg::gomit::Event& e) {
  // An event without a body has nothing to dispatch on. The casts below rely on each namespace
  // belonging to exactly one body type; events of other namespaces are ignored.
  if (!e.Body) return;
  const std::string ns = e.Namespace();
  if (ns == events::PluginUnsubscriptionEvent::kNamespace) {
    const auto& ev = static_cast<const events::PluginUnsubscriptionEvent&>(*e.Body);
    const std::string type_word(core::plugin::String(ev.PluginType));
    RunnerLog()
        .With("_block", "subscribe-pool")
        .With("event", ns)
        .With("plugin-name", ev.PluginName)
        .With("plugin-version", VersionValue(ev.PluginVersion))
        .With("plugin-type", type_word)
        .Debug("handling plugin unsubscription event");
    (void)handleUnsubscription(type_word, ev.PluginName, ev.TaskId, ev.PluginVersion);
  } else if (ns == events::HealthCheckSucceededEvent::kNamespace) {
    handleHealthCheckSucceeded(e);
  } else if (ns == events::DeadAvailablePluginEvent::kNamespace) {
    handleDead(e);
  }
}

void runner::handleHealthCheckSucceeded(const pkg::gomit::Event& e) {
  const auto& ev = static_cast<const events::HealthCheckSucceededEvent&>(*e.Body);
  auto log = RunnerLog().With("_block", "handle-events");
  log.With("event", events::HealthCheckSucceededEvent::kNamespace)
      .With("aplugin", ev.String)
      .Debug("handling health check succeeded plugin event");
  auto [pool, err] = aps_->getPool(ev.Key);
  if (err) {
    log.With("error", err->Error()).Error("failed to get APs pool");
    return;
  }
  // A single good check clears the count for the whole pool, so the restart limit applies to
  // deaths in a row without a successful check between them.
  if (pool) pool->ResetRestartCount();
}

// Removes the dead instance, then decides whether to replace it at once, after a wait, or not at
// all. The handler blocks during the wait and the restart.
void runner::handleDead(const pkg::gomit::Event& e) {
  const auto& ev = static_cast<const events::DeadAvailablePluginEvent&>(*e.Body);
  auto log = RunnerLog().With("_block", "handle-events").With("aplugin", ev.String);
  log.With("event", events::DeadAvailablePluginEvent::kNamespace)
      .Warn("handling dead available plugin event");
  auto [pool, err] = aps_->getPool(ev.Key);
  if (err) {
    log.With("error", err->Error()).Error("failed to get APs pool");
    return;
  }
  if (!pool) return;
  // One death can bring several events (the end of its process, then failed health checks);
  // only the handling that removes the instance goes on to replace it.
  if (!pool->Kill(ev.Id, "plugin dead")) {
    log.Debug("dead instance already removed");
    return;
  }
  // The pool may need no replacement, for instance when the remaining instances are enough; then
  // the restart count stays untouched.
  if (!pool->ShouldTakeNewPlugin()) return;

  std::shared_ptr<pkg::gomit::Emitter> emitter;
  {
    std::lock_guard lock(mu_);
    emitter = emitter_;
  }
  const int64_t limit = MaxPluginRestarts();
  // With a limit of 3, deaths at counts 0, 1 and 2 are followed by a restart and a death at count
  // 3 disables the plugin. With 0 the first death already does, and -1 never reaches the limit.
  if (limit == -1 || pool->RestartCount() < limit) {
    // The first replacement since the pool's last good health check starts at once. A plugin
    // that keeps dying before a check succeeds is restarted at the pace of the checks, not in a
    // tight loop of starts.
    if (pool->RestartCount() > 0) {
      log.With("restart-count", pool->RestartCount())
          .Debug("waiting a health check interval before the next restart");
      // A true result means that Stop closed the signal, so no new instance is started. The pool
      // is asked again because its need may have changed during the wait.
      if (stopping_.WaitFor(monitor_->Duration()) || !pool->ShouldTakeNewPlugin()) return;
    }
    if (auto r = restartPlugin(ev.Key); !r) {
      log.Error(r.error().Text());
      return;
    }
    // Counted only after a successful restart; a failed one returns above and sends no restart
    // event.
    pool->IncRestartCount();
    log.With("restart-count", pool->RestartCount()).Warn("plugin restarted");
    if (emitter) {
      auto out = std::make_shared<events::RestartedAvailablePluginEvent>();
      // The event carries the id of the instance that died, not that of its replacement.
      out->Id = ev.Id;
      out->Name = ev.Name;
      out->Version = ev.Version;
      out->Key = ev.Key;
      out->Type = ev.Type;
      (void)emitter->Emit(std::move(out));
    }
    return;
  }
  log.Warn(fmt::format("plugin disabled due to exceeding restart limit: {}", limit));
  if (emitter) {
    auto out = std::make_shared<events::MaxPluginRestartsExceededEvent>();
    out->Id = ev.Id;
    out->Name = ev.Name;
    out->Version = ev.Version;
    out->Key = ev.Key;
    out->Type = ev.Type;
    (void)emitter->Emit(std::move(out));
  }
}

// Looks the plugin up again by key, so one unloaded in the meantime is not brought back. Going
// through RunPlugin gives the replacement the same steps and time-out as a first start.
Result<> runner::restartPlugin(std::string_view key) {
  std::shared_ptr<pluginManager> manager;
  {
    std::lock_guard lock(mu_);
    manager = pluginManager_;
  }
  if (!manager) return Fail("plugin not found");
  auto lp = manager->get(key);
  if (!lp) return Fail(lp.error());
  return RunPlugin((*lp)->Name(), (*lp)->Details());
}

// Lets one instance go when a task leaves and the pool has more than it needs. The key is rebuilt
// from type, name and version, and a missing pool is an error here, whereas the other handlers
// simply return.
Result<> runner::handleUnsubscription(std::string_view type_word, std::string_view name,
                                      std::string_view task_id, const Version& version) {
  const std::string key = core::plugin::NewKeyV1(type_word, name, version);
  auto log = RunnerLog()
                 .With("_block", "handle-unsubscription")
                 .With("plugin-name", name)
                 .With("plugin-version", VersionValue(version))
                 .With("plugin-type", type_word);
  auto [pool, err] = aps_->getPool(key);
  if (err) {
    log.Error("error retrieving pool");
    return Fail("error retrieving pool");
  }
  if (!pool) {
    log.Error("pool not found");
    return Fail("pool not found");
  }
  // The check for a surplus instance and the choice of the one to go are one step of the pool:
  // unsubscriptions handled side by side never take the same instance, nor leave one behind.
  const int count = pool->Count();
  const int subscriptions = pool->SubscriptionCount();
  if (!pool->SelectAndKillSurplus(task_id, "unsubscription event")) return {};
  std::shared_ptr<pluginManager> manager;
  {
    std::lock_guard lock(mu_);
    manager = pluginManager_;
  }
  auto lp =
      manager ? manager->get(key) : Result<std::shared_ptr<loadedPlugin>>(Fail("plugin not found"));
  // The surplus instance is gone by now, so a plugin that is no longer loaded is only logged and
  // the result is still success.
  if (!lp) {
    log.With("pool-count", count)
        .With("pool-subscription-count", subscriptions)
        .WithError(lp.error())
        .Error("unable to get loaded plugin");
  }
  return {};
}

}  // namespace zelk::control::v1
