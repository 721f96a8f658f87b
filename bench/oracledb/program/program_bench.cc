// The Oracle collector program's collect on the fake database, beside the fake answering the same
// statements called directly (the floor): every metric the program defines requested, every gate
// open (version 19, a cluster instance, storage cells, ASM disks) and 100 rows for the process,
// tablespace, owner and ASM disk queries; and the memory a task of ten connection strings adds.
//
//   BM_ProgramCollect  one CollectMetrics call of one database: the process's CPU per call
//                      (cpu_us) and the metrics it answers with
//   BM_FakeFloor       the statements of that call asked of the fake through the database access
//                      layer on one handle, every row stepped through and scanned into
//                      destinations of the query's own kinds
//   BM_TenStrings      resident memory added by a task of ten connection strings, after its
//                      first collection and after its tenth
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/support.h"
#include "bench/support/timing.h"
#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/config/config.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/oracledb.h"
#include "testing/oracledb/fake.h"

namespace {

namespace dbaccess = zelk::plugins::oracledb::dbaccess;
namespace oracledb = zelk::plugins::oracledb::oracledb;
namespace plugin = zelk::plugin_lib::v1::plugin;
namespace fake = zelk::testing::oracledb;

constexpr size_t kRows = 100;

std::string Conn(int i) { return fmt::format("zelk/secret@127.0.1.{}:1521/ORCL", i + 1); }

// The fake in the place of the client library, with `n` databases of every gate open.
std::shared_ptr<fake::FakeOracle> Databases(int n) {
  static const std::shared_ptr<fake::FakeOracle> f = [] {
    auto made = fake::FakeOracle::New();
    dbaccess::SetBackend(made);
    return made;
  }();
  for (int i = 0; i < n; ++i) {
    fake::Shape shape;
    shape.host = fmt::format("db{}", i);
    shape.rows = kRows;
    f->SetDatabase(fmt::format("127.0.1.{}:1521/ORCL", i + 1), fake::Catalogued(shape));
  }
  return f;
}

// Every definition requested, as the daemon sends them, for the first `n` databases.
std::vector<plugin::Metric> Everything(int n) {
  std::string conns;
  for (int i = 0; i < n; ++i) conns += Conn(i) + "\n";
  plugin::Config cfg;
  cfg.emplace(oracledb::config::kConnStringsKey, zelk::pkg::value::Value(conns));
  cfg.emplace(oracledb::config::kCustomQueriesKey, zelk::pkg::value::Value(""));
  auto types = oracledb::Collector().GetMetricTypes({});
  std::vector<plugin::Metric> requested = types ? *types : std::vector<plugin::Metric>{};
  for (auto& m : requested) m.Config = cfg;
  return requested;
}

size_t CollectOnce(oracledb::Collector& c, const std::vector<plugin::Metric>& requested) {
  auto got = c.CollectMetrics(requested);
  return got ? got->size() : 0;
}

void BM_ProgramCollect(benchmark::State& state) {
  Databases(1);
  oracledb::Collector collector;
  const auto requested = Everything(1);
  const size_t n = CollectOnce(collector, requested);
  if (n == 0) return state.SkipWithError("the first collection failed");
  zelk::bench::support::TimeCalls(
      state, static_cast<int>(n), [&] { return CollectOnce(collector, requested); },
      zelk::bench::support::CpuCounter::kPerCall);
  state.counters["metrics"] = static_cast<double>(n);
}
BENCHMARK(BM_ProgramCollect)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Destinations of the kinds a row of `columns` cells holds, texts for texts.
std::vector<dbaccess::Dest> KindsOf(const std::vector<dbaccess::Cell>& row) {
  std::vector<dbaccess::Dest> d;
  d.reserve(row.size());
  for (const auto& cell : row) {
    if (std::holds_alternative<std::string>(cell)) {
      d.emplace_back(std::string());
    } else {
      d.emplace_back(0.0);
    }
  }
  return d;
}

void BM_FakeFloor(benchmark::State& state) {
  auto f = Databases(1);
  oracledb::Collector collector;
  f->ClearRecord();
  if (CollectOnce(collector, Everything(1)) == 0) return state.SkipWithError("no collection");
  // Each statement of the call with destinations for its rows, found once outside the timing.
  struct statement {
    std::string sql;
    std::vector<dbaccess::Dest> dest;
  };
  std::vector<statement> plan;
  const fake::FakeOracle::Database db = fake::Catalogued({.host = "db0", .rows = kRows});
  for (const std::string& sql : f->Statements("127.0.1.1:1521/ORCL")) {
    const auto& rows = db.answers.at(sql).rows;
    plan.push_back({sql, rows.empty() ? std::vector<dbaccess::Dest>{} : KindsOf(rows[0])});
  }
  auto handle = dbaccess::DB::Open(Conn(0));
  if (!handle) return state.SkipWithError(handle.error().Text().c_str());
  zelk::bench::support::TimeCalls(
      state, static_cast<int>(plan.size()),
      [&] {
        size_t done = 0;
        for (auto& s : plan) {
          auto rows = (*handle)->Query(s.sql);
          if (!rows) break;
          while (rows->Next()) (void)rows->Scan(s.dest);
          rows->Close();
          ++done;
        }
        return done;
      },
      zelk::bench::support::CpuCounter::kPerCall);
  state.counters["statements"] = static_cast<double>(plan.size());
  (*handle)->Close();
}
BENCHMARK(BM_FakeFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The resident set of this process, in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long kib = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> kib;
      break;
    }
    status.ignore(1 << 12, '\n');
  }
  return kib;
}

void BM_TenStrings(benchmark::State& state) {
  auto f = Databases(10);
  long first = 0;
  long tenth = 0;
  size_t metrics = 0;
  for (auto _ : state) {
    const long before = ResidentKiB();
    oracledb::Collector collector;
    const auto requested = Everything(10);
    metrics = CollectOnce(collector, requested);
    first = ResidentKiB() - before;
    for (int i = 1; i < 10; ++i) {
      // The fake's record of the statements is the fake's memory, not the task's.
      f->ClearRecord();
      CollectOnce(collector, requested);
    }
    tenth = ResidentKiB() - before;
  }
  state.counters["rss_added_kib"] = static_cast<double>(first);
  state.counters["rss_after_10_kib"] = static_cast<double>(tenth);
  state.counters["metrics"] = static_cast<double>(metrics);
}
BENCHMARK(BM_TenStrings)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
