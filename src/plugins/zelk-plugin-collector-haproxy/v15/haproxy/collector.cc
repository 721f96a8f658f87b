#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/collector.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/wait_group.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/config/config.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/parser/parser.h"

namespace zelk::plugins::haproxy {
namespace {

using Endpoints = std::vector<client::Config>;

constexpr char kConfigKey[] = "config";

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "haproxy"); }

std::string_view LastElement(std::string_view ns) {
  const size_t bar = ns.rfind('|');
  return bar == std::string_view::npos ? ns : ns.substr(bar + 1);
}

void CollectEndpoint(const client::Config& ep, plugin::CollectContext& ctx) {
  const pkg::log::Entry lg = Log().With("endpoint", ep.SafeEndpoint());
  auto stream = ep.Factory->Create(ep)->Fetch();
  if (!stream) {
    lg.WithError(stream.error()).Error("Fetching data failed");
    return;
  }
  auto data = parser::ToData(std::move(*stream));
  if (!data) {
    lg.WithError(data.error()).Error("Reading data failed");
    return;
  }
  auto values = parser::AsMetrics(*data, ep.SafeEndpointForNamespace());
  if (!values) {
    lg.WithError(values.error()).Error("Parsing data failed");
    return;
  }
  for (const auto& [ns, value] : *values) {
    const parser::fieldData& row = parser::GetFieldData(LastElement(ns));
    plugin::Modifiers modifiers;
    if (row.MetricUnit) modifiers.push_back(row.MetricUnit);
    if (row.MetricType) modifiers.push_back(row.MetricType);
    const plugin::MetricValue v = std::visit([](auto x) { return plugin::MetricValue(x); }, value);
    if (auto r = ctx.AddMetric(ns, v, std::move(modifiers)); !r) {
      Log().WithError(r.error()).Warn("Collecting metric failed");
    }
  }
}

class haproxyCreator final : public tol::CollectorCreator {
 public:
  std::shared_ptr<plugin::Collector> Create() override { return std::make_shared<collector>(); }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override {
    return std::make_shared<collector>();
  }
};

}  // namespace

Result<void> collector::Load(plugin::Context& ctx) {
  auto endpoints = config::Parse(ctx.RawConfig());
  if (!endpoints) return std::unexpected(endpoints.error());
  ctx.Store(kConfigKey, std::make_shared<const Endpoints>(std::move(*endpoints)));
  return {};
}

Result<void> collector::Collect(plugin::CollectContext& ctx) {
  std::shared_ptr<const Endpoints> endpoints;
  if (auto r = ctx.LoadTo(kConfigKey, &endpoints); !r) return r;
  // Every worker ends within its endpoint's time-out, and the call waits for all of them, so the
  // context they add to outlives them.
  auto wg = std::make_shared<pkg::sync::WaitGroup>();
  for (const client::Config& ep : *endpoints) {
    wg->Add(1);
    pkg::recovery::GoDetached("haproxy-endpoint", Log(), [ep, wg, c = &ctx] {
      struct Done {
        pkg::sync::WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{*wg};
      try {
        CollectEndpoint(ep, *c);
      } catch (...) {
        const std::string crash = pkg::recovery::CrashText(std::current_exception());
        Log().Warn(pkg::recovery::StackTrace());
        Log().With("error", crash).Error("panic from processing HAProxy endpoint");
      }
    });
  }
  wg->Wait();
  return {};
}

Result<void> collector::PluginDefinition(plugin::CollectorDefinition& def) {
  def.DefineGroup("endpoint", "URI of HAProxy endpoint");
  def.DefineGroup("pxname", parser::FieldTable()[0].description);
  def.DefineGroup("svname", parser::FieldTable()[1].description);
  for (const parser::FieldSpec& f : parser::FieldTable()) {
    def.DefineMetric(fmt::format("|haproxy|[endpoint]|[pxname]|[svname]|{}", f.key), f.unit, false,
                     f.description);
  }
  return {};
}

std::shared_ptr<tol::CollectorCreator> NewCreator() { return std::make_shared<haproxyCreator>(); }

}  // namespace zelk::plugins::haproxy
