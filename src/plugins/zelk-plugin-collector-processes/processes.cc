#include "plugins/zelk-plugin-collector-processes/processes.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-processes/aggregate/aggregate.h"
#include "plugins/zelk-plugin-collector-processes/ps/ps.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::processes {
namespace {

namespace json = pkg::json;

constexpr char kConfigKey[] = "config";
constexpr Duration kDefaultTimeout{30 * nvutils::time::Second.count()};
constexpr int kDefaultWorkers = 10;

constexpr const char* kMetrics[] = {
    "/processes/[process_name]/cpu",
    "/processes/[process_name]/memory",
    "/processes/[process_name]/count",
    "/processes/[process_name]/uptime",
};

using nvutils::time::DurationCodec;

const json::Record<v1Config>& V1Record() {
  static const auto* r = new json::Record<v1Config>(
      json::Record<v1Config>("v1Config")
          .Field("aggregation", &v1Config::Aggregation)
          .Field("processes_check_timeout", &v1Config::ProcessesCheckTimeout, DurationCodec()));
  return *r;
}

const json::Record<Config>& ConfigRecord() {
  static const auto* r = new json::Record<Config>(
      json::Record<Config>("Config")
          .Field("aggregation", &Config::Aggregation)
          .Field("processes_check_timeout", &Config::ProcessesCheckTimeout, DurationCodec())
          .Field("sanitize_command_regexp", &Config::SanitizeCommandRegexp)
          .Field("workers_count", &Config::WorkersCount)
          .Field("_v1_config_", &Config::V1Config, json::OptionalOf(V1Record())));
  return *r;
}

pkg::value::Value Optional(const std::optional<std::string>& v) {
  return v ? pkg::value::Value(*v) : pkg::value::Value();
}

// The decoded record as it is logged: the settings as written, without the version-1 part's
// inner details.
pkg::value::Value ConfigValue(const Config& c) {
  return pkg::value::Value(pkg::value::Record{
      .type_name = "processes.Config",
      .fields = {
          {"Aggregation", c.Aggregation},
          {"ProcessesCheckTimeout", c.ProcessesCheckTimeout.chrono()},
          {"SanitizeCommandRegexp", Optional(c.SanitizeCommandRegexp)},
          {"WorkersCount",
           c.WorkersCount ? pkg::value::Value(*c.WorkersCount) : pkg::value::Value()},
          {"V1Config", c.V1Config ? pkg::value::Value(pkg::value::Record{
                                        .type_name = "processes.v1Config",
                                        .fields = {{"Aggregation", c.V1Config->Aggregation},
                                                   {"ProcessesCheckTimeout",
                                                    c.V1Config->ProcessesCheckTimeout.chrono()}}})
                                  : pkg::value::Value()}}});
}

pkg::log::Entry CollectLog() {
  return pkg::log::Entry().With("module", "processes").With("function", "CollectMetrics");
}

}  // namespace

Result<CollectorConfig> BuildConfig(std::string_view raw) {
  Config c;
  if (auto r = json::Decode(raw, c, ConfigRecord()); !r) {
    return Unexpected(Wrapf(r.error(), "invalid configuration: {}"));
  }
  pkg::log::Entry().With("unmarshaled_config", ConfigValue(c)).Debug("Unmarshaled config");
  if (c.V1Config) {
    if (c.Aggregation.empty() && !c.V1Config->Aggregation.empty()) {
      c.Aggregation = c.V1Config->Aggregation;
    }
    if (c.ProcessesCheckTimeout.count() == 0 && c.V1Config->ProcessesCheckTimeout.count() != 0) {
      c.ProcessesCheckTimeout = c.V1Config->ProcessesCheckTimeout;
    }
  }
  if (c.Aggregation.empty()) c.Aggregation = "system";
  if (c.ProcessesCheckTimeout.count() == 0) c.ProcessesCheckTimeout = kDefaultTimeout;
  if (!c.WorkersCount) c.WorkersCount = kDefaultWorkers;

  CollectorConfig out;
  out.Timeout = c.ProcessesCheckTimeout.chrono();
  out.WorkersCount = *c.WorkersCount;
  if (!c.SanitizeCommandRegexp) {
    out.SanitizeCommandRegex = ps::DefaultCommandRegex();
  } else if (!c.SanitizeCommandRegexp->empty()) {
    auto re = std::make_shared<const re2::RE2>(*c.SanitizeCommandRegexp, re2::RE2::Quiet);
    if (!re->ok()) return Failf("invalid sanitize_command_regexp, {}", re->error());
    out.SanitizeCommandRegex = std::move(re);
  }
  if (out.SanitizeCommandRegex) {
    pkg::log::Entry()
        .With("sanitize_command_regexp", out.SanitizeCommandRegex->pattern())
        .Info("Will sanitize commands with regexp");
  } else {
    pkg::log::Entry().Info("Commands will not be sanitized");
  }
  auto aggregator = aggregate::NewAggregator(c.Aggregation);
  if (!aggregator) return Unexpected(aggregator.error());
  out.Aggregator = std::move(*aggregator);
  return out;
}

std::string exampleConfig() {
  std::string out =
      "---\n"
      "version: 2\n"
      "schedule:\n"
      "  type: simple\n"
      "  interval: \"60s\"\n"
      "plugins:\n"
      "  - plugin_name: processes\n"
      "    config:\n"
      "      ## Processes aggregation/grouping option. Default value is system.\n"
      "      ## possible options:\n"
      "      # aggregation: system\n"
      "      ##   reports kthreadd and all its children as one process\n"
      "      # aggregation: noop\n"
      "      ##   no grouping - passes all processes as read from OS\n"
      "      # aggregation: sum\n"
      "      ##   groups by user and binary name\n"
      "      ##   sums CPU and memory usage, Count metric holds the number of aggregated "
      "processes\n"
      "      ##\n"
      "      ## Timeout for gathering processes information. Default value is 30s.\n"
      "      # processes_check_timeout: \"30s\"\n"
      "      ##\n"
      "      ## Number of workers spawned to fetch processes metrics. Default value is 10.\n"
      "      # workers_count: 10\n"
      "    metrics:\n";
  for (const char* m : kMetrics) out += std::string("      - ") + m + "\n";
  out +=
      "    publish:\n"
      "      - plugin_name: publisher-processes\n";
  return out;
}

Collector::Collector() : Collector(ps::ProcCache::Default()) {}

Collector::Collector(std::shared_ptr<ps::ProcCache> cache) : cache_(std::move(cache)) {}

Result<void> Collector::PluginDefinition(plugin::CollectorDefinition& def) {
  for (const char* m : kMetrics) def.DefineMetric(m, "", false, "");
  if (auto r = def.DefineExampleConfig(exampleConfig()); !r) return r;
  return def.DefineTasksPerInstanceLimit(1);
}

Result<void> Collector::Load(plugin::Context& ctx) {
  auto cfg = BuildConfig(ctx.RawConfig());
  if (!cfg) return Unexpected(cfg.error());
  CollectorConfig before;
  const bool loaded = static_cast<bool>(ctx.LoadTo(kConfigKey, &before));
  ctx.Store(kConfigKey, std::move(*cfg));
  if (!loaded) cache_->TaskStarted();
  return {};
}

Result<void> Collector::Unload(plugin::Context& ctx) {
  CollectorConfig cfg;
  if (ctx.LoadTo(kConfigKey, &cfg)) cache_->TaskEnded();
  return {};
}

Result<void> Collector::Collect(plugin::CollectContext& ctx) {
  CollectorConfig cfg;
  if (!ctx.LoadTo(kConfigKey, &cfg)) return Fail("cannot collect, no configuration");
  const pkg::log::Entry lg = CollectLog();
  auto [deadline, cancel] = pkg::sync::WithTimeout(ctx.RawContext(), cfg.Timeout);
  const auto start = std::chrono::steady_clock::now();
  ps::Fetched fetched =
      ps::FetchProcesses(cache_, deadline, cfg.SanitizeCommandRegex, cfg.WorkersCount);
  cancel();
  if (fetched.error) {
    lg.WithError(*fetched.error).Error("Fetching processes list failed, sending not full list");
  }
  const auto fetched_at = std::chrono::steady_clock::now();
  lg.With("duration", std::chrono::nanoseconds(fetched_at - start))
      .Debug("FetchProcesses duration");
  aggregate::ProcessesMap groups = aggregate::Aggregate(fetched.processes, *cfg.Aggregator);
  lg.With("duration", std::chrono::nanoseconds(std::chrono::steady_clock::now() - fetched_at))
      .Debug("Aggregate duration");
  lg.With("count", static_cast<int64_t>(groups.size())).Debug("Metrics to send");
  const bool trace = lg.Enabled(pkg::log::Level::kTrace);
  for (const auto& [key, group] : groups) {
    if (trace) {
      lg.With("process_pid", group.PID)
          .With("process_ppid", group.PPID)
          .With("process_name", group.Name.str())
          .Trace("Process data");
    }
    aggregate::FillMetric(group, ctx);
  }
  return {};
}

}  // namespace zelk::plugins::processes
