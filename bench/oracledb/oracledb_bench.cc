// tol's Oracle sub-collector on the fake database, beside the fake answering the same statements
// called directly (the floor): the whole catalogue with every gate open and 100 rows for the
// process, tablespace, owner and ASM disk queries, through tol's multi-collector under plugin
// library v2's collector context manager; and the memory a task of ten connection strings adds.
//
//   BM_TolCollect    one collection: the process's CPU per collection (cpu_us), metrics
//   BM_ClientOnly    the same collection of the sub-collector's client on a collect context that
//                    takes every metric and does nothing with it: what the sub-collector itself
//                    costs, without plugin library v2's handling of each metric
//   BM_FakeFloor     every statement of that collection asked of the fake through the database
//                    access layer and its rows stepped through, on one handle
//   BM_TenStrings    resident memory added by loading a task of ten strings, after its first
//                    collection and after its tenth
#include <benchmark/benchmark.h>

#include <any>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "bench/support/support.h"
#include "bench/support/timing.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/client/client.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/config/config.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/oracledb/oracledb.h"
#include "plugins/zelk-plugin-collector-oracledb/v5/queries/sql.h"
#include "plugins/zelk-plugin-collector-tol/collector.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "testing/oracledb/fake.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

namespace {

namespace internal = zelk::plugin_lib::v2::internal;
namespace proxy = internal::plugins::collector::proxy;
namespace dbaccess = zelk::plugins::oracledb::dbaccess;
namespace sql = zelk::plugins::oracledb::v5::queries::sql;
using zelk::testing::oracledb::Catalogued;
using zelk::testing::oracledb::FakeOracle;

constexpr size_t kRows = 100;

std::string Address(int i) { return fmt::format("127.0.0.{}:1521/ORCL", i + 1); }
std::string Conn(int i) { return fmt::format("oracle://zelk:secret@127.0.0.{}:1521/ORCL", i + 1); }

std::shared_ptr<FakeOracle> Fake(int databases) {
  static std::shared_ptr<FakeOracle> fake = [] {
    auto f = FakeOracle::New();
    dbaccess::SetBackend(f);
    return f;
  }();
  for (int i = 0; i < databases; ++i) {
    fake->SetDatabase(Address(i), Catalogued({.host = fmt::format("dbhost{}", i), .rows = kRows}));
  }
  return fake;
}

std::shared_ptr<proxy::ContextManager> Manager() {
  static const bool registered = [] {
    zelk::plugins::tol::registerCollector("oracledb",
                                          zelk::plugins::oracledb::v5::oracledb::NewCreator());
    return true;
  }();
  (void)registered;
  return proxy::NewContextManager(
      zelk::pkg::sync::Context(),
      internal::NewCollector("tol", "0.0.0",
                             std::make_shared<zelk::plugins::tol::collector>(false)),
      nullptr);
}

// The sub-collector's configuration with `strings` connection strings, and a tol task of it.
std::string Config(int strings) {
  std::string list;
  for (int i = 0; i < strings; ++i) list += fmt::format("{}\"{}\"", i ? ", " : "", Conn(i));
  return fmt::format(R"({{"connection_strings": [{}]}})", list);
}
std::string Task(int strings) { return fmt::format(R"({{"oracledb": {}}})", Config(strings)); }

// One collection's metrics; -1 when it failed.
long Collect(proxy::ContextManager& m) {
  auto queue = m.RequestCollect("t");
  long n = 0;
  while (auto chunk = queue.Recv()) {
    if (chunk->Err) return -1;
    n += static_cast<long>(chunk->Metrics.size());
  }
  return n;
}

void BM_TolCollect(benchmark::State& state) {
  Fake(1);
  auto m = Manager();
  if (!m->LoadTask("t", Task(1), {})) return state.SkipWithError("load failed");
  const long n = Collect(*m);
  if (n <= 0) return state.SkipWithError("the first collection failed");
  zelk::bench::support::TimeCalls(
      state, static_cast<int>(n), [&] { return static_cast<size_t>(Collect(*m)); },
      zelk::bench::support::CpuCounter::kPerCall);
  state.counters["metrics"] = static_cast<double>(n);
  (void)m->UnloadTask("t");
}
BENCHMARK(BM_TolCollect)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A collect context that counts the metrics it is given and keeps what is stored.
class NullContext final : public zelk::plugin_lib::v2::plugin::CollectContext {
 public:
  zelk::Result<void> AddMetric(std::string_view, zelk::plugin_lib::v2::plugin::MetricValue,
                               zelk::plugin_lib::v2::plugin::Modifiers) override {
    std::lock_guard lock(mu_);
    ++metrics;
    return {};
  }
  zelk::Result<std::shared_ptr<zelk::plugin_lib::v2::plugin::Dismisser>> AlwaysApply(
      std::string_view, zelk::plugin_lib::v2::plugin::Modifiers) override {
    return zelk::Fail("not here");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }
  std::optional<std::string> ConfigValue(std::string_view) const override { return {}; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string key, std::any value) override {
    std::lock_guard lock(mu_);
    store_[std::move(key)] = std::move(value);
  }
  std::optional<std::any> Load(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = store_.find(key);
    if (it == store_.end()) return std::nullopt;
    return it->second;
  }
  using Context::LoadTo;
  zelk::Result<void> LoadTo(std::string_view,
                            const zelk::plugin_lib::v2::plugin::Destination&) const override {
    return zelk::Fail("not here");
  }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return false; }
  zelk::pkg::sync::Signal Done() const override { return {}; }
  zelk::pkg::log::Entry Logger() const override { return {}; }
  zelk::pkg::sync::Context RawContext() const override { return {}; }

  long metrics = 0;

 private:
  mutable std::mutex mu_;
  std::string raw_;
  std::map<std::string, std::any, std::less<>> store_;
};

void BM_ClientOnly(benchmark::State& state) {
  Fake(1);
  auto cfg = zelk::plugins::oracledb::v5::config::Parse(Config(1));
  if (!cfg) return state.SkipWithError(cfg.error().Text().c_str());
  zelk::plugins::oracledb::v5::client::OracleDbClient client(*cfg);
  NullContext ctx;
  if (!client.Collect(ctx)) return state.SkipWithError("the first collection failed");
  const long n = ctx.metrics;
  zelk::bench::support::TimeCalls(
      state, static_cast<int>(n),
      [&] {
        ctx.metrics = 0;
        return client.Collect(ctx) ? static_cast<size_t>(ctx.metrics) : 0;
      },
      zelk::bench::support::CpuCounter::kPerCall);
  state.counters["metrics"] = static_cast<double>(n);
  client.CloseHandles(ctx);
}
BENCHMARK(BM_ClientOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The statements one collection of BM_TolCollect asks, on a database of every gate open.
std::vector<std::string> Statements() {
  auto fake = Fake(1);
  auto m = Manager();
  fake->ClearRecord();
  if (!m->LoadTask("t", Task(1), {}) || Collect(*m) <= 0) return {};
  (void)m->UnloadTask("t");
  return fake->Statements(Address(0));
}

void BM_FakeFloor(benchmark::State& state) {
  const auto statements = Statements();
  if (statements.empty()) return state.SkipWithError("no statements");
  auto db = dbaccess::DB::Open(Conn(0));
  if (!db) return state.SkipWithError(db.error().Text().c_str());
  zelk::bench::support::TimeCalls(
      state, static_cast<int>(statements.size()),
      [&] {
        size_t asked = 0;
        if (!(*db)->Ping()) return asked;
        for (const auto& s : statements) {
          auto rows = (*db)->Query(s);
          if (!rows) return asked;
          while (rows->Next()) {
          }
          ++asked;
        }
        return asked;
      },
      zelk::bench::support::CpuCounter::kPerCall);
  state.counters["statements"] = static_cast<double>(statements.size());
}
BENCHMARK(BM_FakeFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

long RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_TenStrings(benchmark::State& state) {
  auto fake = Fake(10);
  auto m = Manager();
  long added = 0;
  long steady = 0;
  long metrics = 0;
  for (auto _ : state) {
    fake->ClearRecord();
    const long before = RssKiB();
    if (!m->LoadTask("t", Task(10), {})) return state.SkipWithError("load failed");
    metrics = Collect(*m);
    added = RssKiB() - before;
    // The fake's record of the statements is the fake's memory, not the task's.
    for (int i = 0; i < 9; ++i) {
      fake->ClearRecord();
      Collect(*m);
    }
    steady = RssKiB() - before;
    state.PauseTiming();
    (void)m->UnloadTask("t");
    state.ResumeTiming();
  }
  state.counters["rss_added_kib"] = static_cast<double>(added);
  state.counters["rss_after_10_kib"] = static_cast<double>(steady);
  state.counters["metrics"] = static_cast<double>(metrics);
}
BENCHMARK(BM_TenStrings)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
