#include "plugins/zelk-plugin-collector-haproxy/haproxy/collector.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/channel.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/client.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/config/config.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/parser/parser.h"

namespace zelk::plugins::haproxy::haproxy {

using Metrics = std::vector<plugin::Metric>;

struct Collector::state {
  std::mutex mu;
  // The endpoints of the latest collect call.
  config::CollectorConfig conf;  // guarded by mu
  // Client of each endpoint by client::Config::ClientKey.
  std::map<std::string, std::shared_ptr<client::HAProxyAPI>> clients;  // guarded by mu

  std::shared_ptr<client::HAProxyAPI> Client(const client::Config& ep) {
    std::lock_guard lock(mu);
    auto& c = clients[ep.ClientKey()];
    if (!c) c = ep.Factory->Create(ep);
    return c;
  }
};

namespace {

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "haproxy"); }

// Hands the endpoint's list to the call when it goes out of scope, whichever way the endpoint's
// work ends (a crash included), so the call never waits for a list that does not come.
class resultHandOver {
 public:
  explicit resultHandOver(pkg::sync::Channel<Metrics> results) : results_(std::move(results)) {}
  ~resultHandOver() { results_.Send(std::move(metrics)); }
  Metrics metrics;

 private:
  pkg::sync::Channel<Metrics> results_;
};

void processEndpoint(pkg::log::Entry lg, Collector::state& st,
                     const std::vector<plugin::Metric>& requested,
                     pkg::sync::Channel<Metrics> results, const client::Config& ep) {
  resultHandOver out(std::move(results));
  const std::string safe = ep.SafeEndpoint();
  lg = lg.With("endpoint", safe);
  auto stream = st.Client(ep)->Fetch();
  if (!stream) {
    lg.WithError(stream.error()).Error("Fetching data failed");
    return;
  }
  auto table = parser::ToData(std::move(*stream));
  if (!table) {
    lg.WithError(table.error()).Error("Reading data failed");
    return;
  }
  for (const plugin::Metric& r : requested) {
    if (r.Namespace.size() < 2) {
      lg.With("namespace", r.Namespace.String()).Debug("Skipping metric without an endpoint");
      continue;
    }
    const std::string& asked = r.Namespace[1].Value;
    const pkg::log::Entry rl = lg.With("requested_endpoint", asked);
    if (asked != "*" && safe.find(asked) == std::string::npos) {
      rl.Debug("Skipping metric for unmatched endpoint");
      continue;
    }
    auto metrics = parser::ForMetric(*table, r);
    if (!metrics) {
      rl.WithError(metrics.error()).Warn("Skipping troublesome metric(s)");
      continue;
    }
    for (plugin::Metric& m : *metrics) {
      m.Namespace[1].Value = asked == "*" ? safe : asked;
      out.metrics.push_back(std::move(m));
    }
  }
}

}  // namespace

int64_t pluginVersion(std::string_view text) {
  namespace semverutil = pkg::semverutil;
  const uint64_t major = semverutil::FromString(text).value_or(semverutil::Version{}).major;
  return major == 0 ? 1 : static_cast<int64_t>(major);
}

Collector::Collector() : state_(std::make_shared<state>()) {}
Collector::~Collector() = default;

Result<std::vector<plugin::Metric>> Collector::CollectMetrics(
    std::vector<plugin::Metric> requested) {
  const pkg::log::Entry lg = Log().With("function", "CollectMetrics");
  if (requested.empty()) {
    const Error err("no metrics requested");
    lg.WithError(err).Error("");
    return std::unexpected(err);
  }
  auto endpoints = config::Parse(requested[0].Config);
  if (!endpoints) {
    lg.WithError(endpoints.error()).Error("Config parsing failed");
    return std::unexpected(endpoints.error());
  }
  {
    std::lock_guard lock(state_->mu);
    state_->conf.Clients = *endpoints;
  }
  // Each endpoint may hang on its peer up to its time-out: a thread each, which owns what it
  // reads (the request and the state by shared pointer), so none waits on another.
  pkg::sync::Channel<Metrics> results(endpoints->size());
  auto shared = std::make_shared<const std::vector<plugin::Metric>>(std::move(requested));
  for (client::Config& ep : *endpoints) {
    pkg::recovery::GoDetached("haproxy-endpoint", lg,
                              [lg, st = state_, shared, results, ep = std::move(ep)] {
                                processEndpoint(lg, *st, *shared, results, ep);
                              });
  }
  Metrics out;
  for (size_t i = 0; i < endpoints->size(); ++i) {
    auto list = results.Recv();
    if (!list) break;
    std::move(list->begin(), list->end(), std::back_inserter(out));
  }
  return out;
}

Result<plugin::ConfigPolicy> Collector::GetConfigPolicy() { return config::Policy(); }

Result<std::vector<plugin::Metric>> Collector::GetMetricTypes(plugin::Config) {
  const auto& columns = parser::statColumns();
  const plugin::Namespace base =
      plugin::NewNamespace({"haproxy"})
          .AddDynamicElement("endpoint", "Endpoint")
          .AddDynamicElement(std::string(columns[0]), "A proxy name")
          .AddDynamicElement(std::string(columns[1]),
                             "A service name (FRONTEND for frontend, BACKEND for backend, any "
                             "name for server/listener)");
  std::vector<plugin::Metric> types;
  for (std::string_view column : columns) {
    if (parser::textualColumns().contains(column)) continue;
    plugin::Metric m;
    m.Namespace = base.AddStaticElement(std::string(column));
    types.push_back(std::move(m));
  }
  return types;
}

}  // namespace zelk::plugins::haproxy::haproxy
