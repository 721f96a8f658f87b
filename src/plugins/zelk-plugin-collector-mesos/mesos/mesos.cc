/*
 * Turns what Mesos agents and masters report over HTTP into metrics. CollectMetrics picks the
 * agent or the master path by the second namespace element. Either path makes one Stamp, then adds
 * the flat snapshot and one metric for each non-list leaf of every executor or framework record.
 * The agent path also keeps the last CPU readings per address in `LastRun`, guarded by `mu_`, and
 * derives a utilization from two collections. Its fetch failures are logged and shorten the
 * result, while a leading master's fetch failures are returned as errors.
 */
#include "plugins/zelk-plugin-collector-mesos/mesos/mesos.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/agent/agent.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/client/client.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/master/master.h"

namespace zelk::plugins::mesos::mesos {
namespace {

using nlohmann::json;

using client::Log;

// `text` split at every "/", empty parts kept.
std::vector<std::string> Parts(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    // Without a further slash, `slash - start` is a huge count that substr cuts to the end of the
    // text. "/a/b" gives "", "a" and "b"; an empty text gives one empty part.
    out.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// What one collection of a master or an agent stamps on its metrics.
struct Stamp {
  int64_t version;
  // A reference, so a Stamp must not outlive the Config it was made with. The order of the members
  // matters too, since both users fill them by position.
  const plugin::Config& cfg;
  std::map<std::string, std::string> tags;
  plugin::TimePoint time;

  plugin::Metric Make(plugin::Namespace ns, plugin::Data data) const {
    plugin::Metric m;
    m.Namespace = std::move(ns);
    m.Version = version;
    m.Config = cfg;
    m.Data = std::move(data);
    m.Tags = tags;
    m.Timestamp = time;
    return m;
  }
};

void AddSnapshot(const std::map<std::string, double>& snapshot, const std::string& role,
                 const Stamp& stamp, std::vector<plugin::Metric>& out) {
  // The name's own slashes become levels: "system/load_1min" of an agent ends up as mesos, agent,
  // system, load_1min.
  for (const auto& [name, value] : snapshot) {
    out.push_back(
        stamp.Make(plugin::NewNamespace({"mesos", role}).AddStaticElements(Parts(name)), value));
  }
}

// One metric per leaf of `record` under `prefix`, whose element after the prefix (the empty first
// part of every leaf path) names the record: the dynamic element `id_name` = `id`. Lists are not
// metric values and are left out.
void AddRecord(const json& record, const std::vector<std::string>& prefix,
               const std::string& id_name, const std::string& id, const Stamp& stamp,
               std::vector<plugin::Metric>& out) {
  std::map<std::string, json> leaves;
  decodeTree(record, leaves);
  for (const auto& [path, value] : leaves) {
    // A null leaf matches none of the branches below and goes out with this default value; the
    // resources a framework lacks take this way.
    plugin::Data data;
    if (value.is_array()) {
      Log().Debug("Leaving out the list at " + path + " of " + id_name + " " + id);
      continue;
    } else if (value.is_number()) {
      // Every number becomes a double, so an integer beyond 2^53 may be rounded.
      data = value.get<double>();
    } else if (value.is_string()) {
      data = value.get<std::string>();
    } else if (value.is_boolean()) {
      data = value.get<bool>();
    }
    plugin::Namespace ns = plugin::NewNamespace(prefix).AddStaticElements(Parts(path));
    // Prefix mesos, agent, executor and path "/statistics/cpus_limit" give an empty element at
    // index 3, between "executor" and "statistics". That slot takes the id.
    if (ns.size() > prefix.size()) ns[prefix.size()] = {.Value = id, .Name = id_name};
    out.push_back(stamp.Make(std::move(ns), std::move(data)));
  }
}

int64_t UnixNanos(plugin::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

int64_t pluginVersion() {
  // A version text that cannot be read counts as 0.0.0.
  const uint64_t major =
      pkg::semverutil::FromString(kVersionText)
          .value_or(pkg::semverutil::FromString("0.0.0").value_or(pkg::semverutil::Version{}))
          .major;
  // The result is never 0: "0.9.0" gives 1, "2.1.0" gives 2.
  return major == 0 ? 1 : static_cast<int64_t>(major);
}

// Flattens nested objects into paths: `{"a":{"b":1}}` gives "/a/b" = 1. Lists and nulls are kept
// whole as leaves, an empty object leaves nothing, and `out` is added to, not cleared.
void decodeTree(const json& object, std::map<std::string, json>& out, const std::string& prefix) {
  if (!object.is_object()) return;
  for (const auto& [name, value] : object.items()) {
    std::string path = prefix + "/" + name;
    if (value.is_object()) {
      decodeTree(value, out, path);
    } else {
      out.insert_or_assign(std::move(path), value);
    }
  }
}

// Percent of the CPU limit used between two readings. 1e11 is 1e9 nanoseconds per second times
// 100: 2 CPU seconds over 10 seconds with a limit of 2 give 2e11 / (1e10 * 2) = 10. The caller has
// to rule out equal stamps and a limit of zero.
double cpuUtilization(double cpu_secs, double previous_cpu_secs, int64_t now, int64_t last_run,
                      double cpus_limit) {
  // The difference of the nanosecond stamps is taken before it becomes a double: as doubles,
  // stamps of today are 256 ns apart at best, so two close readings would divide by zero.
  return (cpu_secs - previous_cpu_secs) * 1e11 / (static_cast<double>(now - last_run) * cpus_limit);
}

std::vector<plugin::Metric> Mesos::addAgentMetrics(const std::string& address,
                                                   const plugin::Config& cfg) {
  const Stamp stamp{
      PluginVersion,
      cfg,
      {{"source", address}},
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  // The stamp is taken before the requests, and the same instant serves as the metrics' timestamp
  // and as the end of the CPU interval.
  const int64_t now = UnixNanos(stamp.time);
  const pkg::log::Entry lg = Log();
  std::vector<plugin::Metric> out;
  auto snapshot = agent::GetMetricsSnapshot(address);
  // Without a snapshot the collection ends empty, and the CPU readings stay as they were. Failed
  // statistics cost only the executor metrics.
  if (!snapshot) {
    lg.Warn(snapshot.error().Text());
    return out;
  }
  auto executors = agent::GetMonitoringStatistics(address);
  if (!executors) lg.Warn(executors.error().Text());
  AddSnapshot(*snapshot, "agent", stamp, out);
  if (!executors) return out;

  // Each executor that reports its CPU times and limit, with the figure when its previous
  // reading is known.
  struct Cpu {
    double secs;
    double limit;
    std::optional<double> figure;
  };
  std::map<std::string, Cpu> cpus;
  for (const client::Executor& e : *executors) {
    if (!e.Statistics) continue;
    const client::ResourceStatistics& s = *e.Statistics;
    if (!s.cpus_limit || !s.cpus_system_time_secs || !s.cpus_user_time_secs) continue;
    // Both times are running totals, so only their growth between collections says anything. If an
    // id occurs twice, its last entry counts.
    cpus[e.ID] = {*s.cpus_system_time_secs + *s.cpus_user_time_secs, *s.cpus_limit, {}};
  }
  {
    // Taken after the requests, so a slow agent does not hold up other collections. It covers both
    // the comparison and the update, so no other collection can change the readings in between.
    std::lock_guard lock(mu_);
    AgentReading& last = LastRun[address];
    for (auto& [id, cpu] : cpus) {
      const auto before = last.cpu_secs.find(id);
      // First sight, no limit, a clock that went back, or a counter that restarted: no figure.
      if (last.at == 0 || before == last.cpu_secs.end() || cpu.limit <= 0 || now <= last.at ||
          cpu.secs < before->second) {
        continue;
      }
      cpu.figure = cpuUtilization(cpu.secs, before->second, now, last.at, cpu.limit);
    }
    // A collection that started before the stored one does not replace it.
    if (now > last.at) {
      last.at = now;
      // Replacing the whole set drops executors that are gone. One that is missing from a single
      // reading counts as new when it returns and gets no figure that time.
      last.cpu_secs.clear();
      for (const auto& [id, cpu] : cpus) last.cpu_secs[id] = cpu.secs;
    }
  }

  const std::vector<std::string> prefix = {"mesos", "agent", "executor"};
  for (const client::Executor& e : *executors) {
    AddRecord(client::Encode(e), prefix, "executor_id", e.ID, stamp, out);
    const auto cpu = cpus.find(e.ID);
    if (cpu == cpus.end() || !cpu->second.figure) continue;
    plugin::Namespace ns = plugin::NewNamespace(prefix).AddDynamicElement("executor_id", "");
    // Index 3 is the dynamic element just added after the three of `prefix`, so the figure sits
    // beside the executor's other statistics.
    ns[3].Value = e.ID;
    out.push_back(
        stamp.Make(ns.AddStaticElements({"statistics", "cpus_util_pc_diff"}), *cpu->second.figure));
  }
  return out;
}

Result<std::vector<plugin::Metric>> Mesos::addMasterMetrics(const std::string& address,
                                                            bool resolve,
                                                            const plugin::Config& cfg) {
  const pkg::log::Entry lg = Log();
  lg.Debug("Start master collection ...");
  const Stamp stamp{
      PluginVersion,
      cfg,
      {{"source", address}},
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())};
  auto leader = master::IsLeader(address, resolve);
  if (!leader) lg.Warn(leader.error().Text());
  // A failed probe counts as not leading: it is logged, and the caller gets an empty list, not an
  // error.
  const bool leads = leader.value_or(false);
  lg.Debug(std::string("IsLeader: ") + (leads ? "true" : "false"));
  if (!leads) {
    lg.Debug("Not leader.");
    return std::vector<plugin::Metric>{};
  }
  auto snapshot = master::GetMetricsSnapshot(address);
  if (!snapshot) {
    lg.Error(snapshot.error().Text());
    return Unexpected(snapshot.error());
  }
  lg.Debug("Query frameworks ...");
  // Both documents are fetched before any metric is made, so a failure here gives up the snapshot
  // as well.
  auto frameworks = master::GetFrameworks(address);
  if (!frameworks) {
    lg.Error(frameworks.error().Text());
    return Unexpected(frameworks.error());
  }
  std::vector<plugin::Metric> out;
  lg.Debug("Metrics snapshot ...");
  AddSnapshot(*snapshot, "master", stamp, out);
  lg.Debug("Parse framework information ...");
  for (const client::Framework& f : *frameworks) {
    AddRecord(client::Encode(f), {"mesos", "master", "framework"}, "framework_id", f.ID, stamp,
              out);
  }
  return out;
}

Result<std::vector<plugin::Metric>> Mesos::CollectMetrics(std::vector<plugin::Metric> requested) {
  std::vector<plugin::Metric> out;
  for (const plugin::Metric& r : requested) {
    // The role is read at index 1, so shorter namespaces are skipped; unknown roles match neither
    // branch and add nothing.
    if (r.Namespace.size() < 2) continue;
    const std::string& role = r.Namespace[1].Value;
    if (role == "agent") {
      auto address = r.Config.GetString("agent");
      if (!address) return Unexpected(address.error());
      // Every requested entry runs a whole collection and returns all of its metrics, not just
      // one.
      for (auto& m : addAgentMetrics(*address, r.Config)) out.push_back(std::move(m));
    } else if (role == "master") {
      auto address = r.Config.GetString("master");
      if (!address) return Unexpected(address.error());
      auto resolve = r.Config.GetBool("resolve_local_ips");
      if (!resolve) return Unexpected(resolve.error());
      auto metrics = addMasterMetrics(*address, *resolve, r.Config);
      // An error here also drops what earlier entries of the request had collected.
      if (!metrics) return Unexpected(metrics.error());
      for (auto& m : *metrics) out.push_back(std::move(m));
    }
  }
  Log().Debug("Collected a total of " + std::to_string(out.size()) + " metrics.");
  return out;
}

Result<plugin::ConfigPolicy> Mesos::GetConfigPolicy() {
  plugin::ConfigPolicy policy = plugin::NewConfigPolicy();
  // The keys of these rules have to be the ones CollectMetrics reads from the Config.
  if (auto r = policy.AddNewStringRule({"mesos", "master"}, "master", false,
                                       plugin::SetDefaultString("127.0.0.1:5050"));
      !r) {
    return Unexpected(r.error());
  }
  if (auto r = policy.AddNewBoolRule({"mesos", "master"}, "resolve_local_ips", false,
                                     plugin::SetDefaultBool(true));
      !r) {
    return Unexpected(r.error());
  }
  if (auto r = policy.AddNewStringRule({"mesos", "agent"}, "agent", false,
                                       plugin::SetDefaultString("127.0.0.1:5051"));
      !r) {
    return Unexpected(r.error());
  }
  return policy;
}

Result<std::vector<plugin::Metric>> Mesos::GetMetricTypes(plugin::Config) {
  std::vector<plugin::Metric> out;
  // Only the two roots are announced, as the names below them depend on what a master or agent
  // reports. Two elements are the fewest CollectMetrics accepts.
  for (const char* role : {"master", "agent"}) {
    plugin::Metric m;
    m.Namespace = plugin::NewNamespace({"mesos", role});
    m.Version = PluginVersion;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zelk::plugins::mesos::mesos
