#include "plugins/zelk-plugin-collector-oracledb/v5/client/client.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/queries.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/version/version.h"
#include "zelk-plugin-lib/v2/plugin/guarded_context.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::oracledb::v5::client {

namespace {

using queries::MetricQuery;
using queries::Row;
using Properties = std::map<std::string, bool, std::less<>>;

// The handle the task keeps for one connection string. Workers lease it; once retired (replaced
// or unloaded) it is closed as soon as no worker holds it.
class CachedHandle {
 public:
  explicit CachedHandle(std::shared_ptr<dbaccess::DB> db) : db_(std::move(db)) {}
  ~CachedHandle() {
    if (db_) db_->Close();
  }

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<CachedHandle> h, std::shared_ptr<dbaccess::DB> db)
        : h_(std::move(h)), db_(std::move(db)) {}
    Lease(Lease&& o) noexcept : h_(std::move(o.h_)), db_(std::move(o.db_)) {}
    Lease& operator=(Lease&& o) noexcept {
      Release();
      h_ = std::move(o.h_);
      db_ = std::move(o.db_);
      return *this;
    }
    ~Lease() { Release(); }
    dbaccess::DB* operator->() const { return db_.get(); }
    dbaccess::DB& operator*() const { return *db_; }
    explicit operator bool() const { return db_ != nullptr; }
    const std::shared_ptr<CachedHandle>& handle() const { return h_; }

   private:
    void Release() {
      if (h_) h_->Let();
      h_.reset();
      db_.reset();
    }
    std::shared_ptr<CachedHandle> h_;
    std::shared_ptr<dbaccess::DB> db_;
  };

  // A lease, or none once retired.
  static Lease Take(const std::shared_ptr<CachedHandle>& h) {
    std::lock_guard lock(h->mu_);
    if (h->retired_) return {};
    ++h->users_;
    return Lease(h, h->db_);
  }

  void Retire() {
    std::shared_ptr<dbaccess::DB> close;
    {
      std::lock_guard lock(mu_);
      retired_ = true;
      if (users_ == 0) close = db_;
    }
    if (close) close->Close();
  }

 private:
  void Let() {
    std::shared_ptr<dbaccess::DB> close;
    {
      std::lock_guard lock(mu_);
      if (--users_ == 0 && retired_) close = db_;
    }
    if (close) close->Close();
  }

  std::mutex mu_;
  const std::shared_ptr<dbaccess::DB> db_;
  int users_ = 0;
  bool retired_ = false;
};

// What Collect and its workers share: the workers still running and the first report.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::optional<Error> report;
  bool over = false;

  // Never blocks; a report after Collect stopped waiting is dropped.
  void Report(Error e) {
    std::lock_guard lock(mu);
    if (!over && !report) report = std::move(e);
    cv.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
};

struct DbInfo {
  version::OracleDbVersion dbVersion;
  std::string instanceName;
  std::string hostName;
  std::string dbID;
  std::string dbStatus;
  std::string instanceStatus;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int64_t instanceStatusToInt(const std::string& status) {
  const std::string s = Lower(status);
  if (s == "started") return 1;
  if (s == "mounted") return 2;
  if (s == "open") return 3;
  if (s == "open migrate") return 4;
  return 0;
}

int64_t databaseStatusToInt(const std::string& status) {
  const std::string s = Lower(status);
  if (s == "active") return 1;
  if (s == "suspended") return 2;
  if (s == "instance recovery") return 3;
  return 0;
}

pkg::log::Entry Log() { return pkg::log::Entry(); }

Result<DbInfo> getDbInfo(dbaccess::DB& db) {
  auto rows = db.Query(queries::sql::DbInfo());
  if (!rows) return Fail(Wrapf(rows.error(), "could not query database information: {}"));
  std::vector<dbaccess::Dest> d(6, dbaccess::Dest{std::string()});
  std::string versionText;
  DbInfo info;
  while (rows->Next()) {
    if (auto s = rows->Scan(d); !s) {
      return Fail(Wrapf(s.error(), "could not scan database information response: {}"));
    }
    info.instanceName = std::get<std::string>(d[0]);
    info.hostName = std::get<std::string>(d[1]);
    versionText = std::get<std::string>(d[2]);
    info.instanceStatus = std::get<std::string>(d[3]);
    info.dbStatus = std::get<std::string>(d[4]);
    info.dbID = std::get<std::string>(d[5]);
  }
  rows->Close();
  auto v = version::NewOracleDb(versionText);
  if (!v) return Fail(Wrapf(v.error(), "could not parse database version: {}"));
  info.dbVersion = std::move(*v);
  return info;
}

Result<std::chrono::nanoseconds> getResponseTime(dbaccess::DB& db) {
  const auto start = std::chrono::steady_clock::now();
  auto rows = db.Query(queries::sql::ResponseTime());
  if (!rows) return Fail(Wrapf(rows.error(), "could not get response time: {}"));
  std::vector<dbaccess::Dest> d{int64_t{0}};
  while (rows->Next()) {
    if (auto s = rows->Scan(d); !s) {
      return Fail(Wrapf(s.error(), "could not scan response time: {}"));
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  rows->Close();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

// Whether the query's version bounds admit the database; logs the skip.
bool VersionAdmits(const MetricQuery& q, const version::OracleDbVersion& v,
                   const std::function<pkg::log::Entry()>& entry) {
  const char* field = nullptr;
  const version::OracleDbVersion* bound = nullptr;
  if (q.VersionMin && !v.GE(*q.VersionMin)) {
    field = "query_version_min";
    bound = &*q.VersionMin;
  } else if (q.VersionMax && !v.LE(*q.VersionMax)) {
    field = "query_version_max";
    bound = &*q.VersionMax;
  } else {
    return true;
  }
  if (Log().Enabled(pkg::log::Level::kDebug)) {
    entry().With(field, pkg::value::Value(bound->Version)).Debug("skipping because of version");
  }
  return false;
}

Result<void> checkProperties(const MetricQuery& q, const Properties& props) {
  for (const auto& p : q.RequiredProperties) {
    if (!p.Value) continue;
    auto it = props.find(p.Name);
    if (it == props.end() || !it->second) return Failf("{} property is not present", p.Name);
  }
  return {};
}

Properties getDbProperties(dbaccess::DB& db, const pkg::log::Entry& entry,
                           const version::OracleDbVersion& v) {
  Properties props;
  for (const MetricQuery& q : queries::PropertyQueries()) {
    if (q.Mcs.empty()) {
      entry.Warn("Invalid definition of property");
      continue;
    }
    std::string key;
    for (const auto& e : q.Mcs[0].Name) key += e;
    const pkg::log::Entry pe = entry.With("property", pkg::value::Value(key));
    if (!VersionAdmits(q, v, [&] { return pe; })) continue;
    auto rows = db.Query(q.Query);
    if (!rows) {
      Log().WithError(rows.error()).Warn("Could not query DB property");
      continue;
    }
    if (rows->Next()) {
      Row dest = q.Args();
      if (auto s = rows->Scan(dest); !s) {
        Log().WithError(s.error()).Warn("Could not scan DB property");
        props[key] = false;
      } else {
        props[key] = q.Mcs[0].Calculate(dest).Value > 0;
      }
    }
    rows->Close();
  }
  return props;
}

pkg::value::Value MetricNames(const MetricQuery& q) {
  pkg::value::List names;
  for (const auto& m : q.Mcs) names.emplace_back(fmt::format("{}", fmt::join(m.Name, ".")));
  return pkg::value::Value(std::move(names));
}

void AddRow(plugin::CollectContext& ctx, const MetricQuery& q, const Row& row,
            const std::string& prefix, const plugin::Modifier& tags) {
  for (const auto& m : q.Mcs) {
    queries::Calculated c = m.Calculate(row);
    plugin::Modifiers mods;
    mods.reserve(c.Modifiers.size() + 1);
    mods.push_back(tags);
    for (auto& mod : c.Modifiers) mods.push_back(std::move(mod));
    std::string ns;
    ns.reserve(prefix.size() + 64);
    ns = prefix;
    for (const auto& e : c.Name) {
      ns += '|';
      ns += e;
    }
    if (auto r = ctx.AddMetric(ns, c.Value, std::move(mods)); !r) {
      Log().WithError(r.error()).Errorf("Could not add metric: {}",
                                        std::string_view(ns).substr(prefix.size() + 1));
    }
  }
}

void addMetric(plugin::CollectContext& ctx, dbaccess::DB& db, const pkg::log::Entry& entry,
               const MetricQuery& q, const std::string& prefix, const plugin::Modifier& tags,
               const Properties& props, const version::OracleDbVersion& v) {
  const auto qe = [&] {
    return entry.With("query", pkg::value::Value(q.Query)).With("metrics", MetricNames(q));
  };
  if (!VersionAdmits(q, v, qe)) return;
  if (auto ok = checkProperties(q, props); !ok) {
    qe().WithError(ok.error()).Warn("skipping because database property is missing");
    return;
  }
  auto rows = db.Query(q.Query);
  if (!rows) {
    qe().WithError(rows.error()).Error("Could not query database");
    return;
  }
  std::optional<Row> sums;
  while (rows->Next()) {
    Row dest = q.Args();
    if (auto s = rows->Scan(dest); !s) {
      qe().WithError(s.error())
          .With("results_length", pkg::value::Value(static_cast<int64_t>(dest.size())))
          .Error("Could not parse result");
      continue;
    }
    if (q.SumRows) {
      if (!sums) {
        sums = std::move(dest);
      } else {
        for (size_t i = 0; i < dest.size(); ++i) {
          if (auto* d = std::get_if<double>(&dest[i])) std::get<double>((*sums)[i]) += *d;
        }
      }
      continue;
    }
    AddRow(ctx, q, dest, prefix, tags);
    if (q.SingleRow) break;
  }
  rows->Close();
  if (sums) AddRow(ctx, q, *sums, prefix, tags);
}

// The worker of one connection string.
void collect(const std::shared_ptr<plugin::GuardedCollectContext>& ctx,
             const std::shared_ptr<const config::CollectorConfig>& cfg, const std::string& conn,
             Rendezvous& rv) {
  // 1. The handle.
  std::shared_ptr<CachedHandle> cached;
  if (auto stored = ctx->Load(conn)) {
    if (auto* h = std::any_cast<std::shared_ptr<CachedHandle>>(&*stored)) cached = *h;
  }
  CachedHandle::Lease db;
  if (cached) {
    db = CachedHandle::Take(cached);
    if (db && !db->Ping()) db = {};
  }
  if (!db) {
    auto opened = dbaccess::DB::Open(conn);
    if (!opened) {
      rv.Report(
          Wrapf(opened.error(), "could not open database {}: {}", dbaccess::MaskPassword(conn)));
      return;
    }
    if (cached) cached->Retire();
    auto fresh = std::make_shared<CachedHandle>(std::move(*opened));
    db = CachedHandle::Take(fresh);
    ctx->Store(conn, fresh);
  }

  // 2. Identity.
  auto info = getDbInfo(*db);
  if (!info) {
    rv.Report(info.error());
    return;
  }
  // 3. The entry this connection's messages hang off.
  const pkg::log::Entry entry = Log()
                                    .With("db_version", pkg::value::Value(info->dbVersion.Version))
                                    .With("db_host", pkg::value::Value(info->hostName))
                                    .With("db_instance", pkg::value::Value(info->instanceName));
  // 4 to 6.
  const Properties props = getDbProperties(*db, entry, info->dbVersion);
  const std::string prefix = fmt::format("|{}|{}", "oracledb", info->hostName);
  const plugin::Modifier tags = plugin::MetricTags(plugin::TagMap{
      {"db_id", info->dbID},
      {"db_version", info->dbVersion.Version},
      {"db_instance_name", info->instanceName},
  });

  // 7 to 9.
  const auto add = [&](std::string ns, plugin::MetricValue value, plugin::Modifiers mods,
                       std::string_view what) {
    if (auto r = ctx->AddMetric(ns, std::move(value), std::move(mods)); !r) {
      Log().WithError(r.error()).Errorf("Could not add metric: {}", what);
    }
  };
  add(fmt::format("{}|{}", prefix, "instance_status"), instanceStatusToInt(info->instanceStatus),
      {tags, plugin::MetricTypeGauge()}, "instance_status");
  add(fmt::format("{}|{}", prefix, "database_status"), databaseStatusToInt(info->dbStatus),
      {tags, plugin::MetricTypeGauge()}, "database_status");
  std::chrono::nanoseconds rtt{0};
  if (auto t = getResponseTime(*db); t) {
    rtt = *t;
  } else {
    Log().WithError(t.error()).Error("Could not get response time");
  }
  add(fmt::format("{}|{}|{}", prefix, "net", "response_time"),
      static_cast<int64_t>(rtt.count() / 1'000'000),
      {tags, plugin::MetricTypeGauge(), plugin::MetricUnit("ms")}, "response time");

  // 10 and 11.
  for (const auto& custom : cfg->CustomQueries) {
    addMetric(*ctx, *db, entry, queries::ConvertCustomQuery(custom.Sql, custom.Metrics), prefix,
              tags, props, info->dbVersion);
  }
  for (const MetricQuery& q : queries::Queries()) {
    addMetric(*ctx, *db, entry, q, prefix, tags, props, info->dbVersion);
  }
}

}  // namespace

Result<void> OracleDbClient::Collect(plugin::CollectContext& ctx) {
  auto guard = std::make_shared<plugin::GuardedCollectContext>(ctx);
  auto rv = std::make_shared<Rendezvous>();
  rv->running = cfg->ConnStrings.size();
  for (const std::string& conn : cfg->ConnStrings) {
    pkg::recovery::GoDetached("oracledb", Log(), [guard, rv, cfg = cfg, conn] {
      struct Leave {
        Rendezvous& rv;
        ~Leave() { rv.Leave(); }
      } leave{*rv};
      collect(guard, cfg, conn, *rv);
    });
  }
  Result<void> result;
  {
    std::unique_lock lock(rv->mu);
    const bool ended = rv->cv.wait_for(lock, std::chrono::nanoseconds(cfg->CollectTimeout),
                                       [&] { return rv->report || rv->running == 0; });
    if (rv->report) {
      Log().Error(rv->report->Text());
      result = Fail(*rv->report);
    } else if (!ended) {
      result = Fail("timed out collecting metrics");
    }
    rv->over = true;
  }
  guard->Close();
  return result;
}

void OracleDbClient::CloseHandles(plugin::Context& ctx) const {
  for (const std::string& conn : cfg->ConnStrings) {
    auto stored = ctx.Load(conn);
    if (!stored) continue;
    if (auto* h = std::any_cast<std::shared_ptr<CachedHandle>>(&*stored)) (*h)->Retire();
  }
}

}  // namespace zelk::plugins::oracledb::v5::client
