// availablePlugin: one running instance of a loaded plugin of API v1: the metadata of its
// handshake, the client through which the daemon calls it (one per instance, of the plugin's type
// and RPC type), its process (none for a remote plugin), and its counters of use and health.
//
//   auto ap = newAvailablePlugin(response, emitter, WrapExecutablePlugin(std::move(process)),
//                                security);
//   if (!ap) return Fail(ap.error());       // TLS mismatch, bad type, "invalid RPCTYPE: 3", ...
//   registry.insert(*ap);                   // its pool numbers it
//   (*ap)->CheckHealth();                   // emits the health events on `emitter`
//
// A health check pings the plugin on a thread of its own and waits at most the health-check time
// limit (10 s) for that ping's answer. Each check has its own one-shot result slot: a ping that
// answers after its check gave up is dropped and never counts for a later check. Ten failed
// checks in a row (and every further one) also emit the dead-instance event.
//
// A plugin process that ends without the daemon having asked for it (a crash, a kill from outside)
// makes its instance dead at once: once the runner has called WatchProcessExit, the same
// dead-instance event is emitted as soon as the end is seen, so the instance is replaced without
// waiting for ten failed health checks. An end that follows Stop or Kill is not a death.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "control/v1/plugin/client/client.h"
#include "control/v1/plugin/executable.h"
#include "control/v1/plugin/response.h"
#include "control/v1/strategy/available_plugin.h"
#include "core/metric/metric.h"
#include "grpc/common/security.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1::plugin {

// The call time-out of a new instance's client.
inline constexpr std::chrono::nanoseconds kDefaultClientTimeout = std::chrono::seconds(50);
// How long a health check waits for its ping.
inline constexpr std::chrono::nanoseconds kDefaultHealthCheckTimeout = std::chrono::seconds(10);
// Failed checks in a row after which an instance counts as dead.
inline constexpr int64_t kDeadAfterFailedChecks = 10;

// A metric with tags of its own and every other field read from the metric it was made from,
// which it keeps: tagging copies no field. Metrics tagged alike share one table. Neither the
// metric nor the table changes once made.
class taggedMetric final : public core::metric::Metric {
 public:
  // `source` is never null; neither is `tags`.
  taggedMetric(std::shared_ptr<const core::metric::Metric> source,
               std::shared_ptr<const core::metric::Tags> tags)
      : source_(std::move(source)), tags_(std::move(tags)) {}

  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return source_->Config(); }
  pkg::value::Value Data() const override { return source_->Data(); }
  std::string Description() const override { return source_->Description(); }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override {
    return source_->LastAdvertisedTime();
  }
  core::metric::Namespace Namespace() const override { return source_->Namespace(); }
  core::metric::Tags Tags() const override { return *tags_; }
  pkg::timefmt::TimePoint Timestamp() const override { return source_->Timestamp(); }
  std::string Unit() const override { return source_->Unit(); }
  pkg::semverutil::Version Version() const override { return source_->Version(); }
  const core::metric::Namespace* HeldNamespace() const override { return source_->HeldNamespace(); }
  const core::metric::Tags* HeldTags() const override { return tags_.get(); }

  // The metric whose fields this one reads.
  const std::shared_ptr<const core::metric::Metric>& Source() const { return source_; }

  // The metric whose fields `m` reads: the source of a tagged metric, else `m`.
  static std::shared_ptr<const core::metric::Metric> FieldsOf(
      const std::shared_ptr<core::metric::Metric>& m) {
    if (typeid(*m) == typeid(taggedMetric)) return static_cast<const taggedMetric&>(*m).source_;
    return m;
  }

 private:
  std::shared_ptr<const core::metric::Metric> source_;
  std::shared_ptr<const core::metric::Tags> tags_;
};

class availablePlugin final : public strategy::AvailablePlugin,
                              public std::enable_shared_from_this<availablePlugin> {
 public:
  struct Clients {
    std::shared_ptr<client::PluginClient> any;
    // Exactly one of these is set, by the plugin's type and RPC type.
    std::shared_ptr<client::PluginCollectorClient> collector;
    std::shared_ptr<client::PluginStreamCollectorClient> stream_collector;
    std::shared_ptr<client::PluginProcessorClient> processor;
    std::shared_ptr<client::PluginPublisherClient> publisher;
  };

  // Prefer newAvailablePlugin.
  availablePlugin(const Response& response, std::shared_ptr<pkg::gomit::Emitter> emitter,
                  std::shared_ptr<executablePlugin> process);

  // The core view.
  int64_t HitCount() const override { return hitCount_.load(); }
  uint32_t ID() const override { return id_.load(); }
  bool IsRemote() const override { return isRemote_.load(); }
  pkg::timefmt::TimePoint LastHit() const override;
  std::string Name() const override { return name_; }
  std::string PProfPort() const override { return pprofPort_; }
  // "collector", "processor", "publisher", "streaming-collector"; "invalid" otherwise.
  std::string TypeName() const override;
  pkg::semverutil::Version Version() const override { return version_; }

  // The routing contract.
  std::chrono::nanoseconds CacheTTL() const override { return meta_.CacheTTL; }
  void CheckHealth() override;
  int ConcurrencyCount() const override { return meta_.ConcurrencyCount; }
  bool Exclusive() const override { return meta_.Exclusive; }
  // Ends the stream handler of a streaming client, terminates the process when it still runs and,
  // for a plugin unpacked from a package for this run, removes the unpacked folder.
  Result<> Kill(std::string_view reason) override;
  RoutingStrategyType RoutingStrategy() const override { return meta_.RoutingStrategy; }
  void SetID(uint32_t id) override { id_.store(id); }
  void SetIsRemote(bool remote) override { isRemote_.store(remote); }
  // Asks the plugin over the protocol to end (a remote plugin's connection is only closed).
  Result<> Stop(std::string_view reason) override;
  // From now on an end of the process that neither Stop nor Kill asked for emits the
  // dead-instance event at once. Called once the instance has its id in its pool.
  void WatchProcessExit();
  // "publisher:file:v2.0.0:id7".
  std::string String() const override;
  core::plugin::PluginType Type() const override { return pluginType_; }

  // The plugin key "<type word>/<name>/<version>".
  const std::string& Key() const { return key_; }
  const PluginMeta& Meta() const { return meta_; }
  const Clients& Client() const { return clients_; }

  // The deadline of every later call of the client.
  void SetTimeout(std::chrono::nanoseconds timeout);
  std::chrono::nanoseconds Timeout() const { return std::chrono::nanoseconds(timeout_.load()); }
  void SetHealthCheckTimeout(std::chrono::nanoseconds timeout) {
    healthCheckTimeout_.store(timeout.count());
  }
  std::chrono::nanoseconds HealthCheckTimeout() const {
    return std::chrono::nanoseconds(healthCheckTimeout_.load());
  }
  int64_t FailedHealthChecks() const { return failedHealthChecks_.load(); }

  // Counts one served call: the hit count rises and the last-hit time becomes now (the daemon
  // clock).
  void Hit();

  // For a collector or streaming collector, a metric like `m` whose tags hold "collector_plugin"
  // = the plugin's name unless the tag is set already; any other metric unchanged. `m` itself
  // stays as it is.
  std::shared_ptr<core::metric::Metric> AddPluginTags(
      const std::shared_ptr<core::metric::Metric>& m) const;
  // AddPluginTags of each metric, in order. Metrics that shared one tag table share the tagged
  // one.
  std::vector<std::shared_ptr<core::metric::Metric>> AddPluginTagsToAll(
      const std::vector<std::shared_ptr<core::metric::Metric>>& metrics) const;

  // Where the runner started the process from; read only by Kill.
  void SetExecPath(std::string path);
  void SetExecCmd(std::string cmd);
  void SetFromPackage(bool from_package);
  std::string ExecPath() const;
  std::string ExecCmd() const;
  bool FromPackage() const;

 private:
  friend Result<std::shared_ptr<availablePlugin>> newAvailablePlugin(
      const Response&, std::shared_ptr<pkg::gomit::Emitter>, std::shared_ptr<executablePlugin>,
      const grpc::common::GRPCSecurity&);

  pkg::log::Entry Log(std::string_view block_key, std::string_view block) const;
  void healthCheckFailed();
  void processExited(bool expected, const std::optional<Error>& err);
  std::shared_ptr<const pkg::gomit::EventBody> DeadEvent() const;
  void Emit(std::shared_ptr<const pkg::gomit::EventBody> body) const;

  const PluginMeta meta_;
  const std::string key_;
  const core::plugin::PluginType pluginType_;
  Clients clients_;
  const std::string name_;
  const pkg::semverutil::Version version_;
  std::atomic<uint32_t> id_{0};
  std::atomic<int64_t> hitCount_{0};
  std::atomic<int64_t> lastHitTime_;  // nanoseconds since the Unix epoch
  const std::shared_ptr<pkg::gomit::Emitter> emitter_;
  std::atomic<int64_t> failedHealthChecks_{0};
  const std::shared_ptr<executablePlugin> ePlugin_;
  mutable std::mutex exec_mu_;  // the three fields the runner sets after insertion
  std::string execPath_;
  std::string execCmd_;
  bool fromPackage_ = false;
  const std::string pprofPort_;
  std::atomic<bool> isRemote_{false};
  // Stop or Kill has begun: the process's end is the daemon's doing.
  std::atomic<bool> ending_{false};
  std::atomic<int64_t> timeout_{kDefaultClientTimeout.count()};
  std::atomic<int64_t> healthCheckTimeout_{kDefaultHealthCheckTimeout.count()};
};

// A new instance from a handshake `response`: checks that the TLS settings of both sides agree
// ("secure framework can't connect to insecure plugin; plugin_name: <name>" and the opposite) and
// the plugin type ("bad plugin type"), and makes the client of its type and RPC type ("invalid
// RPCTYPE: <n>", "error while creating client connection: <error>"). Nothing is contacted.
// `emitter` receives the health events (may be null: none are emitted); `process` is null for a
// remote plugin.
Result<std::shared_ptr<availablePlugin>> newAvailablePlugin(
    const Response& response, std::shared_ptr<pkg::gomit::Emitter> emitter,
    std::shared_ptr<executablePlugin> process, const grpc::common::GRPCSecurity& security);

}  // namespace zelk::control::v1::plugin
