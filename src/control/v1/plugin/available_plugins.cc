#include "control/v1/plugin/available_plugins.h"

#include <mutex>

#include <fmt/format.h>

#include "control/v1/plugin/available_plugin.h"
#include "core/plugin/key.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::control::v1::plugin {

namespace {

namespace serror = ::zelk::core::serror;

constexpr std::string_view kStrategyNotSet = "Plugin strategy not set";

// Holds a pool's read lock for the length of one call to a plugin.
class PoolReadLock {
 public:
  explicit PoolReadLock(const strategy::Pool& p) : p_(p) { p_.RLock(); }
  ~PoolReadLock() { p_.RUnlock(); }
  PoolReadLock(const PoolReadLock&) = delete;
  PoolReadLock& operator=(const PoolReadLock&) = delete;

 private:
  const strategy::Pool& p_;
};

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

serror::ZelkErrorPtr PoolNotFound(std::string_view key) {
  return serror::New(Error("plugin pool not found"),
                     serror::Fields{{"pool-key", std::string(key)}});
}

pkg::log::Entry Log() { return pkg::log::Entry().With("_module", "control-routing"); }

}  // namespace

Result<> availablePlugins::insert(std::shared_ptr<strategy::AvailablePlugin> ap) {
  if (!ap) return Fail("bad plugin type");
  const int type = static_cast<int>(ap->Type());
  if (type < 0 || type > 3) return Fail("bad plugin type");
  std::unique_lock lock(mu_);
  const std::string key = core::plugin::NewKeyV1(ap->TypeName(), ap->Name(), ap->Version());
  if (auto it = table_.find(key); it != table_.end()) return it->second->Insert(std::move(ap));
  auto made = strategy::NewPool(key, {ap});
  if (!made) {
    return Fail(serror::New(Error("bad key"), serror::Fields{{"key", key}, {"err", made.error()}})
                    ->AsError());
  }
  table_.emplace(key, std::move(*made));
  return {};
}

std::pair<std::shared_ptr<strategy::Pool>, serror::ZelkErrorPtr> availablePlugins::getPool(
    std::string_view key) const {
  std::shared_lock lock(mu_);
  if (auto it = table_.find(key); it != table_.end()) return {it->second, nullptr};
  auto log = Log();
  if (log.Enabled(pkg::log::Level::kDebug)) {
    std::string contents;
    for (const auto& [k, p] : table_) {
      if (!contents.empty()) contents += ", ";
      contents += fmt::format("\"{}\":(*strategy.pool)({})", k, fmt::ptr(p.get()));
    }
    log.With("plugin", key)
        .Debugf("Pool not found, available are: map[string]strategy.Pool{{{}}}", contents);
  }
  const auto parts = Split(key, '/');
  if (parts.size() != 3) {
    return {nullptr, serror::New(Error("bad key"), serror::Fields{{"key", std::string(key)}})};
  }
  auto version = pkg::semverutil::FromString(parts[2]);
  if (!version) {
    return {nullptr, serror::New(Error("bad key"), serror::Fields{{"key", std::string(key)},
                                                                  {"err", version.error()}})};
  }
  if (*version <= pkg::semverutil::Version{}) return {findLatestPool(parts[0], parts[1]), nullptr};
  return {nullptr, serror::New(Error("bad key"),
                               serror::Fields{{"key", std::string(key)}, {"err", "not found"}})};
}

std::shared_ptr<strategy::Pool> availablePlugins::findLatestPool(std::string_view type_word,
                                                                 std::string_view name) const {
  std::shared_ptr<strategy::Pool> latest;
  for (const auto& [key, p] : table_) {
    const auto parts = Split(key, '/');
    if (parts.size() < 2 || parts[0] != type_word || parts[1] != name) continue;
    if (p->Count() < 1) continue;
    if (!latest || p->Version() > latest->Version()) latest = p;
  }
  return latest;
}

Result<std::shared_ptr<strategy::Pool>> availablePlugins::getOrCreatePool(std::string_view key) {
  std::unique_lock lock(mu_);
  if (auto it = table_.find(key); it != table_.end()) return it->second;
  auto made = strategy::NewPool(key);
  if (!made) return Fail(made.error());
  std::shared_ptr<strategy::Pool> p = std::move(*made);
  table_.emplace(std::string(key), p);
  return p;
}

Result<Metrics> availablePlugins::collectMetrics(std::string_view key, const Metrics& requested,
                                                 std::string_view task_id) {
  auto [p, err] = getPool(key);
  if (err) return Fail(err->AsError());
  if (!p) return Fail(PoolNotFound(key)->AsError());
  if (!p->Strategy()) return Fail(std::string(kStrategyNotSet));

  auto [unanswered, answered] = p->CheckCache(requested, task_id);
  if (unanswered.empty()) return answered;

  PoolReadLock hold(*p);
  auto selected = p->SelectAP(task_id);
  if (!selected) return Fail(selected.error()->AsError());
  auto* ap = dynamic_cast<availablePlugin*>(selected->get());
  if (ap == nullptr || !ap->Client().collector) {
    return Fail(serror::New(Error("unable to cast client to PluginCollectorClient"))->AsError());
  }
  auto collected = ap->Client().collector->CollectMetrics(unanswered);
  if (!collected) return Fail(serror::New(collected.error())->AsError());

  Metrics result = ap->AddPluginTagsToAll(*collected);
  result.reserve(result.size() + answered.size());
  p->UpdateCache(result, task_id);
  result.insert(result.end(), answered.begin(), answered.end());
  ap->Hit();
  return result;
}

Result<client::MetricStream> availablePlugins::streamMetrics(
    std::string_view key, const Metrics& requested, std::string_view task_id,
    std::chrono::nanoseconds max_collect_duration, int64_t max_metrics_buffer) {
  auto [p, err] = getPool(key);
  if (err) return Fail(err->AsError());
  if (!p) return Fail(PoolNotFound(key)->AsError());
  if (!p->Strategy()) return Fail(std::string(kStrategyNotSet));
  if (requested.empty()) return Fail("no metrics requested");

  PoolReadLock hold(*p);
  auto selected = p->SelectAP(task_id);
  if (!selected) return Fail(selected.error()->AsError());
  auto ap = std::dynamic_pointer_cast<availablePlugin>(*selected);
  if (!ap || !ap->Client().stream_collector) {
    return Fail(serror::New(Error("Invalid streaming client"))->AsError());
  }
  const auto& stream_client = ap->Client().stream_collector;
  auto stream = stream_client->StreamMetrics(task_id, requested);
  if (!stream) return Fail(serror::New(stream.error())->AsError());
  if (auto r = stream_client->UpdateCollectDuration(max_collect_duration); !r) {
    return Fail(serror::New(r.error())->AsError());
  }
  if (auto r = stream_client->UpdateMetricsBuffer(max_metrics_buffer); !r) {
    return Fail(serror::New(r.error())->AsError());
  }

  client::MetricStream out{.metrics = pkg::sync::Channel<Metrics>(0), .errors = stream->errors};
  // The relay owns everything it touches, so it may outlive this call and the registry.
  pkg::recovery::GoDetached("stream-relay", Log().With("_block", "streamMetrics"),
                            [in = stream->metrics, relay_out = out.metrics, ap] {
                              while (auto batch = in.Recv()) {
                                if (!relay_out.Send(ap->AddPluginTagsToAll(*batch))) {
                                  // The reader closed it: let the receiver drop what follows
                                  // instead of waiting for the relay forever.
                                  in.Close();
                                  return;
                                }
                              }
                              relay_out.Close();
                            });
  return out;
}

std::vector<Error> availablePlugins::publishMetrics(const Metrics& metrics,
                                                    std::string_view plugin_name,
                                                    const core::ctypes::ConfigTable& config,
                                                    std::string_view task_id,
                                                    const pkg::semverutil::Version& version) {
  const std::string key = core::plugin::NewKeyV1("publisher", plugin_name, version);
  auto [p, err] = getPool(key);
  if (err) return {err->AsError()};
  if (!p) return {PoolNotFound(key)->AsError()};
  if (!p->Strategy()) return {Error(std::string(kStrategyNotSet))};

  PoolReadLock hold(*p);
  auto selected = p->SelectAP(task_id);
  if (!selected) return {selected.error()->AsError()};
  auto* ap = dynamic_cast<availablePlugin*>(selected->get());
  if (ap == nullptr || !ap->Client().publisher) {
    return {Error("unable to cast client to PluginPublisherClient")};
  }
  if (auto r = ap->Client().publisher->Publish(metrics, config); !r) return {r.error()};
  ap->Hit();
  return {};
}

std::pair<Metrics, std::vector<Error>> availablePlugins::processMetrics(
    const Metrics& metrics, std::string_view plugin_name, const core::ctypes::ConfigTable& config,
    std::string_view task_id, const pkg::semverutil::Version& version) {
  const std::string key = core::plugin::NewKeyV1("processor", plugin_name, version);
  auto [p, err] = getPool(key);
  if (err) return {{}, {err->AsError()}};
  if (!p) return {{}, {PoolNotFound(key)->AsError()}};
  if (!p->Strategy()) return {{}, {Error(std::string(kStrategyNotSet))}};

  PoolReadLock hold(*p);
  auto selected = p->SelectAP(task_id);
  if (!selected) return {{}, {selected.error()->AsError()}};
  auto* ap = dynamic_cast<availablePlugin*>(selected->get());
  if (ap == nullptr || !ap->Client().processor) {
    return {{}, {Error("unable to cast client to PluginProcessorClient")}};
  }
  auto processed = ap->Client().processor->Process(metrics, config);
  if (!processed) return {{}, {processed.error()}};
  ap->Hit();
  return {std::move(*processed), {}};
}

strategy::AvailablePlugins availablePlugins::allLocked() const {
  strategy::AvailablePlugins out;
  for (const auto& [key, p] : table_) {
    auto values = p->Plugins().Values();
    out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

strategy::AvailablePlugins availablePlugins::all() const {
  std::shared_lock lock(mu_);
  return allLocked();
}

void availablePlugins::OnMonitor() {
  strategy::AvailablePlugins instances;
  {
    std::shared_lock lock(mu_);
    instances = allLocked();
  }
  for (const auto& ap : instances) {
    if (ap->IsRemote()) continue;
    pkg::recovery::GoDetached("health-check", Log().With("_block", "OnMonitor"),
                              [ap] { ap->CheckHealth(); });
  }
}

}  // namespace zelk::control::v1::plugin
