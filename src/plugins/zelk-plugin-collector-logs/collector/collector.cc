#include "plugins/zelk-plugin-collector-logs/collector/collector.h"

#include <memory>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-logs/collector/v1/v1.h"
#include "plugins/zelk-plugin-collector-logs/collector/v2/v2.h"
#include "plugins/zelk-plugin-logs/utils/version.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::collectorlogs::collector {
namespace {

namespace log = pkg::log;

constexpr char kServerData[] = "server_data";
constexpr char kV1Mode[] = "v1_compatibility_mode";

using Data = std::shared_ptr<config::CollectorData>;

Result<Data> Start(plugin::Context& ctx, const config::RunOptions& options) {
  v2::Config doc = v2::DefaultDocument();
  if (auto r = v2::Decode(ctx.RawConfig(), doc); !r) {
    return Unexpected(Wrapf(r.error(), "can't unmarshal provided configuration: {}"));
  }
  ctx.Store(kV1Mode, doc.UseV1Config);
  Result<config::CollectorConfig> cfg;
  if (doc.UseV1Config) {
    std::optional<v1::Table> table;
    if (doc.V1Config && *doc.V1Config != "null") {
      auto t = v1::FromJSON(*doc.V1Config);
      if (!t) return Unexpected(Wrapf(t.error(), "provided configuration is invalid: {}"));
      table = std::move(*t);
    }
    if (!table || table->size() < 2) {
      log::Entry().Debug("Skipping using v1 collector config");
      return Data();
    }
    log::Entry().Warn(
        "Forced to use v1 config (full backwards compatibility mode with the legacy v1 logs "
        "collector)");
    cfg = v1::Parse(*table);
  } else {
    cfg = v2::Parse(doc);
  }
  if (!cfg) return Unexpected(Wrapf(cfg.error(), "provided configuration is invalid: {}"));
  cfg->Logger.GlobalStatsMetrics = true;
  auto data = config::RunCollectors(*cfg, options);
  if (!data) return Unexpected(Wrapf(data.error(), "can't initialize log sources: {}"));
  return std::move(*data);
}

}  // namespace

std::string Version() { return fmt::format("{}", logs::utils::SafeParseVersion(kVersionText)); }

std::vector<MetricDefinition> MetricsDefinition() {
  struct Row {
    const char* name;
    const char* description;
    bool bytes;
  };
  static constexpr Row kRows[] = {
      {"lines_total", "The total number of lines that were detected", false},
      {"lines_forwarded",
       "The total number of lines that passed all rules and were applied for submission", false},
      {"bytes_forwarded", "The total amount of bytes that were applied for submission", true},
      {"lines_skipped",
       "The total number of lines that were filtered out by some rules and thus were not applied "
       "for submission",
       false},
      {"lines_failed", "The total number of lines for which submission has failed", false},
      {"bytes_failed", "The total amount of bytes for which submission has failed", true},
      {"lines_succeeded", "The total number of lines for which submission has succeeded", false},
      {"bytes_succeeded", "The total amount of bytes for which submission has succeeded", true},
      {"attempts_total", "The total number of logs submission attempts", false},
      {"failed_attempts_total", "The total number of failed logs submission attempts", false},
  };
  std::vector<MetricDefinition> out;
  for (const Row& r : kRows) {
    out.push_back(MetricDefinition{
        .Name = r.name,
        .Description = r.description,
        .Unit = r.bytes ? "B" : "",
        .MetricUnit =
            r.bytes ? std::optional<plugin::Modifier>(plugin::MetricUnit("B")) : std::nullopt,
        .MetricType = plugin::MetricTypeSum()});
  }
  return out;
}

Result<void> collector::PluginDefinition(plugin::CollectorDefinition& def) {
  (void)def.DefineExampleConfig(exampleConfig());
  for (const MetricDefinition& m : MetricsDefinition()) {
    def.DefineMetric("/logs/" + m.Name, m.Unit, true, m.Description);
  }
  return {};
}

Result<void> collector::Load(plugin::Context& ctx) {
  auto data = Start(ctx, options_);
  if (!data) return Unexpected(Wrapf(data.error(), "failed to connect to remote log system: {}"));
  ctx.Store(kServerData, std::move(*data));
  return {};
}

Result<void> collector::Collect(plugin::CollectContext& ctx) {
  const log::Entry lg = log::Entry().With("module", "logs").With("function", "Collect");
  Data data;
  if (auto r = ctx.LoadTo(kServerData, &data); !r) {
    lg.WithError(r.error()).Error("can't load configuration data from context");
    return r;
  }
  if (!data) {
    lg.Debug(
        "Skipping collecting data in v1 compatibility mode because collector data is not present");
    return {};
  }
  const plugin::TagMap tags{{"destination", data->Config.Destination}};
  for (const MetricDefinition& m : MetricsDefinition()) {
    plugin::Modifiers mods{plugin::MetricTags(tags)};
    if (m.MetricUnit) mods.push_back(*m.MetricUnit);
    mods.push_back(m.MetricType);
    (void)ctx.AddMetric("/logs/" + m.Name, data->logger()->GetStatValue(m.Name), std::move(mods));
  }
  return {};
}

Result<void> collector::Unload(plugin::Context& ctx) {
  Data data;
  if (auto r = ctx.LoadTo(kServerData, &data); !r) {
    return Unexpected(Wrapf(r.error(), "can't load configuration data from context: {}"));
  }
  if (data) (void)data->Close();
  return {};
}

}  // namespace zelk::plugins::collectorlogs::collector
