#include "plugins/zelk-plugin-collector-oracledb/oracledb/config/config.h"

#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "zelk-nvutils/strings/strings.h"

namespace zelk::plugins::oracledb::oracledb::config {

namespace {

pkg::log::Entry Log() {
  return pkg::log::Entry().With("module", "oracledb").With("function", "ParseConfig");
}

const pkg::json::Codec<std::vector<CustomQuery>>& CustomQueriesCodec() {
  static const auto* c = new pkg::json::Codec<std::vector<CustomQuery>>(
      pkg::json::ListOf<CustomQuery>(pkg::json::Record<CustomQuery>("CustomQuery")
                                         .Field("sql", &CustomQuery::Sql)
                                         .Field("metrics", &CustomQuery::Metrics)));
  return *c;
}

Result<std::vector<CustomQuery>> DecodeCustomQueries(const std::string& text) {
  std::vector<CustomQuery> out;
  auto doc = pkg::yaml::ToJSON(text);
  if (!doc) return Fail(doc.error());
  if (auto r = pkg::json::DecodeValue(*doc, out, CustomQueriesCodec()); !r) return Fail(r.error());
  for (size_t i = 0; i < out.size(); ++i) {
    if (auto ok = ::zelk::plugins::oracledb::v5::queries::sql::CheckQuery(out[i].Sql); !ok) {
      return Fail(Wrapf(ok.error(), "custom query at index {} refused: {}", i));
    }
  }
  return out;
}

}  // namespace

plugin::ConfigPolicy GetPolicy() {
  plugin::ConfigPolicy policy = plugin::NewConfigPolicy();
  (void)policy.AddNewStringRule({"oracledb"}, kConnStringsKey, true);
  (void)policy.AddNewStringRule({"oracledb"}, kCustomQueriesKey, false);
  return policy;
}

Result<OracleCfg> ParseConfig(const plugin::Config& cfg) {
  OracleCfg out;
  auto conns = cfg.GetString(kConnStringsKey);
  if (!conns) return Failf("could not read {}: {}", kConnStringsKey, conns.error().Text());
  out.ConnStrings = nvutils::strings::SplitEOLList(*conns);
  if (out.ConnStrings.empty()) return Fail("no valid configuration found");

  auto custom = cfg.GetString(kCustomQueriesKey);
  if (!custom) {
    Log().WithError(custom.error()).Warn("Could not read custom queries configuration");
    return out;
  }
  if (!custom->empty()) {
    auto queries = DecodeCustomQueries(*custom);
    if (!queries) {
      return Failf("invalid configuration of custom queries: {}", queries.error().Text());
    }
    out.CustomQueries = std::move(*queries);
  }
  for (const CustomQuery& q : out.CustomQueries) {
    Log()
        .With("custom_query_sql", pkg::value::Value(q.Sql))
        .With("custom_query_metrics", pkg::value::List(q.Metrics.begin(), q.Metrics.end()))
        .Info("Custom query");
  }
  return out;
}

}  // namespace zelk::plugins::oracledb::oracledb::config
