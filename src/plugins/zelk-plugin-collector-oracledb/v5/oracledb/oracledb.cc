#include "plugins/zelk-plugin-collector-oracledb/v5/oracledb/oracledb.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "plugins/zelk-plugin-collector-oracledb/v5/client/client.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/config/config.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/queries.h"

namespace zelk::plugins::oracledb::v5::oracledb {

namespace {

constexpr char kClientKey[] = "collector_service";

class creator final : public tol::CollectorCreator {
 public:
  std::shared_ptr<plugin::Collector> Create() override {
    return std::make_shared<collectorPlugin>();
  }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override {
    return std::make_shared<collectorPlugin>();
  }
};

}  // namespace

Result<void> collectorPlugin::Load(plugin::Context& ctx) {
  auto cfg = config::Parse(ctx.RawConfig());
  if (!cfg) return Fail(Wrapf(cfg.error(), "could not parse config {}"));
  ctx.Store(kClientKey, std::make_shared<client::OracleDbClient>(std::move(*cfg)));
  return {};
}

Result<void> collectorPlugin::Unload(plugin::Context& ctx) {
  std::shared_ptr<client::OracleDbClient> c;
  if (ctx.LoadTo(kClientKey, &c) && c) c->CloseHandles(ctx);
  return {};
}

Result<void> collectorPlugin::Collect(plugin::CollectContext& ctx) {
  std::shared_ptr<client::OracleDbClient> c;
  if (auto r = ctx.LoadTo(kClientKey, &c); !r) {
    return Fail(
        Wrapf(r.error(), "could not load OracleDB client with configuration from context: {}"));
  }
  if (auto r = c->Collect(ctx); !r)
    return Fail(Wrapf(r.error(), "error while collecting metrics: {}"));
  return {};
}

Result<void> collectorPlugin::PluginDefinition(plugin::CollectorDefinition& def) {
  def.AllowUndefinedMetrics();
  def.AllowValuesAtAnyNamespaceLevel();
  def.DefineGroup("db_host", "The name of a database host");
  def.DefineGroup("process", "The number of a process");
  def.DefineGroup("tablespace", "The name of a tablespace");
  def.DefineGroup("user", "The name of a user");
  const std::string prefix = fmt::format("|{}|[{}]|", "oracledb", "db_host");
  for (const auto& m : queries::InstanceMetrics()) {
    def.DefineMetric(prefix + fmt::format("{}", fmt::join(m.Name, "|")), m.Unit, m.IsDefault,
                     m.Description);
  }
  std::set<std::string, std::less<>> defined;
  for (const auto& q : queries::Queries()) {
    for (const auto& m : q.Mcs) {
      std::string name = fmt::format("{}", fmt::join(m.Name, "|"));
      if (!defined.insert(name).second) continue;
      def.DefineMetric(prefix + name, m.Unit, m.IsDefault, m.Description);
    }
  }
  return {};
}

std::shared_ptr<tol::CollectorCreator> NewCreator() { return std::make_shared<creator>(); }

}  // namespace zelk::plugins::oracledb::v5::oracledb
