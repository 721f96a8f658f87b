// k8s-events: the streaming collector compiled into the daemon that watches the Event objects of a
// Kubernetes cluster, one watch per configured filter (a namespace with list options), and adds
// every event that arrives as a log line metric "/k8s-events/[namespace=<the event's>]/string_line"
// whose value is the event's JSON.
//
//   RegisterEmbeddedPlugin(k8sevents::kPluginName, PluginType::kStreamingCollector,
//                          k8sevents::kPluginVersion, creator);  // std::make_shared<Collector>()
//
// A watch the server ends is opened again from the last resource version seen (after a 410 Gone:
// listed again for a watch-only filter, whose events newer than the last one seen are forwarded,
// else watched from the start), so no event is lost to a closed stream. A server that is away
// (restarting, answering 5xx, refusing connections) is tried again with growing pauses for a
// while (ProxyOptions::reopen_for, 5 minutes); only a watch that cannot be opened again within it
// ends the collection. Every thread a task starts has ended when StreamingCollect returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/k8s/k8s.h"
#include "pkg/log/log.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::logs::k8sevents {

namespace plugin = plugin_lib::v2::plugin;

inline constexpr char kPluginName[] = "k8s-events";
inline constexpr char kPluginVersion[] = "17.4.8";

struct Filter {
  std::string Namespace;                  // "namespace"; empty: every namespace
  bool WatchOnly = false;                 // "watch_only"
  std::optional<nlohmann::json> Options;  // "options": the list options, an object
};

// A task's configuration; keys in any case, unknown keys ignored.
struct Configuration {
  bool InCluster = false;                         // "incluster"
  std::string KubeConfigPath = "~/.kube/config";  // "kubeconfigpath"
  std::vector<Filter> Filters;                    // "filters"
};

// Errors: "can't unmarshal k8s events configuration: <decoder's>" and "wrong k8s filter
// configuration: <selector's>".
Result<Configuration> ParseConfiguration(std::string_view raw);

// The list options of a filter as query texts; keys named as the API names them.
// "wrong k8s filter configuration: <reason>" for the first selector that does not read.
Result<void> validateFilters(const std::vector<Filter>& filters);
pkg::k8s::ListOptions ToListOptions(const nlohmann::json& options);

// The event as JSON text, fields in the order of the API's Event type.
Result<std::string> EncodeEvent(const nlohmann::json& event);

std::string exampleConfig();

class KubernetesAPIProxy {
 public:
  virtual ~KubernetesAPIProxy() = default;
  // Watch only: lists first and writes the list's resource version into `options`; the list's
  // events go to `listed` when it is given. Null `options`: "list options is nil".
  virtual Result<std::shared_ptr<pkg::k8s::Watch>> GetEventsWatcher(
      const std::string& ns, nlohmann::json* options, bool watch_only,
      std::vector<nlohmann::json>* listed) = 0;
  // Ends the calls in flight; the collection's stop uses it so that no wait on the server
  // outlives the task.
  virtual void Cancel() {}
};

class APIProxy final : public KubernetesAPIProxy {
 public:
  explicit APIProxy(std::unique_ptr<pkg::k8s::Client> clientset)
      : clientset_(std::move(clientset)) {}
  Result<std::shared_ptr<pkg::k8s::Watch>> GetEventsWatcher(
      const std::string& ns, nlohmann::json* options, bool watch_only,
      std::vector<nlohmann::json>* listed) override;
  void Cancel() override { clientset_->Cancel(); }

 private:
  std::unique_ptr<pkg::k8s::Client> clientset_;
};

// What tests change: where the in-cluster settings come from, the shortest time between two
// openings of one filter's watch, and how long a watch the server ended is tried again before the
// collection gives up.
struct ProxyOptions {
  std::string service_account_dir = pkg::k8s::kServiceAccountDir;
  std::string in_cluster_host_port = {};
  std::chrono::milliseconds reopen_pause{200};
  std::chrono::milliseconds reopen_for = std::chrono::minutes(5);
};

Result<std::shared_ptr<APIProxy>> NewAPIProxy(bool in_cluster, const std::string& kubeconfig_path,
                                              const ProxyOptions& options = {});

// The hand-over from the watchers to the forwarder: a watcher appends what its watch gave (at most
// kWatchBatch events at a time) and waits while the queue holds kEventQueue.items events, so a slow
// metric path slows the reading of every watch instead of growing memory; the forwarder takes all
// that waits at once. An event's size is not known without encoding it: the bound is in events.
inline constexpr size_t kWatchBatch = 64;
inline constexpr pkg::sync::BatchQueue<nlohmann::json>::Limits kEventQueue{.items = 256,
                                                                           .bytes = SIZE_MAX};

class KubernetesEvents {
 public:
  KubernetesEvents(std::shared_ptr<Configuration> config, plugin::CollectContext& ctx,
                   std::shared_ptr<KubernetesAPIProxy> client,
                   std::chrono::milliseconds reopen_pause = std::chrono::milliseconds(200),
                   std::chrono::milliseconds reopen_for = std::chrono::minutes(5));
  ~KubernetesEvents();
  KubernetesEvents(const KubernetesEvents&) = delete;
  KubernetesEvents& operator=(const KubernetesEvents&) = delete;

  // Runs the collection on the calling thread until the task's context ends (no error) or a
  // watch fails (its error); every thread it started has ended when it returns.
  Result<void> Start();
  // Starts the watchers, the closer and the forwarder; returns at once.
  void TraceEvents(pkg::sync::Channel<Error> errors);
  // How many times the forwarder was woken with events (for tests and benchmarks).
  uint64_t ForwarderWakeups() const { return events_.ReceiverWakeups(); }

 private:
  void watch(Filter& filter, pkg::sync::Channel<Error> errors);
  // Opens the filter's watch again after the server ended it: from the last resource version
  // seen, or after a 410 from a new list (watch only; its events go to `listed`) or from the
  // start. A failure is tried again with growing pauses until reopen_for has passed.
  Result<std::shared_ptr<pkg::k8s::Watch>> reopen(Filter& filter, nlohmann::json& options,
                                                  bool gone, std::vector<nlohmann::json>* listed);
  bool stopping() const;
  bool hand(pkg::sync::Channel<Error>& errors, Error e);
  void forward();

  std::shared_ptr<Configuration> config_;
  plugin::CollectContext& plgCtx_;
  std::shared_ptr<KubernetesAPIProxy> client_;
  std::chrono::milliseconds reopen_pause_;
  std::chrono::milliseconds reopen_for_;
  pkg::log::Entry logger_;
  pkg::sync::Signal stop_;
  pkg::sync::BatchQueue<nlohmann::json> events_{kEventQueue};
  std::vector<std::jthread> watchers_;
  std::jthread closer_;
  std::jthread forwarder_;
};

class Collector final : public plugin::StreamingCollector,
                        public plugin::DefinableCollector,
                        public plugin::LoadableCollector,
                        public plugin::UnloadableCollector {
 public:
  Collector() = default;
  explicit Collector(ProxyOptions options) : options_(std::move(options)) {}

  std::string Name() const { return kPluginName; }
  std::string Version() const { return kPluginVersion; }

  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;

 private:
  ProxyOptions options_;
};

}  // namespace zelk::plugins::logs::k8sevents
