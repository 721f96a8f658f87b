// The Docker sub-collector's hot paths beside their floors, each pair measured in the same
// benchmark, alternating, with the ratio printed:
//
// - BM_Sample: one streamed statistics document read into a sample and folded into the three
//   running aggregates ("avg", "min", "max") with their CPU percents, beside nlohmann::json::parse
//   of the same text (goal at most 1.5x).
// - BM_Cache/threads:T: the cache's reads and writes (inspection, statistics samples, tags) from
//   T threads, beside a bare std::mutex-guarded std::map doing the same copies (goal at most 2x).
// - BM_Inspect: DockerClient::Inspect of a running container of the program's own dockerd, beside
//   one raw libcurl GET of the same URL on a kept connection (goal at most 1.3x). Skipped where
//   dockerd cannot run (not root, not installed).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include <fmt/format.h>

#include "bench/support/support.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/client/client.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/client/sample.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/avgstats/avgstats.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/cache/cache.h"
#include "testing/docker/engine.h"

namespace {

namespace docker = zelk::plugins::docker;
namespace collector = docker::collector;
namespace statistics = collector::statistics;
using Clock = std::chrono::steady_clock;

// A document as dockerd 20.10 streams it for a container on cgroup v1: 16 CPUs, two block
// devices, the full memory statistics table, one interface.
std::string SampleText() {
  std::string per;
  for (int i = 0; i < 16; ++i) per += fmt::format("{}{}", i ? "," : "", 1000000 + i * 7919);
  std::string blk;
  for (const char* op : {"Read", "Write", "Sync", "Async", "Discard", "Total"}) {
    for (int minor : {0, 16}) {
      blk += fmt::format("{}{{\"major\":8,\"minor\":{},\"op\":\"{}\",\"value\":{}}}",
                         blk.empty() ? "" : ",", minor, op, 4096 * (minor + 3));
    }
  }
  std::string mem;
  int k = 0;
  for (std::string_view name : statistics::cgroupfs::kMemoryStatNames) {
    mem += fmt::format("{}\"{}\":{}", mem.empty() ? "" : ",", name, 123456 + 1000 * k++);
  }
  return fmt::format(
      R"({{"read":"2026-12-29T08:12:38.156325574Z","preread":"2026-12-29T08:12:37.152825822Z",)"
      R"("pids_stats":{{"current":3,"limit":7}},"blkio_stats":{{"io_service_bytes_recursive":[{0}],)"
      R"("io_serviced_recursive":[{0}],"io_queue_recursive":[],"io_service_time_recursive":[],)"
      R"("io_wait_time_recursive":[],"io_merged_recursive":[],"io_time_recursive":[],)"
      R"("sectors_recursive":[]}},"num_procs":0,"storage_stats":{{}},)"
      R"("cpu_stats":{{"cpu_usage":{{"total_usage":52736142,"percpu_usage":[{1}],)"
      R"("usage_in_kernelmode":10000000,"usage_in_usermode":30000000}},)"
      R"("system_cpu_usage":1830213740000000,"online_cpus":16,)"
      R"("throttling_data":{{"periods":0,"throttled_periods":0,"throttled_time":0}}}},)"
      R"("precpu_stats":{{"cpu_usage":{{"total_usage":52700000,"percpu_usage":[{1}],)"
      R"("usage_in_kernelmode":10000000,"usage_in_usermode":30000000}},)"
      R"("system_cpu_usage":1830213580000000,"online_cpus":16,)"
      R"("throttling_data":{{"periods":0,"throttled_periods":0,"throttled_time":0}}}},)"
      R"("memory_stats":{{"usage":1474560,"max_usage":4734976,"stats":{{{2}}},"limit":67108864}},)"
      R"("name":"/zelk-bench","id":"a2f13093c9837d320a3e5dc86c39aa676d79c81763ab668beea16b51a01fa506",)"
      R"("networks":{{"eth0":{{"rx_bytes":1234,"rx_packets":12,"rx_errors":0,"rx_dropped":0,)"
      R"("tx_bytes":5678,"tx_packets":34,"tx_errors":0,"tx_dropped":0}}}}}})",
      blk, per, mem);
}

double Micros(Clock::duration d, double n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

void Report(benchmark::State& state, const char* ours, Clock::duration a, const char* floor,
            Clock::duration b, benchmark::Counter::Flags flags = benchmark::Counter::kDefaults) {
  const double n = static_cast<double>(state.iterations());
  const double x = Micros(a, n), y = Micros(b, n);
  state.counters[ours] = benchmark::Counter(x, flags);
  state.counters[floor] = benchmark::Counter(y, flags);
  state.counters["ratio"] = benchmark::Counter(y > 0 ? x / y : 0, flags);
}

void BM_Sample(benchmark::State& state) {
  const std::string text = SampleText();
  const statistics::types::CalculationMode modes[] = {"avg", "min", "max"};
  statistics::StatsJSON aggregate[3];
  double percent[3] = {0, 0, 0};
  uint64_t step = 0;
  Clock::duration ours{}, floor{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto sample = docker::client::DecodeSample(text);
    if (!sample) {
      state.SkipWithError(sample.error().Text().c_str());
      return;
    }
    step = step % 30 + 1;  // a window of 30 samples, as a collection every 30 s would make
    for (int m = 0; m < 3; ++m) {
      auto folded = collector::avgstats::CalcStreamAPIStats(*sample, step, modes[m], aggregate[m]);
      percent[m] = collector::avgstats::CalcCPUPercentStream(*sample, step, modes[m], percent[m]);
      aggregate[m] = std::move(*folded);
    }
    const auto t1 = Clock::now();
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
    const auto t2 = Clock::now();
    ours += t1 - t0;
    floor += t2 - t1;
  }
  benchmark::DoNotOptimize(percent);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Report(state, "decode_fold_us", ours, "nlohmann_parse_us", floor);
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

// The floor of the cache: its records under one lock, each part copied in and out under it.
class BareMap {
 public:
  struct Record {
    zelk::pkg::docker::ContainerJSON inspection;
    statistics::types::AllAPIStatsData api;
    collector::cache::TagData tags;
  };
  zelk::pkg::docker::ContainerJSON Inspection(const std::string& id) {
    std::lock_guard lock(mu_);
    return map_[id].inspection;
  }
  statistics::types::AllAPIStatsData AllAPIStats(const std::string& id) {
    std::lock_guard lock(mu_);
    return map_[id].api;
  }
  collector::cache::TagData Tags(const std::string& id) {
    std::lock_guard lock(mu_);
    return map_[id].tags;
  }
  void SetAllAPIStats(const std::string& id, const statistics::types::AllAPIStatsData& d) {
    std::lock_guard lock(mu_);
    map_[id].api = d;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Record> map_;
};

struct CacheFixture {
  std::shared_ptr<collector::cache::ContainerCache> cache;
  BareMap bare;
  std::vector<std::string> ids;

  CacheFixture() {
    cache = collector::cache::New(collector::fs::StdLib::Shared(),
                                  collector::mount::MountLib::Shared());
    auto sample = docker::client::DecodeSample(SampleText());
    auto api = collector::cache::EmptyAPIStats();
    api.ApiStats = *sample;
    for (auto& [mode, s] : *api.StreamStats) s = *sample;
    auto inspection = collector::cache::EmptyInspection();
    inspection.State.Running = true;
    inspection.Config->Labels = {{"com.example.team", "web"}, {"com.example.tier", "front"}};
    inspection.Config->Env = {"PATH=/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8"};
    for (int i = 0; i < 64; ++i) {
      std::string id = fmt::format("{:064x}", i);
      inspection.ID = id;
      auto tags = statistics::MakeTable<std::string, std::string>();
      (*tags)["docker_id"] = id.substr(0, 12);
      (*tags)["status"] = "running";
      cache->SetInspection(id, inspection);
      cache->SetAllAPIStats(id, api);
      cache->SetTags(id, tags);
      bare.SetAllAPIStats(id, api);
      (void)bare.Inspection(id);
      ids.push_back(std::move(id));
    }
  }
};

CacheFixture& Cache() {
  static CacheFixture* f = new CacheFixture();
  return *f;
}

// One pass of what a container's worker and its statistics listener do per sample: read the
// inspection, the samples and the tags, write the samples back.
template <typename C>
void Pass(C& c, const std::string& id) {
  auto inspection = c.Inspection(id);
  auto api = c.AllAPIStats(id);
  auto tags = c.Tags(id);
  ++api.CountStreamStats;
  c.SetAllAPIStats(id, api);
  benchmark::DoNotOptimize(inspection);
  benchmark::DoNotOptimize(tags);
}

void BM_Cache(benchmark::State& state) {
  CacheFixture& f = Cache();
  size_t at = static_cast<size_t>(state.thread_index()) * 4;
  Clock::duration ours{}, floor{};
  for (auto _ : state) {
    const std::string& id = f.ids[at++ % f.ids.size()];
    const auto t0 = Clock::now();
    Pass(*f.cache, id);
    const auto t1 = Clock::now();
    Pass(f.bare, id);
    const auto t2 = Clock::now();
    ours += t1 - t0;
    floor += t2 - t1;
  }
  Report(state, "cache_us", ours, "locked_map_us", floor, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Cache)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_Inspect(benchmark::State& state) {
  auto* engine = zelk::testing::docker::Engine::Shared();
  if (!engine->usable()) {
    state.SkipWithError(engine->why().c_str());
    return;
  }
  static const zelk::Result<std::string> id = engine->Run("zelk-bench-inspect");
  if (!id) {
    state.SkipWithError(id.error().Text().c_str());
    return;
  }
  auto ctx = zelk::pkg::sync::Context::Background();
  auto dc = docker::client::create(ctx, "unix://" + engine->socket());
  if (!dc) {
    state.SkipWithError(dc.error().Text().c_str());
    return;
  }
  CURL* h = curl_easy_init();
  std::string body;
  const std::string url = "http://docker/v1.41/containers/" + *id + "/json";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, engine->socket().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Clock::duration ours{}, floor{};
  bool first = true;  // which side goes first alternates, so neither pays for the other
  for (auto _ : state) {
    auto inspect = [&] {
      const auto t0 = Clock::now();
      auto inspected = (*dc)->Inspect(ctx, *id);
      ours += Clock::now() - t0;
      return inspected.has_value();
    };
    auto get = [&] {
      body.clear();
      const auto t0 = Clock::now();
      const CURLcode rc = curl_easy_perform(h);
      floor += Clock::now() - t0;
      return rc == CURLE_OK;
    };
    const bool ok = first ? inspect() && get() : get() && inspect();
    first = !first;
    if (!ok) {
      state.SkipWithError("an inspection failed");
      break;
    }
  }
  curl_easy_cleanup(h);
  Report(state, "inspect_us", ours, "raw_get_us", floor);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Inspect)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
