/*
 * Reads an agent's two documents, each through a client made for that single request. The snapshot
 * goes through the shared snapshot reader with the agent's own time-out. The statistics name their
 * path and codec here.
 */
#include "plugins/zelk-plugin-collector-mesos/mesos/agent/agent.h"

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/client/client.h"

namespace zelk::plugins::mesos::agent {

Result<std::map<std::string, double>> GetMetricsSnapshot(const std::string& host) {
  client::Log().Debug("Getting metrics snapshot from host " + host);
  return client::FetchSnapshot(host, kSnapshotTimeout);
}

Result<std::vector<client::Executor>> GetMonitoringStatistics(const std::string& host) {
  pkg::log::Entry()
      .With("module", "mesos")
      .Debug("Getting monitoring statistics from host " + host);
  auto c = client::NewClient(host, "/monitor/statistics", kStatisticsTimeout);
  if (!c) return Unexpected(c.error());
  std::vector<client::Executor> executors;
  // The client has already logged the failure, so it is only passed on, and records decoded up to
  // that point are dropped with the local vector.
  if (auto r = c->Fetch(executors, client::ExecutorsCodec()); !r) return Unexpected(r.error());
  return executors;
}

}  // namespace zelk::plugins::mesos::agent
