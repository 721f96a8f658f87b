/*
 * Turns the key/value table of a status page into a typed record, lists the metrics on offer, and
 * answers requests from the record. NewStatus decodes through the field table in StatusForm;
 * ReturnDesignatedMetrics then works out which namespace element holds the metric name and looks
 * it up with ValueOf. The catalogue is built separately from the three unit tables. The same names
 * are therefore spelled in the form, in ValueOf and in the unit tables, and have to be changed
 * together.
 */
#include "plugins/zelk-plugin-collector-apache/apache/status.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace zelk::plugins::collector_apache::apache {
namespace {

// Becomes the name of the dynamic namespace element; the element's value is the wildcard until a
// server's name replaces it.
constexpr char kWebServer[] = "webserver";

// Built on first use, which the language makes safe when several server tasks arrive at once. The
// record is never freed, so it stays valid for a task still running while static objects are
// destroyed.
const pkg::form::Record<apacheStatus>& StatusForm() {
  static const auto* r = [] {
    using S = apacheStatus;
    using pkg::form::kRequired;
    auto* f = new pkg::form::Record<S>();
    // Keys are the page's names with blanks turned into underscores, as in Server_Built. Only the
    // eleven worker states are required; another field missing from the page keeps the default
    // from apacheStatus, "Not Found" or 0.
    f->Field("ServerVersion", &S::ServerVersion)
        .Field("ServerMPM", &S::ServerMPM)
        .Field("Server_Built", &S::ServerBuilt)
        .Field("CurrentTime", &S::CurrentTime)
        .Field("RestartTime", &S::RestartTime)
        .Field("ServerUptime", &S::ServerUptime)
        .Field("Load1", &S::Load1)
        .Field("Load5", &S::Load5)
        .Field("Load15", &S::Load15)
        .Field("CPULoad", &S::CPULoad)
        .Field("ReqPerSec", &S::ReqPerSec)
        .Field("BytesPerSec", &S::BytesPerSec)
        .Field("BytesPerReq", &S::BytesPerReq)
        .Field("CPUUser", &S::CPUUser)
        .Field("CPUSystem", &S::CPUSystem)
        .Field("CPUChildrenUser", &S::CPUChildrenUser)
        .Field("CPUChildrenSystem", &S::CPUChildrenSystem)
        .Field("ParentServerConfigGeneration", &S::ParentServerConfigGeneration)
        .Field("ParentServerMPMGeneration", &S::ParentServerMPMGeneration)
        .Field("Total_Accesses", &S::TotalAccesses)
        .Field("Total_kBytes", &S::TotalkBytes)
        .Field("ServerUptimeSeconds", &S::ServerUptimeSeconds)
        .Field("Uptime", &S::Uptime)
        .Field("BusyWorkers", &S::BusyWorkers)
        .Field("IdleWorkers", &S::IdleWorkers)
        .Field("ConnsTotal", &S::ConnsTotal)
        .Field("ConnsAsyncWriting", &S::ConnsAsyncWriting)
        .Field("ConnsAsyncKeepAlive", &S::ConnsAsyncKeepAlive)
        .Field("ConnsAsyncClosing", &S::ConnsAsyncClosing)
        .Field("Closing", &S::Closing, kRequired)
        .Field("DNSLookup", &S::DNSLookup, kRequired)
        .Field("Finishing", &S::Finishing, kRequired)
        .Field("Idle_Cleanup", &S::IdleCleanup, kRequired)
        .Field("Keepalive", &S::Keepalive, kRequired)
        .Field("Logging", &S::Logging, kRequired)
        .Field("Open", &S::Open, kRequired)
        .Field("Reading", &S::Reading, kRequired)
        .Field("Sending", &S::Sending, kRequired)
        .Field("Starting", &S::Starting, kRequired)
        .Field("Waiting", &S::Waiting, kRequired);
    return f;
  }();
  return *r;
}

// The value that `table` holds under `name`.
template <typename V, size_t N>
std::optional<plugin::Data> Find(const std::pair<std::string_view, V> (&table)[N],
                                 std::string_view name) {
  // The element type of the table decides the type of the returned Data, which is why callers keep
  // doubles, integers and texts in separate tables. Only the matching value is copied.
  for (const auto& [n, v] : table) {
    if (n == name) return plugin::Data(v);
  }
  return std::nullopt;
}

// The value of the metric `name` (for "workers", of the worker state `state`), or nothing for a
// name the record does not know.
std::optional<plugin::Data> ValueOf(const apacheStatus& s, std::string_view name,
                                    std::string_view state) {
  // Returns from this branch even when the state is unknown, so a state name is not looked up
  // among the ordinary metrics. For other names the state argument is ignored.
  if (name == "workers") {
    const std::pair<std::string_view, int64_t> states[] = {
        {"Closing", s.Closing},     {"DNSLookup", s.DNSLookup},
        {"Finishing", s.Finishing}, {"Idle_Cleanup", s.IdleCleanup},
        {"Keepalive", s.Keepalive}, {"Logging", s.Logging},
        {"Open", s.Open},           {"Reading", s.Reading},
        {"Sending", s.Sending},     {"Starting", s.Starting},
        {"Waiting", s.Waiting}};
    return Find(states, state);
  }
  // The two generation numbers are held as doubles and so reach the caller as floating-point data,
  // unlike the counters below.
  const std::pair<std::string_view, double> floats[] = {
      {"Load1", s.Load1},
      {"Load5", s.Load5},
      {"Load15", s.Load15},
      {"CPULoad", s.CPULoad},
      {"ReqPerSec", s.ReqPerSec},
      {"BytesPerSec", s.BytesPerSec},
      {"BytesPerReq", s.BytesPerReq},
      {"CPUUser", s.CPUUser},
      {"CPUSystem", s.CPUSystem},
      {"CPUChildrenUser", s.CPUChildrenUser},
      {"CPUChildrenSystem", s.CPUChildrenSystem},
      {"ParentServerConfigGeneration", s.ParentServerConfigGeneration},
      {"ParentServerMPMGeneration", s.ParentServerMPMGeneration}};
  if (auto v = Find(floats, name)) return v;
  // Uptime falls back to ServerUptimeSeconds when it is 0 or was absent: 0 and 3600 give 3600. If
  // both are 0 the answer is 0, not an error.
  const std::pair<std::string_view, int64_t> ints[] = {
      {"Total_Accesses", s.TotalAccesses},
      {"Total_kBytes", s.TotalkBytes},
      {"BusyWorkers", s.BusyWorkers},
      {"IdleWorkers", s.IdleWorkers},
      {"ConnsTotal", s.ConnsTotal},
      {"ConnsAsyncWriting", s.ConnsAsyncWriting},
      {"ConnsAsyncKeepAlive", s.ConnsAsyncKeepAlive},
      {"ConnsAsyncClosing", s.ConnsAsyncClosing},
      {"Uptime", s.Uptime != 0 ? s.Uptime : s.ServerUptimeSeconds}};
  if (auto v = Find(ints, name)) return v;
  // The pairs hold references to the record's strings, so building the table copies none of them.
  // ServerUptime can be requested here although no unit table lists it.
  const std::pair<std::string_view, const std::string&> texts[] = {
      {"ServerVersion", s.ServerVersion}, {"ServerMPM", s.ServerMPM},
      {"Server_Built", s.ServerBuilt},    {"CurrentTime", s.CurrentTime},
      {"RestartTime", s.RestartTime},     {"ServerUptime", s.ServerUptime}};
  return Find(texts, name);
}

plugin::Metric CatalogueEntry(bool dynamic, std::string_view name, bool worker,
                              std::string_view unit) {
  plugin::Metric m;
  m.Namespace = plugin::NewNamespace({"apache"});
  if (dynamic) m.Namespace = m.Namespace.AddDynamicElement(kWebServer, "server name");
  if (worker) m.Namespace = m.Namespace.AddStaticElement("workers");
  m.Namespace = m.Namespace.AddStaticElement(std::string(name));
  m.Unit = std::string(unit);
  return m;
}

}  // namespace

// The views point at string literals, so they remain valid for the whole run. A name added here
// also needs an entry in ValueOf, or the catalogue would offer a metric that fails the server when
// it is collected.
const UnitTable& generalMetricUnits() {
  static const UnitTable t = {{"BusyWorkers", "workers"},
                              {"BytesPerSec", "B"},
                              {"ReqPerSec", "req"},
                              {"ConnsAsyncClosing", "conn"},
                              {"ConnsAsyncKeepAlive", "conn"},
                              {"ConnsAsyncWriting", "conn"},
                              {"ConnsTotal", "conn"},
                              {"CPULoad", "load"},
                              {"IdleWorkers", "workers"},
                              {"Total_Accesses", "req"},
                              {"Total_kBytes", "B"},
                              {"Uptime", "s"}};
  return t;
}

const UnitTable& workerStateUnits() {
  static const UnitTable t = {
      {"Closing", "workers"},      {"DNSLookup", "workers"}, {"Finishing", "workers"},
      {"Idle_Cleanup", "workers"}, {"Keepalive", "workers"}, {"Logging", "workers"},
      {"Open", "workers"},         {"Reading", "workers"},   {"Sending", "workers"},
      {"Starting", "workers"},     {"Waiting", "workers"}};
  return t;
}

// Leaving a name out of the catalogue in safe mode does not block it: ValueOf knows nothing of
// that setting and still answers an explicit request.
const UnitTable& extendedMetricUnits() {
  static const UnitTable t = {{"ServerVersion", ""},
                              {"ServerMPM", ""},
                              {"Server_Built", ""},
                              {"CurrentTime", ""},
                              {"RestartTime", ""},
                              {"ParentServerConfigGeneration", ""},
                              {"ParentServerMPMGeneration", ""},
                              {"BytesPerReq", "B"},
                              {"CPUUser", "jiff"},
                              {"CPUSystem", "jiff"},
                              {"CPUChildrenUser", "jiff"},
                              {"CPUChildrenSystem", "jiff"},
                              {"Load1", "load/1M"},
                              {"Load5", "load/5M"},
                              {"Load15", "load/15M"}};
  return t;
}

// Decodes over a freshly defaulted record. On an error that record is dropped, so a caller does
// not see a half-filled one.
Result<std::unique_ptr<apacheStatus>> NewStatus(const pkg::form::Values& values) {
  auto status = std::make_unique<apacheStatus>();
  if (auto r = StatusForm().Decode(values, *status); !r) return Unexpected(r.error());
  return status;
}

std::vector<plugin::Metric> getApacheMetrics(bool safe, bool more_than_one_server) {
  std::vector<plugin::Metric> out;
  const auto add = [&](const UnitTable& table, bool worker) {
    for (const auto& [name, unit] : table) {
      out.push_back(CatalogueEntry(true, name, worker, unit));
      // The form without a server element cannot tell servers apart, so it is offered only when
      // there is a single one.
      if (!more_than_one_server) out.push_back(CatalogueEntry(false, name, worker, unit));
    }
  };
  add(generalMetricUnits(), false);
  add(workerStateUnits(), true);
  if (!safe) add(extendedMetricUnits(), false);
  return out;
}

// Works through the requests in order and stops at the first name without a value, giving up the
// metrics already gathered. Requests for another server are skipped before the lookup, so they
// cannot cause that failure.
Result<std::vector<plugin::Metric>> apacheStatus::ReturnDesignatedMetrics(
    const std::vector<plugin::Metric>& requested, const std::string& server_name) const {
  // Taken once before the loop so that all metrics of one answer carry the same time.
  const plugin::TimePoint now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<plugin::Metric> out;
  out.reserve(requested.size());
  for (const plugin::Metric& r : requested) {
    plugin::Metric m;
    // A namespace of its own, because the server name is written into it below while the caller's
    // request must keep its wildcard for the other servers.
    m.Namespace = plugin::Namespace(r.Namespace.elements());
    m.Tags = r.Tags;
    m.Unit = r.Unit;
    m.Config = r.Config;
    m.Description = r.Description;
    m.Timestamp = now;
    const auto [dynamic, positions] = m.Namespace.IsDynamic();
    // Index of the metric name: 1 in /apache/Uptime, 2 once a server element is recognised, as in
    // /apache/one/Uptime.
    size_t at = 1;
    // Only a single dynamic element directly after "apache" counts as the server; with any other
    // layout, element 1 is read as the metric name.
    if (dynamic && positions.size() == 1 && positions[0] == 1) {
      plugin::NamespaceElement& e = m.Namespace[1];
      if (e.Value.empty() || e.Value == "*") {
        e.Value = server_name;
      } else if (e.Value != server_name) {
        continue;  // another server's
      }
      at = 2;
    }
    std::optional<plugin::Data> data;
    // The size checks keep short namespaces from being read past their end. [apache] has size 1
    // and fails the first; [apache workers] has size 2 and fails the second, as no state follows.
    // Both leave data empty and end in the error below.
    if (m.Namespace.size() > at) {
      const std::string& name = m.Namespace[at].Value;
      if (name != "workers" || m.Namespace.size() > at + 1) {
        data = ValueOf(*this, name,
                       name == "workers" ? std::string_view(m.Namespace[at + 1].Value) : "");
      }
    }
    if (!data) {
      // The text shows the namespace after the server name was filled in, so a request for * reads
      // "apache one Total_Duration".
      return Failf("metric does not exist: [{}]", fmt::join(m.Namespace.Strings(), " "));
    }
    m.Data = std::move(*data);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zelk::plugins::collector_apache::apache
