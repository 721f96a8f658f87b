/*
 * Manages one running plugin instance, from its start-up response to its end. newAvailablePlugin
 * checks the response, builds the instance and connects the client that fits the plugin type and
 * RPC type; clients_.any points to that same client, so timeouts, pings and shutdown need not know
 * its type. Stop and Kill raise ending_ before they act, which lets the process watcher tell a
 * requested end from a crash. Repeated failed health checks and an unexpected process exit both
 * lead to the same dead-plugin event. The counters and flags are atomic, while the executable
 * details share exec_mu_.
 */
#include "control/v1/plugin/available_plugin.h"

#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/core.h>

#include "core/control_event/control_event.h"
#include "core/plugin/key.h"
#include "pkg/chrono/chrono.h"
#include "pkg/recovery/recovery.h"

namespace zelk::control::v1::plugin {

namespace {

namespace events = ::zelk::core::control_event;
using core::plugin::PluginType;

// An enum value made from a number may have no named constant, so the range is checked before the
// constructor turns the type into key text.
bool ValidType(PluginType t) {
  int n = static_cast<int>(t);
  return n >= 0 && n <= 3;
}

// LastHit reads this count back as nanoseconds, so both sides must keep the same unit and epoch.
int64_t NowNanos() { return pkg::chrono::Now().time_since_epoch().count(); }

}  // namespace

// No connection is made here: clients_ stays empty until newAvailablePlugin fills it. The last hit
// starts at the present time, so a new instance does not look long idle.
availablePlugin::availablePlugin(const Response& response,
                                 std::shared_ptr<pkg::gomit::Emitter> emitter,
                                 std::shared_ptr<executablePlugin> process)
    : meta_(response.Meta),
      key_(core::plugin::NewKeyV1(core::plugin::String(response.Type), response.Meta.Name,
                                  response.Meta.Version)),
      pluginType_(response.Type),
      name_(response.Meta.Name),
      version_(response.Meta.Version),
      lastHitTime_(NowNanos()),
      emitter_(std::move(emitter)),
      ePlugin_(std::move(process)),
      pprofPort_(response.PprofAddress) {}

Result<std::shared_ptr<availablePlugin>> newAvailablePlugin(
    const Response& response, std::shared_ptr<pkg::gomit::Emitter> emitter,
    std::shared_ptr<executablePlugin> process, const grpc::common::GRPCSecurity& security) {
  // Both sides must agree on TLS. Each mismatch has its own message, and both are refused before
  // an instance exists or a connection is tried.
  if (security.TLSEnabled && !response.Meta.TLSEnabled) {
    return Failf("secure framework can't connect to insecure plugin; plugin_name: {}",
                 response.Meta.Name);
  }
  if (!security.TLSEnabled && response.Meta.TLSEnabled) {
    return Failf("insecure framework can't connect to secure plugin; plugin_name: {}",
                 response.Meta.Name);
  }
  if (!ValidType(response.Type)) return Fail("bad plugin type");

  auto ap = std::make_shared<availablePlugin>(response, std::move(emitter), std::move(process));
  const std::string api_version = response.Meta.RPCVersion.String();
  pkg::log::Entry()
      .With("_module", "control-aplugin")
      .With("_block", "newAvailablePlugin")
      .With("plugin_name", ap->name_)
      .With("api_version", api_version)
      .Debug("Plugin has responded");

  const auto timeout = ap->Timeout();
  const std::string& address = response.ListenAddress;
  const rpcType rpc = response.Meta.RPCType;
  availablePlugin::Clients& c = ap->clients_;
  // The factories return different client types, so this lambda is generic. It stores the new
  // client in its typed slot and shares the same object through c.any; on failure it leaves both
  // untouched.
  auto made = [&](auto r, auto& slot) -> Result<> {
    if (!r) return Fail("error while creating client connection: " + r.error().Text());
    slot = std::shared_ptr<typename decltype(r)::value_type::element_type>(std::move(*r));
    c.any = slot;
    return {};
  };
  // The result starts as a failure and only a supported pair replaces it. A processor that reports
  // kGRPCStream, for example, leaves the switch unchanged and is refused with this message.
  Result<> done = Failf("invalid RPCTYPE: {}", static_cast<int>(rpc));
  switch (response.Type) {
    case PluginType::kCollector:
      if (rpc == rpcType::kGRPC) {
        done = made(client::NewCollectorGrpcClient(address, timeout, api_version, security),
                    c.collector);
      } else if (rpc == rpcType::kGRPCStream) {
        // A collector that streams fills stream_collector and leaves c.collector null, so the
        // plugin type alone does not tell which slot is set.
        done = made(client::NewStreamCollectorGrpcClient(address, timeout, api_version, security),
                    c.stream_collector);
      }
      break;
    case PluginType::kProcessor:
      if (rpc == rpcType::kGRPC) {
        done = made(client::NewProcessorGrpcClient(address, timeout, api_version, security),
                    c.processor);
      }
      break;
    case PluginType::kPublisher:
      if (rpc == rpcType::kGRPC) {
        done = made(client::NewPublisherGrpcClient(address, timeout, api_version, security),
                    c.publisher);
      }
      break;
    case PluginType::kStreamingCollector:
      if (rpc == rpcType::kGRPCStream) {
        done = made(client::NewStreamCollectorGrpcClient(address, timeout, api_version, security),
                    c.stream_collector);
      }
      break;
    default:
      break;
  }
  if (!done) return Fail(done.error());
  return ap;
}

pkg::timefmt::TimePoint availablePlugin::LastHit() const {
  return pkg::timefmt::TimePoint(std::chrono::nanoseconds(lastHitTime_.load()));
}

std::string availablePlugin::TypeName() const {
  return std::string(core::plugin::String(pluginType_));
}

std::string availablePlugin::String() const {
  // The id separates instances of the same plugin: name mock, version 1.0.0 and id 3 end in
  // "mock:v1.0.0:id3".
  return fmt::format("{}:{}:v{}:id{}", core::plugin::String(pluginType_), name_, version_.String(),
                     ID());
}

void availablePlugin::SetTimeout(std::chrono::nanoseconds timeout) {
  // The value is stored even without a client; an existing client must also be told, since it
  // received its timeout when it was created.
  timeout_.store(timeout.count());
  if (clients_.any) clients_.any->SetTimeout(timeout);
}

void availablePlugin::Hit() {
  // The count and the time are two separate atomics, so a reader may briefly see the new count
  // with the old time.
  hitCount_.fetch_add(1);
  lastHitTime_.store(NowNanos());
}

void availablePlugin::SetExecPath(std::string path) {
  std::lock_guard lock(exec_mu_);
  execPath_ = std::move(path);
}
void availablePlugin::SetExecCmd(std::string cmd) {
  std::lock_guard lock(exec_mu_);
  execCmd_ = std::move(cmd);
}
void availablePlugin::SetFromPackage(bool from_package) {
  std::lock_guard lock(exec_mu_);
  fromPackage_ = from_package;
}
// The getters return copies made under the lock, so no caller holds a reference to a string that a
// setter may replace.
std::string availablePlugin::ExecPath() const {
  std::lock_guard lock(exec_mu_);
  return execPath_;
}
std::string availablePlugin::ExecCmd() const {
  std::lock_guard lock(exec_mu_);
  return execCmd_;
}
bool availablePlugin::FromPackage() const {
  std::lock_guard lock(exec_mu_);
  return fromPackage_;
}

pkg::log::Entry availablePlugin::Log(std::string_view block_key, std::string_view block) const {
  return pkg::log::Entry()
      .With("_module", "control-aplugin")
      .With(std::string(block_key), block)
      .With("plugin_name", String());
}

void availablePlugin::Emit(std::shared_ptr<const pkg::gomit::EventBody> body) const {
  // Without an emitter the event is dropped, and a failed emit is ignored: reporting does not
  // change the outcome of the operation that reports.
  if (emitter_) (void)emitter_->Emit(std::move(body));
}

std::shared_ptr<core::metric::Metric> availablePlugin::AddPluginTags(
    const std::shared_ptr<core::metric::Metric>& m) const {
  // AddPluginTagsToAll returns one metric per input on both of its paths, so front() always
  // exists.
  return AddPluginTagsToAll({m}).front();
}

std::vector<std::shared_ptr<core::metric::Metric>> availablePlugin::AddPluginTagsToAll(
    const std::vector<std::shared_ptr<core::metric::Metric>>& metrics) const {
  // Metrics from other plugin types come back as the same shared objects, without a new tag.
  if (pluginType_ != PluginType::kCollector && pluginType_ != PluginType::kStreamingCollector) {
    return metrics;
  }
  std::vector<std::shared_ptr<core::metric::Metric>> out;
  out.reserve(metrics.size());
  // The batch holds every input table while this runs, so equal addresses are the same table.
  const core::metric::Tags* last_in = nullptr;
  std::shared_ptr<const core::metric::Tags> last_out;
  for (const auto& m : metrics) {
    const core::metric::Tags* held = m->HeldTags();
    // Only the last table is remembered: metrics holding tables A, A, B, A cause three copies, not
    // four. A null address identifies no table, so such metrics are never grouped and each gets
    // its own copy.
    if (held == nullptr || held != last_in) {
      core::metric::Tags tags = held != nullptr ? *held : m->Tags();
      // try_emplace keeps a "collector_plugin" tag that is already present.
      tags.try_emplace("collector_plugin", name_);
      last_out = std::make_shared<const core::metric::Tags>(std::move(tags));
      last_in = held;
    }
    // The input metric may be shared with other readers, so it is wrapped with the new tags
    // instead of being changed.
    out.push_back(std::make_shared<taggedMetric>(taggedMetric::FieldsOf(m), last_out));
  }
  return out;
}

Result<> availablePlugin::Stop(std::string_view reason) {
  auto log = Log("block", "stop");
  log.Info("stopping available plugin");
  // Set before the plugin is asked to end, because the process may exit, and processExited may
  // run, before the request returns.
  ending_.store(true);
  if (!clients_.any) return Fail("available plugin has no client");
  // For a remote plugin only the connection is closed; the plugin itself is not told to end.
  if (IsRemote()) return clients_.any->Close();
  // The plugin is told to end: that end is no failure.
  if (ePlugin_) ePlugin_->ExpectExit();
  if (auto r = clients_.any->Kill(reason); !r) {
    log.With("reason", reason).WithError(r.error()).Error("stopping available plugin");
    return r;
  }
  if (ePlugin_) {
    // The exit state only goes to the log. Stop succeeds even if the process is still running;
    // Kill is the call that terminates it.
    auto [exited, err] = ePlugin_->Exited();
    if (err) {
      log.With("reason", reason).WithError(*err).Debug("get exit status of plugin executable");
    }
    if (exited) log.With("reason", reason).Debug("plugin has exited");
  }
  return {};
}

Result<> availablePlugin::Kill(std::string_view reason) {
  auto log = Log("block", "kill");
  log.Debug("hard killing available plugin");
  // Kill does not call ExpectExit, so this flag is what makes processExited treat the coming exit
  // as requested.
  ending_.store(true);
  if (FromPackage()) {
    const std::filesystem::path exec_path(ExecPath());
    log.With("pluginPath", exec_path.string()).Debug("deleting available plugin package");
    // The unpacked image's root folder sits inside the folder the package was unpacked into.
    // Never let an empty or top-level path turn this into a removal of the file system root.
    const auto unpacked = exec_path.parent_path();
    // "/tmp/x/rootfs" leads to removing "/tmp/x". "/rootfs" has the parent "/" and "rootfs" has an
    // empty one, so both are skipped.
    if (!unpacked.empty() && unpacked != unpacked.root_path()) {
      std::error_code ec;
      // The error_code overload reports file system errors without throwing, so a failed deletion
      // does not keep the process from being terminated.
      std::filesystem::remove_all(unpacked, ec);
    }
  }
  if (clients_.stream_collector) clients_.stream_collector->Killed();
  // With no process attached there is nothing to terminate, and the call counts as a success.
  if (!ePlugin_) return {};
  auto [exited, err] = ePlugin_->Exited();
  if (err) {
    log.With("reason", reason).WithError(*err).Debug("get exit status of plugin executable");
  }
  if (exited) {
    log.With("reason", reason).Debug("plugin has exited");
    return {};
  }
  log.With("reason", reason).Debug("plugin has not exited. terminate plugin process.");
  if (auto r = ePlugin_->Kill(); !r) {
    log.With("reason", reason).WithError(r.error()).Error("unable to terminate plugin process.");
    return r;
  }
  Log("_block", "kill").With("reason", reason).Debug("plugin terminated successfully");
  return {};
}

// Runs one ping on a detached thread and waits for it at most HealthCheckTimeout(). Failing to
// start the thread, a late answer, an error answer and a missing client all count as one failed
// check.
void availablePlugin::CheckHealth() {
  // One slot per check: a ping that answers after its check has given up fills a slot nobody
  // reads any more, so it can never be taken for the answer to a later check.
  struct PingSlot {
    std::promise<Result<>> answer;
    std::atomic<bool> abandoned{false};
  };
  // Shared by this call and the ping thread, so the slot lives until the later of the two is done
  // with it.
  auto slot = std::make_shared<PingSlot>();
  std::future<Result<>> answer = slot->answer.get_future();
  auto ping_client = clients_.any;
  auto log = Log("block", "check-health");
  if (!ping_client) {
    healthCheckFailed();
    return;
  }
  try {
    // The lambda captures the client, the slot and the log but not this, so a ping that hangs may
    // outlive the instance.
    pkg::recovery::GoDetached("health-ping", log, [ping_client, slot, log] {
      slot->answer.set_value(ping_client->Ping());
      if (slot->abandoned.load()) log.Debug("late ping answer dropped");
    });
  } catch (const std::system_error& e) {
    log.With("error", e.what()).Warn("cannot start health check ping");
    healthCheckFailed();
    return;
  }
  // Giving up does not cancel the ping; its thread runs on until Ping returns.
  if (answer.wait_for(HealthCheckTimeout()) != std::future_status::ready) {
    slot->abandoned.store(true);
    healthCheckFailed();
    return;
  }
  if (Result<> r = answer.get(); !r) {
    healthCheckFailed();
    return;
  }
  if (failedHealthChecks_.load() > 0) Log("block", "check-health").Debug("health is ok");
  // One good answer clears the count, so only consecutive failures add up: fail, fail, success,
  // fail leaves it at 1.
  failedHealthChecks_.store(0);
  auto ev = std::make_shared<events::HealthCheckSucceededEvent>();
  ev->Name = name_;
  ev->Version = version_;
  ev->Type = pluginType_;
  ev->Key = key_;
  ev->Id = ID();
  ev->String = String();
  Emit(std::move(ev));
}

// Id and String name the exact instance, since several instances may share one key.
std::shared_ptr<const pkg::gomit::EventBody> availablePlugin::DeadEvent() const {
  auto dead = std::make_shared<events::DeadAvailablePluginEvent>();
  dead->Name = name_;
  dead->Version = version_;
  dead->Type = pluginType_;
  dead->Key = key_;
  dead->Id = ID();
  dead->String = String();
  return dead;
}

void availablePlugin::healthCheckFailed() {
  auto log = Log("block", "check-health");
  log.Warn("heartbeat missed");
  // fetch_add returns the value before the addition, so adding 1 gives the number of this failure.
  const int64_t count = failedHealthChecks_.fetch_add(1) + 1;
  std::shared_ptr<const pkg::gomit::EventBody> dead;
  // The count is not reset here, so every further failed check past the limit sends another dead
  // event.
  if (count >= kDeadAfterFailedChecks) {
    log.Warn("heartbeat failed");
    dead = DeadEvent();
  }
  log.With("failures", count).Debug("heartbeat check failed event");
  auto failed = std::make_shared<events::HealthCheckFailedEvent>();
  failed->Name = name_;
  failed->Version = version_;
  failed->Type = pluginType_;
  // The failed-check event goes out first, so listeners hear of the missed check before the death
  // it leads to.
  Emit(std::move(failed));
  if (dead) Emit(std::move(dead));
}

void availablePlugin::WatchProcessExit() {
  if (!ePlugin_) return;
  // The handler holds no reference: the instance may be gone by the time the process ends.
  ePlugin_->OnExit([weak = weak_from_this()](bool expected, std::optional<Error> err) {
    // The locked pointer keeps the instance alive until processExited returns.
    if (auto self = weak.lock()) self->processExited(expected, err);
  });
}

void availablePlugin::processExited(bool expected, const std::optional<Error>& err) {
  auto log = Log("block", "process-exit");
  // Either sign is enough: expected comes from the process object, ending_ from Stop or Kill on
  // this instance.
  if (expected || ending_.load()) {
    log.Debug("plugin process ended as asked");
    return;
  }
  if (err) log = log.WithError(*err);
  log.Warn("plugin process ended unexpectedly");
  // A crash is reported at once, without waiting for health checks to fail and without touching
  // their count.
  Emit(DeadEvent());
}

}  // namespace zelk::control::v1::plugin
