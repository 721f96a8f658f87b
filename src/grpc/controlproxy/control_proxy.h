// The plugins controller the scheduler uses for a workflow node whose target names another
// daemon: each operation becomes at most one call of that daemon's metric-manager service, with
// requests and replies converted by grpc/common's common conversions.
//
//   auto client = New("10.0.0.7", 21414);       // lazy: nothing is contacted yet
//   if (!client) return Fail(client.error());
//   ControlProxy proxy(*client);
//   auto errs = proxy.PublishMetrics(metrics, config, task_id, "file", version);
//
//   // Or, for the scheduler's walk of a new task's workflow:
//   walkWorkflow(wf.ProcessNodes, wf.PublishNodes, controls, MakeControlProxy);
//
// Every call has a deadline (10 s unless the proxy is made with another) counted from its own
// start; the caller's cancellation does not reach it and nothing is retried. Failures come back
// as values, never thrown and never logged; RPC failures read
// "rpc error: code = <Code> desc = <message>". Loading, reattaching, streaming and task details
// are not offered across daemons and answer at once without a call. The proxy has no lock and no
// state of its own, so one proxy may be called from several threads at once; copies share one
// connection, which is let go with the last of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ctypes/ctypes.h"
#include "core/metric/namespace.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "core/task_details.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "scheduler/plugin/plugins_controller.h"

namespace zelk::grpc::controlproxy {

// The deadline of every call unless a proxy is made with another.
inline constexpr std::chrono::seconds kCallTimeout{10};

using scheduler::plugin::ConfigTree;
using scheduler::plugin::Metrics;
using scheduler::plugin::MetricsAndErrors;
using scheduler::plugin::MetricsStream;
using scheduler::plugin::RequestedMetrics;

// A client of one daemon's metric-manager service over one connection (defined in the .cc file,
// so that no gRPC header reaches the proxy's users).
struct MetricManagerClient;

// A client of the metric-manager service at "<host>:<port>", plaintext (the daemons' metric
// manager speaks no TLS). The connection is lazy: an address where nothing listens shows up as
// the failure of the first call. A host that is not a loopback address is logged as a warning,
// since the calls then cross the network unencrypted. A host with ":" (IPv6) is dialled in
// brackets. Fails for a port outside 1 to 65535 and when the connection cannot be made at all.
Result<std::shared_ptr<MetricManagerClient>> New(std::string_view host, int64_t port);

class ControlProxy final : public scheduler::plugin::PluginsController {
 public:
  explicit ControlProxy(std::shared_ptr<MetricManagerClient> client,
                        std::chrono::nanoseconds timeout = kCallTimeout)
      : Client(std::move(client)), timeout_(timeout) {}

  // SubscribeDeps with the requested metrics (namespace and version) and the plugins; the tree
  // is not sent. The reply's errors; a failed call gives one error around the RPC error.
  core::serror::ZelkErrors AttachPlugins(const std::string& task_id,
                                         const RequestedMetrics& requested,
                                         const core::SubscribedPlugins& plugins,
                                         const ConfigTree& config_tree) override;
  // CollectMetrics with the tags per namespace text. A reply with errors gives the errors only
  // (its metrics are dropped); otherwise the metrics.
  MetricsAndErrors CollectMetrics(const std::string& task_id,
                                  const core::metric::TagsByNamespace& tags) override;
  // UnsubscribeDeps; errors as AttachPlugins.
  core::serror::ZelkErrors DetachPlugins(const std::string& task_id) override;
  // No call: empty details, no error.
  Result<std::shared_ptr<const core::TaskDetails>> GetTaskDetails(
      const std::string& task_id) override;
  // No call: nothing to load on another daemon.
  Result<void> LoadPlugin(const std::string& task_id, const std::string& plugin_name,
                          const std::string& binary_name, core::plugin::PluginType type,
                          core::plugin::RuntimeKind runtime_kind,
                          const pkg::semverutil::Version& version) override;
  // ProcessMetrics: the processed metrics together with the reply's errors (both kept).
  MetricsAndErrors ProcessMetrics(const Metrics& metrics, const core::ctypes::ConfigTable& config,
                                  const std::string& task_id, const std::string& plugin_name,
                                  const pkg::semverutil::Version& plugin_version) override;
  // PublishMetrics: one error per text of the reply, in order.
  std::vector<Error> PublishMetrics(const Metrics& metrics, const core::ctypes::ConfigTable& config,
                                    const std::string& task_id, const std::string& plugin_name,
                                    const pkg::semverutil::Version& plugin_version) override;
  // No call: an empty list.
  core::serror::ZelkErrors ReattachPlugins(
      const std::string& task_id, const RequestedMetrics& requested,
      const core::SubscribedPlugins& plugins, const ConfigTree& config_tree,
      const std::vector<core::plugin::PluginType>& types) override;
  // No call: nil queues and the one error "Streaming not supported in distributed workflows".
  MetricsStream StreamMetrics(const std::string& task_id, const core::metric::TagsByNamespace& tags,
                              std::chrono::nanoseconds max_collect_duration,
                              int64_t max_metrics_buffer) override;
  // ValidateDeps with the requested metrics and the plugins; neither the tree nor the checks are
  // sent. Errors as AttachPlugins.
  core::serror::ZelkErrors Validate(
      const RequestedMetrics& requested, const core::SubscribedPlugins& plugins,
      const ConfigTree& config_tree,
      const std::vector<core::SubscribedPluginAssert>& asserts) override;

  // The client of the other daemon's service, shared by the proxy's copies.
  std::shared_ptr<MetricManagerClient> Client;

 private:
  std::chrono::nanoseconds timeout_;
};

// The maker walkWorkflow is handed (scheduler::plugin::ControlProxyMaker): New, wrapped in a
// ControlProxy with the default deadline.
Result<std::shared_ptr<scheduler::plugin::PluginsController>> MakeControlProxy(
    const std::string& host, int port);

}  // namespace zelk::grpc::controlproxy
