#include "plugins/zelk-plugin-collector-oracledb/v5/config/config.h"

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"

namespace zelk::plugins::oracledb::v5::config {

namespace {

const pkg::json::Record<CustomQuery>& CustomQueryRecord() {
  static const auto* r =
      new pkg::json::Record<CustomQuery>(pkg::json::Record<CustomQuery>("CustomQuery")
                                             .Field("sql", &CustomQuery::Sql)
                                             .Field("metrics", &CustomQuery::Metrics));
  return *r;
}

const pkg::json::Record<CollectorConfig>& ConfigRecord() {
  static const auto* r = new pkg::json::Record<CollectorConfig>(
      pkg::json::Record<CollectorConfig>("CollectorConfig")
          .Field("collect_timeout", &CollectorConfig::CollectTimeout)
          .Field("connection_strings", &CollectorConfig::ConnStrings)
          .Field("custom_sql_queries", &CollectorConfig::CustomQueries,
                 pkg::json::ListOf<CustomQuery>(CustomQueryRecord())));
  return *r;
}

pkg::value::Value Texts(const std::vector<std::string>& v) {
  pkg::value::List out;
  out.reserve(v.size());
  for (const auto& s : v) out.emplace_back(s);
  return pkg::value::Value(std::move(out));
}

}  // namespace

Result<CollectorConfig> Parse(std::string_view raw) {
  CollectorConfig cfg;
  if (auto r = pkg::json::Decode(raw.empty() ? std::string_view("null") : raw, cfg, ConfigRecord());
      !r) {
    pkg::log::Entry().WithError(r.error()).Error("Could not parse config");
    return Fail(r.error());
  }
  if (cfg.ConnStrings.empty()) {
    return Fail("list of connections strings should contain at least one string");
  }
  for (size_t i = 0; i < cfg.CustomQueries.size(); ++i) {
    const auto& q = cfg.CustomQueries[i];
    if (auto ok = queries::sql::CheckQuery(q.Sql); !ok) {
      return Fail(Wrapf(ok.error(), "custom query at index {} refused: {}", i));
    }
    pkg::log::Entry()
        .With("custom_query_sql", pkg::value::Value(q.Sql))
        .With("custom_query_metrics", Texts(q.Metrics))
        .Info("Custom query");
  }
  if (cfg.CollectTimeout <= 0) {
    pkg::log::Entry().Warnf(
        "collect_timeout should be a positive integer. Setting collect_timeout to {}",
        pkg::duration::Format(defaultCollectTimeout));
    cfg.CollectTimeout = defaultCollectTimeout;
  }
  return cfg;
}

}  // namespace zelk::plugins::oracledb::v5::config
