#include "plugins/zelk-plugin-collector-oracledb/oracledb/oracledb.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/queries/queries.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"

namespace zelk::plugins::oracledb::oracledb {

namespace metrictree = ::zelk::nvutils::metrictree;
namespace sql = ::zelk::plugins::oracledb::v5::queries::sql;
using Metrics = std::vector<plugin::Metric>;
using pkg::log::Level;

namespace {

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "oracledb"); }

// The position (from 1) of the status among `words`, compared in lower case; 0 for another.
int64_t StatusCode(std::string_view status, std::initializer_list<std::string_view> words) {
  const std::string s = pkg::stringutils::AsciiLower(status);
  const auto it = std::find(words.begin(), words.end(), s);
  return it == words.end() ? 0 : (it - words.begin()) + 1;
}

metrictree::Path Join(const metrictree::Path& prefix, const std::vector<std::string>& rest) {
  metrictree::Path p;
  p.reserve(prefix.size() + rest.size());
  p.insert(p.end(), prefix.begin(), prefix.end());
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

std::string Dotted(const std::vector<std::string>& name) {
  return fmt::format("{}", fmt::join(name, "."));
}

// Whether the server's version lies within the query's bounds; logs the bound that failed.
bool VersionAdmits(const queries::MetricQuery& q, const version::OracleDbVersion& server,
                   const pkg::log::Entry& lg) {
  if (q.Shared->VersionMin && !server.GE(*q.Shared->VersionMin)) {
    if (lg.Enabled(Level::kDebug)) {
      lg.With("query_version_min", pkg::value::Value(q.Shared->VersionMin->Version))
          .Debug("skipping because of version");
    }
    return false;
  }
  if (q.Shared->VersionMax && !server.LE(*q.Shared->VersionMax)) {
    if (lg.Enabled(Level::kDebug)) {
      lg.With("query_version_max", pkg::value::Value(q.Shared->VersionMax->Version))
          .Debug("skipping because of version");
    }
    return false;
  }
  return true;
}

// Closes the handle when the collection ends, whichever way it ends.
struct closeOnExit {
  std::shared_ptr<dbaccess::DB> db;
  ~closeOnExit() { db->Close(); }
};

// The state of one database's collection.
struct run {
  dbaccess::DB& db;
  pkg::log::Entry lg;
  const version::OracleDbVersion& server;
  const std::map<std::string, bool>& properties;
  metrictree::MetricTree& request;
  metrictree::MetricTree& result;
  const metrictree::Path& resultPrefix;

  // The tags of the requested metrics that `path` (or else the definition `name`) reaches.
  metrictree::Tags RequestTags(const metrictree::Path& path, const std::vector<std::string>& name,
                               const pkg::log::Entry& qlg) {
    metrictree::Tags tags;
    auto found = request.GetMetrics(path, false);
    if (!found || found->empty()) {
      if (qlg.Enabled(Level::kTrace)) {
        qlg.With("error", pkg::value::Value(found ? std::string() : found.error().Text()))
            .With("mtsrs_length", pkg::value::Value(int64_t(found ? found->size() : 0)))
            .Trace("Did not find specific path in requested metrics");
      }
      found = request.GetMetrics(Join(DefinitionPrefix(), name), false);
      if (!found || found->empty()) {
        if (qlg.Enabled(Level::kTrace)) {
          qlg.With("error", pkg::value::Value(found ? std::string() : found.error().Text()))
              .With("mtsrs_length", pkg::value::Value(int64_t(found ? found->size() : 0)))
              .Trace("Did not find definition path in requested metrics");
        }
        return tags;
      }
    }
    for (const auto& m : *found) {
      if (m.Tags == nullptr) continue;
      for (const auto& [k, v] : *m.Tags) tags[k] = v;
    }
    return tags;
  }

  // `tags` holds the request's tags of each calculation, looked up at the query's first row: a
  // walk takes the dynamic elements of a row's path as wildcards, so every row finds the same.
  void AddRow(const queries::MetricQuery& q, const queries::Destinations& d,
              const pkg::log::Entry& qlg, std::vector<metrictree::Tags>& tags) {
    const bool first = tags.empty();
    for (size_t i = 0; i < q.Mcs.size(); ++i) {
      const queries::MetricCalc& c = q.Mcs[i];
      auto [names, value] = c.CalcFn(d);
      const metrictree::Path path = Join(resultPrefix, names);
      if (first) tags.push_back(RequestTags(path, c.Name, qlg));
      // A path the request does not take adds nothing.
      (void)result.AddMetric(path, plugin::Data(value), tags[i], "", &request);
    }
  }

  void Query(const queries::MetricQuery& q) {
    // The query's fields are costly to build: only for entries that are written.
    const pkg::log::Entry qlg = lg.Enabled(Level::kDebug) ? WithQuery(lg, q) : lg;
    if (!VersionAdmits(q, server, qlg)) return;
    for (const auto& p : q.Shared->RequiredProperties) {
      if (!p.Value) continue;
      auto it = properties.find(p.Name);
      if (it == properties.end() || !it->second) {
        qlg.Debug("skipping due to property missing");
        return;
      }
    }
    bool requested = false;
    for (const auto& c : q.Mcs) {
      auto hit = request.CheckPath(Join(DefinitionPrefix(), c.Name));
      if (hit && *hit) {
        requested = true;
        break;
      }
    }
    if (!requested) {
      qlg.Debug("no metric for given query requested, skipping");
      return;
    }
    auto rows = db.Query(q.Shared->Query);
    if (!rows) {
      WithQuery(qlg, q).WithError(rows.error()).Error("Could not query database");
      return;
    }
    std::optional<queries::Destinations> sums;
    std::vector<metrictree::Tags> tags;
    while (rows->Next()) {
      queries::Destinations d = q.Shared->Args();
      if (auto s = rows->Scan(d); !s) {
        WithQuery(qlg, q)
            .WithError(s.error())
            .With("results_length", pkg::value::Value(int64_t(d.size())))
            .Error("Could not parse result");
        continue;
      }
      if (q.Shared->SumRows) {
        Accumulate(sums, std::move(d));
        continue;
      }
      AddRow(q, d, qlg, tags);
      if (q.Shared->SingleRow) break;
    }
    if (sums) AddRow(q, *sums, qlg, tags);
    rows->Close();
  }

  // The query's fields on entries of errors, also when debug entries are not written.
  static pkg::log::Entry WithQuery(const pkg::log::Entry& qlg, const queries::MetricQuery& q) {
    if (qlg.fields().contains("query")) return qlg;
    std::vector<std::string> names;
    for (const auto& c : q.Mcs) names.push_back(Dotted(c.Name));
    return qlg.With("query", pkg::value::Value(q.Shared->Query))
        .With("metrics", pkg::value::List(names.begin(), names.end()));
  }

  // Adds the numbers of `row` to `sums`; texts stay those of the first row.
  static void Accumulate(std::optional<queries::Destinations>& sums, queries::Destinations row) {
    if (!sums) {
      sums = std::move(row);
      return;
    }
    for (size_t i = 0; i < sums->size() && i < row.size(); ++i) {
      if (auto* s = std::get_if<double>(&(*sums)[i])) {
        if (const auto* r = std::get_if<double>(&row[i])) *s += *r;
      }
    }
  }
};

}  // namespace

const metrictree::Path& DefinitionPrefix() {
  static const auto* p = new metrictree::Path{"oracledb", "*db_host"};
  return *p;
}

const metrictree::MetricTree& DefinitionTree() {
  static const auto* tree = [] {
    auto* t = new metrictree::MetricTree("oracledb");
    const std::pair<std::vector<std::string>, const char*> fixed[] = {
        {{"net", "response_time"}, "Response time of a database"},
        {{"instance_status"}, "Status of database instance"},
        {{"database_status"}, "Status of database"},
        {{"custom", "#"}, "Custom queries"},
    };
    for (const auto& [name, description] : fixed) {
      (void)t->AddMetric(Join(DefinitionPrefix(), name), {}, {}, description, nullptr);
    }
    for (const auto& q : queries::MetricQueries()) {
      for (const auto& c : q.Mcs) {
        (void)t->AddMetric(Join(DefinitionPrefix(), c.Name), {}, {}, c.Description, nullptr);
      }
    }
    return t;
  }();
  return *tree;
}

int64_t instanceStatusToInt(std::string_view status) {
  return StatusCode(status, {"started", "mounted", "open", "open migrate"});
}

int64_t databaseStatusToInt(std::string_view status) {
  return StatusCode(status, {"active", "suspended", "instance recovery"});
}

Result<dbInfo> getDbInfo(dbaccess::DB& db) {
  auto rows = db.Query(sql::DbInfo());
  if (!rows) return Failf("could not query database information: {}", rows.error().Text());
  dbInfo info;
  std::vector<dbaccess::Dest> d(6, dbaccess::Dest{std::string()});
  while (rows->Next()) {
    if (auto s = rows->Scan(d); !s) {
      return Failf("could not scan database information response: {}", s.error().Text());
    }
    info.instanceName = std::get<std::string>(d[0]);
    info.hostName = std::get<std::string>(d[1]);
    info.version = std::get<std::string>(d[2]);
    info.instanceStatus = std::get<std::string>(d[3]);
    info.dbStatus = std::get<std::string>(d[4]);
    info.dbID = std::get<std::string>(d[5]);
  }
  auto v = version::NewOracleDbVersion(info.version);
  if (!v) return Failf("could not parse database version: {}", v.error().Text());
  info.dbVersion = *v;
  return info;
}

Result<std::chrono::nanoseconds> getResponseTime(dbaccess::DB& db) {
  const auto start = std::chrono::steady_clock::now();
  auto rows = db.Query(sql::ResponseTime());
  if (!rows) return Failf("could not get response time: {}", rows.error().Text());
  std::vector<dbaccess::Dest> d{int64_t{0}};
  while (rows->Next()) {
    if (auto s = rows->Scan(d); !s)
      return Failf("could not scan response time: {}", s.error().Text());
  }
  return std::chrono::steady_clock::now() - start;
}

std::map<std::string, bool> getDBProperties(dbaccess::DB& db, const pkg::log::Entry& lg,
                                            const version::OracleDbVersion& server) {
  std::map<std::string, bool> props;
  for (const queries::MetricQuery& q : queries::PropertyQueries()) {
    if (q.Mcs.empty()) {
      lg.Warn("Invalid definition of property");
      continue;
    }
    const std::string name = fmt::format("{}", fmt::join(q.Mcs[0].Name, ""));
    const pkg::log::Entry plg = lg.With("property", pkg::value::Value(name));
    if (!VersionAdmits(q, server, plg)) continue;
    auto rows = db.Query(q.Shared->Query);
    if (!rows) {
      plg.WithError(rows.error()).Warn("Could not query DB property");
      continue;
    }
    if (rows->Next()) {
      queries::Destinations d = q.Shared->Args();
      if (auto s = rows->Scan(d); !s) {
        plg.WithError(s.error()).Warn("Could not scan DB property");
        props[name] = false;
      } else {
        props[name] = q.Mcs[0].CalcFn(d).second > 0;
      }
    }
    rows->Close();
  }
  return props;
}

Result<Metrics> collect(std::string_view conn, const std::vector<config::CustomQuery>& custom,
                        const Metrics& requested) {
  auto opened = dbaccess::DB::Open(conn);
  if (!opened) {
    return Failf("could not open database {}, {}", dbaccess::MaskPassword(conn),
                 opened.error().Text());
  }
  const closeOnExit closer{*opened};
  dbaccess::DB& db = **opened;
  auto info = getDbInfo(db);
  if (!info) return std::unexpected(info.error());
  const pkg::log::Entry lg = Log()
                                 .With("function", "collect")
                                 .With("db_version", pkg::value::Value(info->version))
                                 .With("db_host", pkg::value::Value(info->hostName))
                                 .With("db_instance", pkg::value::Value(info->instanceName));
  const auto properties = getDBProperties(db, lg, info->dbVersion);

  metrictree::MetricTree request =
      metrictree::NewMetricTreeFromPluginMetrics("oracledb", requested, &DefinitionTree());
  metrictree::MetricTree result = metrictree::NewMetricTree("oracledb");
  const metrictree::Path prefix{"oracledb", fmt::format("*{}|{}", "db_host", info->hostName)};

  (void)result.AddMetric(Join(prefix, {"instance_status"}),
                         plugin::Data(instanceStatusToInt(info->instanceStatus)), {}, "", &request);
  (void)result.AddMetric(Join(prefix, {"database_status"}),
                         plugin::Data(databaseStatusToInt(info->dbStatus)), {}, "", &request);
  std::chrono::nanoseconds elapsed{0};
  if (auto rt = getResponseTime(db); rt) {
    elapsed = *rt;
  } else {
    lg.WithError(rt.error()).Error("Could not get response time");
  }
  (void)result.AddMetric(Join(prefix, {"net", "response_time"}),
                         plugin::Data(int64_t(elapsed.count() / 1000000)), {}, "", &request);

  std::vector<queries::MetricQuery> customs;
  customs.reserve(custom.size());
  for (const config::CustomQuery& cq : custom) {
    customs.push_back(queries::ConvertCustomQuery(cq.Sql, cq.Metrics));
    for (const auto& c : customs.back().Mcs) {
      auto added =
          request.AddMetric(Join(DefinitionPrefix(), c.Name), {}, {}, "", &DefinitionTree());
      if (!added) {
        lg.WithError(added.error())
            .With("custom_metric", pkg::value::List(c.Name.begin(), c.Name.end()))
            .Error("Invalid custom metric definition");
      }
    }
  }

  run r{db, lg, info->dbVersion, properties, request, result, prefix};
  for (const auto& q : queries::MetricQueries()) r.Query(q);
  for (const auto& q : customs) r.Query(q);

  const metrictree::Tags tags{{"db_id", info->dbID},
                              {"db_version", info->version},
                              {"db_instance_name", info->instanceName}};
  (void)result.SetMetricTags({"oracledb", "*"}, &tags);
  auto out = result.GetZelkMetrics({"oracledb", "*"}, true);
  if (!out) return std::unexpected(out.error());
  return std::move(*out);
}

Result<Metrics> Collector::CollectMetrics(Metrics requested) {
  const pkg::log::Entry lg = Log().With("function", "CollectMetrics");
  if (requested.empty()) return Fail("no requested metrics");
  auto cfg = config::ParseConfig(requested[0].Config);
  if (!cfg) return std::unexpected(cfg.error());

  // Every database gets a thread of its own that owns what it reads, and room to leave its one
  // result without waiting: one that answers after the call stopped waiting ends all the same.
  struct shared {
    std::vector<config::CustomQuery> custom;
    Metrics requested;
  };
  auto common =
      std::make_shared<const shared>(shared{std::move(cfg->CustomQueries), std::move(requested)});
  const size_t n = cfg->ConnStrings.size();
  pkg::sync::Channel<Metrics> metrics(n);
  pkg::sync::Channel<Error> errors(n);
  for (std::string& conn : cfg->ConnStrings) {
    pkg::recovery::GoDetached("oracledb-db", lg, [common, metrics, errors, conn = std::move(conn)] {
      auto got = collect(conn, common->custom, common->requested);
      if (got) {
        metrics.Send(std::move(*got));
      } else {
        errors.Send(got.error());
      }
    });
  }

  Metrics out;
  std::vector<std::string> failed;
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  for (size_t i = 0; i < n; ++i) {
    std::optional<Metrics> m;
    std::optional<Error> e;
    const int which = pkg::sync::Select().Recv(metrics, &m).Recv(errors, &e).Until(deadline).Run();
    if (which == 2) {
      lg.Warn("Timeout occurred");
      break;
    }
    if (m && out.empty()) {
      out = std::move(*m);
    } else if (m) {
      std::move(m->begin(), m->end(), std::back_inserter(out));
    }
    if (e) failed.push_back(e->Text());
  }
  if (failed.empty()) return out;
  return Failf("errors during metrics collection: [{}]", fmt::join(failed, " "));
}

Result<plugin::ConfigPolicy> Collector::GetConfigPolicy() { return config::GetPolicy(); }

Result<Metrics> Collector::GetMetricTypes(plugin::Config) {
  // The definitions are only read after they are built, so a walk of them needs no lock.
  auto& tree = const_cast<metrictree::MetricTree&>(DefinitionTree());
  auto types = tree.GetZelkMetrics({"oracledb", "*"}, false);
  if (!types) return Failf("error getting metric types: {}", types.error().Text());
  return std::move(*types);
}

}  // namespace zelk::plugins::oracledb::oracledb
