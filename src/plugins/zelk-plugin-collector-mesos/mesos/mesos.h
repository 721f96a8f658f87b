// The Mesos collector of plugin API v1: a request naming mesos/agent reads the agent's metrics
// snapshot and its executors' resource statistics; one naming mesos/master reads the master's
// snapshot and frameworks, but only while that master is the elected leader.
//
//   plugin::StartCollector(std::make_shared<Mesos>(14), "mesos", 14);
//
// Metrics: mesos/agent/<snapshot name parts>, mesos/master/<snapshot name parts>,
// mesos/agent/executor/[executor_id]/<record path> and
// mesos/master/framework/[framework_id]/<record path>, tagged source=<address>, and from an
// executor's second reading on mesos/agent/executor/[executor_id]/statistics/cpus_util_pc_diff:
// the CPU time it used since the previous collection of its agent, in percent of the time passed
// and of its CPU limit. Collect calls may run at once; they share only that per-agent state,
// under a lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::mesos::mesos {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

// The built-in version text and the number the plugin announces: its major number, 1 for 0.
inline constexpr char kVersionText[] = "v14.0.3";
int64_t pluginVersion();

// Flattens the members of a JSON object into `out`: a member's path is `prefix`, "/" and its
// name; objects are descended into, anything else (lists too) is a leaf.
void decodeTree(const nlohmann::json& object, std::map<std::string, nlohmann::json>& out,
                const std::string& prefix = "");

// The CPU figure: the CPU seconds used between two readings (`cpu_secs` now, `previous_cpu_secs`
// at `last_run`, both nanoseconds since the Unix epoch) in percent of the time passed times the
// CPU limit.
double cpuUtilization(double cpu_secs, double previous_cpu_secs, int64_t now, int64_t last_run,
                      double cpus_limit);

class Mesos : public plugin::Collector {
 public:
  explicit Mesos(int64_t version) : PluginVersion(version) {}

  Result<std::vector<plugin::Metric>> CollectMetrics(
      std::vector<plugin::Metric> requested) override;
  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override;

  const int64_t PluginVersion;

 private:
  // What the previous collection of one agent read: when (0 before the first), and each
  // executor's CPU seconds (user and system) then.
  struct AgentReading {
    int64_t at = 0;
    std::map<std::string, double> cpu_secs;
  };

  std::vector<plugin::Metric> addAgentMetrics(const std::string& address,
                                              const plugin::Config& cfg);
  Result<std::vector<plugin::Metric>> addMasterMetrics(const std::string& address, bool resolve,
                                                       const plugin::Config& cfg);

  std::mutex mu_;
  // Agent address to its previous reading.
  std::map<std::string, AgentReading> LastRun;  // guarded by mu_
};

}  // namespace zelk::plugins::mesos::mesos
