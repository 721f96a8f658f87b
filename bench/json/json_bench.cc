// The system's JSON writer and reader against nlohmann's dump() and parse() on a document of
// 1,000 metrics (namespace, tags, float value, timestamp, unit).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace {

using zelk::pkg::json::Writer;

// One record of the document. The fixed member types let BM_WriterRecords write straight from it,
// with no JSON tree in between.
struct Metric {
  std::string ns;
  std::map<std::string, std::string> tags;
  double value;
  std::string timestamp;
  std::string unit;
};

std::vector<Metric> MakeMetrics() {
  std::vector<Metric> out;
  for (int i = 0; i < 1000; i++) {
    Metric m;
    // The same i % 16 goes into the path and the cpu_id tag, so the two agree: i = 20 gives cpu 4
    // in both, on host-6.
    m.ns = "/zelk/procfs/cpu/" + std::to_string(i % 16) + "/utilization_percentage";
    m.tags = {{"plugin_running_on", "host-" + std::to_string(i % 7)},
              {"cpu_id", std::to_string(i % 16)},
              {"task-id", "2b0c8ea4-3e1d-4f6a-9a43-" + std::to_string(100000000000 + i)}};
    m.value = 12.5 + i * 0.731;
    // The offset keeps the fraction at nine digits for every i: the last one, i = 999, gives
    // 100996003.
    m.timestamp = "2024-05-06T07:08:09." + std::to_string(100000000 + i * 997) + "Z";
    m.unit = "percent";
    out.push_back(std::move(m));
  }
  return out;
}

const std::vector<Metric>& Metrics() {
  // Built on the first call and never deleted, so the reference stays valid until the process ends
  // and no destructor runs at exit.
  static const auto* m = new std::vector<Metric>(MakeMetrics());
  return *m;
}

nlohmann::json MakeTree() {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& m : Metrics()) {
    // nlohmann turns a braced list of pairs that each start with a string into an object, so each
    // metric becomes one object and its tags a nested one.
    doc.push_back({{"namespace", m.ns},
                   {"tags", m.tags},
                   {"data", m.value},
                   {"timestamp", m.timestamp},
                   {"unit", m.unit}});
  }
  return doc;
}

const nlohmann::json& Tree() {
  static const auto* t = new nlohmann::json(MakeTree());
  return *t;
}

// The first call pulls the whole chain: Metrics() feeds Tree(), whose compact dump is kept here.
// It is both the input of the parse benchmarks and the byte count behind every rate.
const std::string& Text() {
  static const auto* t = new std::string(Tree().dump());
  return *t;
}

void BM_WriterRecords(benchmark::State& state) {
  for (auto _ : state) {
    Writer w;
    w.BeginArray();
    for (const auto& m : Metrics()) {
      w.BeginObject()
          .Field("namespace", m.ns)
          .Field("tags", m.tags)
          .Field("data", m.value)
          .Field("timestamp", m.timestamp)
          .Field("unit", m.unit)
          .EndObject();
    }
    w.EndArray();
    // Finish is called on an rvalue and uses the writer up, which is why each pass starts with a
    // new one.
    auto text = std::move(w).Finish();
    benchmark::DoNotOptimize(text);
  }
  // All six benchmarks count the size of this one text per pass, so their bytes per second compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_WriterRecords);

void BM_WriterTree(benchmark::State& state) {
  // Fetched ahead of the loop so that building the tree is not timed.
  const auto& tree = Tree();
  for (auto _ : state) {
    auto text = zelk::pkg::json::Marshal(tree);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_WriterTree);

void BM_NlohmannDump(benchmark::State& state) {
  const auto& tree = Tree();
  for (auto _ : state) {
    std::string text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_NlohmannDump);

void BM_ParseNative(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    auto v = zelk::pkg::json::Parse(text);
    // The parsed value is destroyed at the end of each pass, so freeing it is part of the measured
    // time.
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_ParseNative);

// Same text as BM_ParseNative, with only the numbers option set. The document holds one number per
// metric, "data", so 1,000 numbers a pass are affected.
void BM_ParseRawNumbers(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    auto v = zelk::pkg::json::Parse(
        text, zelk::pkg::json::ParseOptions{.numbers = zelk::pkg::json::Numbers::kRaw});
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_ParseRawNumbers);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = Text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

BENCHMARK_MAIN();
