// One collection of the processes collector on the real host this program runs on, as the daemon
// calls it: the plugin started in process through the daemon's wrappers and plugin library v2's
// runner, a task loaded over the in-process channel ("noop" aggregation, every process its own
// group), then per iteration one Collect request and the read of its stream.
//   BM_Collect/workers:W/warm:0  the process cache emptied before each collection: every
//     process is read whole (name, user, command line cleaned, parent, creation time, usage).
//   BM_Collect/workers:W/warm:1  the cache filled by the collection before: a process known
//     already has only its usage read.
// Each reports wall time per collection (real time), its p50 and p99 (`p50_us`, `p99_us`), the
// process's CPU time per collection over all threads (`cpu_us`; the readers run on threads of
// their own, which the benchmark's own CPU column misses), the processes a collection gave, and
// the reads of the host per process a collection made (`stat`, `status`, `comm`, `cmdline`,
// `meminfo`, `user`: <proc>/<pid>/stat and so on; `user` is a lookup of a user name).
//   BM_CacheBytes  the bytes a process cache of its own holds after one reading of the host
//     (`bytes_per_process`: the allocator's allocated bytes after less before, over the processes
//     read), and the distinct texts it keeps for them (`texts`). Exact with jemalloc's thread
//     caches off (MALLOC_CONF=tcache:false, as run.sh runs it): an allocation served from a
//     thread's cache does not move the allocated bytes.
//   BM_Sanitize/secrets:S  the cleaning of one command line with the built-in expression, over the
//     host's own command lines (S=0) or over lines that each hold secrets (S=1).
//
// bench/processes/run.sh runs these beside the daemon's firings, ps and another exporter.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/support.h"
#include "bench/support/timing.h"
#include "grpchan/status.h"
#include "pkg/hoststat/hoststat.h"
#include "pkg/hoststat/linux.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-processes/processes.h"
#include "plugins/zelk-plugin-collector-processes/ps/ps.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace {

using namespace std::chrono_literals;
namespace hs = zelk::pkg::hoststat;
namespace processes = zelk::plugins::processes;
namespace ps = processes::ps;
namespace rpc = zelk::plugin_lib::v2::pluginrpc;
using zelk::Result;
using zelk::bench::support::ProcessCpuSeconds;

// The host's reader, counting the reads a collection makes of each kind.
class CountingReader final : public hs::Reader {
 public:
  struct Counts {
    std::atomic<uint64_t> stat{0}, status{0}, comm{0}, cmdline{0}, meminfo{0}, user{0};
  };

  explicit CountingReader(std::shared_ptr<const hs::Reader> inner) : inner_(std::move(inner)) {}

  Counts& counts() const { return counts_; }

  Result<std::vector<hs::CPUTimesStat>> CPUTimes(bool per_cpu, hs::Deadline d) const override {
    return inner_->CPUTimes(per_cpu, d);
  }
  Result<hs::LoadAvgStat> LoadAverage(hs::Deadline d) const override {
    return inner_->LoadAverage(d);
  }
  Result<hs::ProcessCountsStat> ProcessCounts(hs::Deadline d) const override {
    return inner_->ProcessCounts(d);
  }
  Result<int64_t> PhysicalCores(hs::Deadline d) const override { return inner_->PhysicalCores(d); }
  Result<hs::VirtualMemoryStat> VirtualMemory(hs::Deadline d) const override {
    counts_.meminfo.fetch_add(1, std::memory_order_relaxed);
    return inner_->VirtualMemory(d);
  }
  Result<hs::SwapMemoryStat> SwapMemory(hs::Deadline d) const override {
    return inner_->SwapMemory(d);
  }
  Result<std::vector<hs::NetIOCountersStat>> NetIOCounters(bool per_interface,
                                                           hs::Deadline d) const override {
    return inner_->NetIOCounters(per_interface, d);
  }
  Result<hs::Interface> InterfaceByName(std::string_view name) const override {
    return inner_->InterfaceByName(name);
  }
  Result<std::vector<hs::PartitionStat>> Partitions(bool all, hs::Deadline d) const override {
    return inner_->Partitions(all, d);
  }
  Result<hs::UsageStat> Usage(std::string_view path, hs::Deadline d) const override {
    return inner_->Usage(path, d);
  }
  Result<std::map<std::string, hs::IOCountersStat>> IOCounters(hs::Deadline d) const override {
    return inner_->IOCounters(d);
  }
  Result<std::vector<hs::DiskLink>> DiskLinks(std::string_view kind) const override {
    return inner_->DiskLinks(kind);
  }
  Result<hs::HostInfoStat> HostInfo(hs::Deadline d) const override { return inner_->HostInfo(d); }
  Result<std::vector<hs::CPUInfoStat>> CPUInfo(hs::Deadline d) const override {
    return inner_->CPUInfo(d);
  }
  Result<std::vector<int32_t>> Pids(hs::Deadline d) const override { return inner_->Pids(d); }
  Result<hs::ProcessStat> ProcStat(int32_t pid, hs::Deadline d) const override {
    counts_.stat.fetch_add(1, std::memory_order_relaxed);
    return inner_->ProcStat(pid, d);
  }
  Result<hs::ProcessStatus> ProcStatus(int32_t pid, hs::Deadline d) const override {
    counts_.status.fetch_add(1, std::memory_order_relaxed);
    return inner_->ProcStatus(pid, d);
  }
  Result<std::string> ProcComm(int32_t pid, hs::Deadline d) const override {
    counts_.comm.fetch_add(1, std::memory_order_relaxed);
    return inner_->ProcComm(pid, d);
  }
  Result<std::vector<std::string>> ProcCmdline(int32_t pid, hs::Deadline d) const override {
    counts_.cmdline.fetch_add(1, std::memory_order_relaxed);
    return inner_->ProcCmdline(pid, d);
  }
  Result<std::string> UserName(uint32_t uid, hs::Deadline d) const override {
    counts_.user.fetch_add(1, std::memory_order_relaxed);
    return inner_->UserName(uid, d);
  }

 private:
  std::shared_ptr<const hs::Reader> inner_;
  mutable Counts counts_;
};

// A context that ends after `timeout`; the cancel function is kept for the program's life, as the
// context may still be referred to by a request ending on another thread.
zelk::pkg::sync::Context Deadline(std::chrono::nanoseconds timeout = 60s) {
  static auto* keep = new std::vector<zelk::pkg::sync::CancelFunc>();
  auto [ctx, cancel] = zelk::pkg::sync::WithTimeout(zelk::pkg::sync::Context(), timeout);
  keep->push_back(std::move(cancel));
  return ctx;
}

void BM_Collect(benchmark::State& state) {
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  const int workers = static_cast<int>(state.range(0));
  const bool warm = state.range(1) != 0;
  const bool kept = state.range(2) != 0;
  const auto roots = hs::Roots::FromEnvironment();
  auto reader = std::make_shared<CountingReader>(hs::NewLinuxReader(roots));
  // As the daemon's cache, or opening each stat file for each reading.
  auto cache = ps::ProcCache::New(
      reader, kept ? ps::KeptStatFiles{.proc = roots.proc, .limit = ps::DefaultKeptStatFiles()}
                   : ps::KeptStatFiles{});
  auto run = zelk::testing::v2inprocess::Run::Start(
      std::make_shared<processes::Collector>(cache), processes::kPluginName,
      processes::kPluginVersion, {.log_level = zelk::pkg::log::Level::kWarning});
  if (!run) {
    state.SkipWithError(("start failed: " + run.error().Text()).c_str());
    return;
  }
  auto client = rpc::NewCollectorChannelClient((*run)->Channel());
  rpc::LoadCollectorRequest load;
  load.set_task_id("bench");
  load.set_json_config(R"({"aggregation": "noop", "workers_count": )" + std::to_string(workers) +
                       "}");
  load.add_metric_selectors("/processes/*/cpu");
  load.add_metric_selectors("/processes/*/memory");
  load.add_metric_selectors("/processes/*/count");
  load.add_metric_selectors("/processes/*/uptime");
  if (auto r = client->Load(Deadline(), load, {}); !r) {
    state.SkipWithError(("load failed: " + r.error().Text()).c_str());
    return;
  }
  rpc::CollectRequest req;
  req.set_task_id("bench");
  auto collect = [&]() -> size_t {
    auto stream = client->Collect(Deadline(), req, {});
    if (!stream) return 0;
    size_t got = 0;
    for (;;) {
      auto msg = (*stream)->Recv();
      if (!msg) return msg.error().Is(zelk::grpchan::Eof()) ? got : 0;
      got += static_cast<size_t>(msg->metric_set_size());
    }
  };
  // Fills the cache, and gives the first CPU readings their starting point.
  if (collect() == 0) {
    state.SkipWithError("a collection gave no metrics");
    return;
  }
  auto& c = reader->counts();
  const uint64_t stat0 = c.stat.load();
  const uint64_t status0 = c.status.load();
  const uint64_t comm0 = c.comm.load();
  const uint64_t cmdline0 = c.cmdline.load();
  const uint64_t meminfo0 = c.meminfo.load();
  const uint64_t user0 = c.user.load();
  std::vector<double> us;
  us.reserve(4096);
  size_t metrics = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    // The collection before left everything it read in the cache; one rotation more drops it.
    if (!warm) cache->Clean();
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    const size_t got = collect();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    cpu_s += ProcessCpuSeconds() - cpu0;
    if (got == 0) {
      state.SkipWithError("a collection gave no metrics");
      return;
    }
    metrics += got;
  }
  if (!us.empty()) {
    const auto n = static_cast<double>(us.size());
    // Four metrics per process.
    const double procs = static_cast<double>(metrics) / 4;
    state.SetItemsProcessed(static_cast<int64_t>(metrics));
    state.counters["processes"] = procs / n;
    state.counters["cpu_us"] = cpu_s * 1e6 / n;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    auto per = [&](const std::atomic<uint64_t>& now, uint64_t before) {
      return static_cast<double>(now.load() - before) / procs;
    };
    state.counters["stat"] = per(c.stat, stat0);
    state.counters["status"] = per(c.status, status0);
    state.counters["comm"] = per(c.comm, comm0);
    state.counters["cmdline"] = per(c.cmdline, cmdline0);
    state.counters["meminfo"] = per(c.meminfo, meminfo0);
    state.counters["user"] = per(c.user, user0);
    state.counters["kept"] = static_cast<double>(cache->KeptFiles()) / procs * n;
  }
  auto controller = rpc::NewControllerChannelClient((*run)->Channel());
  (void)controller->Kill(Deadline(), {}, {});
  (void)(*run)->Wait(10s);
}

// The allocator's allocated bytes now (jemalloc's statistics, which benchmarks link); 0 without.
size_t AllocatedBytes() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl == nullptr) return 0;
  uint64_t epoch = 1;
  size_t epoch_size = sizeof(epoch);
  mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size);
  size_t value = 0;
  size_t size = sizeof(value);
  return mallctl("stats.allocated", &value, &size, nullptr, 0) == 0 ? value : 0;
}

void BM_CacheBytes(benchmark::State& state) {
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  auto reader = hs::NewLinuxReader(hs::Roots::FromEnvironment());
  (void)reader->ProcStat(1, hs::kNoDeadline);  // the reader's boot time, read once
  double per_process = 0;
  size_t procs = 0;
  size_t texts = 0;
  // Every cache stays until the end: a reader that has not let go of the cache before yet would
  // otherwise free it inside the next measure.
  std::vector<std::shared_ptr<ps::ProcCache>> caches;
  for (auto _ : state) {
    const size_t before = AllocatedBytes();
    auto cache = caches.emplace_back(ps::ProcCache::New(reader));
    procs = ps::FetchProcesses(cache, Deadline(), ps::DefaultCommandRegex(), 10).processes.size();
    const size_t after = AllocatedBytes();
    texts = cache->TextsSize();
    if (before == 0 || procs == 0) {
      state.SkipWithError("no allocator statistics or no processes");
      return;
    }
    per_process = static_cast<double>(after - std::min(after, before)) / static_cast<double>(procs);
  }
  state.counters["processes"] = static_cast<double>(procs);
  state.counters["bytes_per_process"] = per_process;
  state.counters["texts"] = static_cast<double>(texts);
}

// Command lines as the collector joins them: the host's own, or lines that each hold secrets.
std::vector<std::string> CommandLines(bool secrets) {
  std::vector<std::string> out;
  if (secrets) {
    const char* kLines[] = {
        "/usr/bin/app --password=hunter2 --listen 127.0.0.1:8080",
        "mysql -u root -pass s3cr3t --host db.internal --database orders",
        "/opt/svc/bin/worker --token 'abc.def.ghi' --api-key=\"XYZ-123\" --verbose",
        "curl -H Authorization: secret:f00ba7 https://example.invalid/api/v1/items",
        "java -Dpasswd=changeit -Dcredentials=/etc/creds.json -jar /opt/app/server.jar",
    };
    for (int i = 0; i < 40; ++i) {
      for (const char* l : kLines) out.emplace_back(l);
    }
    return out;
  }
  auto reader = hs::NewLinuxReader(hs::Roots::FromEnvironment());
  auto pids = reader->Pids(hs::kNoDeadline);
  if (!pids) return out;
  for (int32_t pid : *pids) {
    auto args = reader->ProcCmdline(pid, hs::kNoDeadline);
    if (!args || args->empty()) continue;
    std::string line;
    for (const auto& a : *args) {
      if (a.empty()) continue;
      if (!line.empty()) line.push_back(' ');
      line += a;
    }
    out.push_back(std::move(line));
  }
  return out;
}

void BM_Sanitize(benchmark::State& state) {
  const std::vector<std::string> lines = CommandLines(state.range(0) != 0);
  if (lines.empty()) {
    state.SkipWithError("no command lines");
    return;
  }
  const auto regex = ps::DefaultCommandRegex();
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  size_t changed = 0;
  for (auto _ : state) {
    changed = 0;
    for (const auto& l : lines) {
      std::string out = ps::SanitizeCommand(*regex, l);
      changed += out != l;
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["changed"] = static_cast<double>(changed);
  state.counters["ns_per_line"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Cold as the daemon reads; warm with 1 to 16 readers, with and without the kept stat files.
void CollectArgs(benchmark::internal::Benchmark* b) {
  for (int workers : {1, 10, 16}) b->Args({workers, 0, 1});
  for (int workers : {1, 2, 4, 10, 16}) {
    for (int kept : {0, 1}) b->Args({workers, 1, kept});
  }
}

BENCHMARK(BM_Collect)
    ->ArgNames({"workers", "warm", "kept"})
    ->Apply(CollectArgs)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheBytes)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sanitize)->ArgNames({"secrets"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
