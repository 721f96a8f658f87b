// The text of a field-carrying error with three fields, and the JSON reading and writing of a
// configuration node of 20 items of every kind.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/cdata/node.h"
#include "core/serror/serror.h"
#include "pkg/json/json.h"

namespace {

using zelk::core::cdata::ConfigDataNode;
namespace serror = zelk::core::serror;

// The error is built once, before the loop, so the timing covers only Error() turning the message
// and its fields into text, and the freeing of that string.
void BM_ZelkErrorText(benchmark::State& state) {
  auto e = serror::New(zelk::Error("plugin not found"),
                       serror::Fields{{"plugin-name", "cpu"},
                                      {"plugin-version", 2},
                                      {"task-id", "2b0c8ea4-3e1d-4f6a-9a43-1b2c3d4e5f60"}});
  for (auto _ : state) {
    std::string text = e->Error();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ZelkErrorText);

// 20 items: integers, floats, texts, booleans and a few nested values.
std::string TwentyItems() {
  // With 20 items and i % 5 choosing the kind, each kind comes four times. For example, i = 5
  // gives "item_5":1185 (1000 + 5 * 37) and i = 6 gives "item_6":6.25.
  std::string s = "{";
  for (int i = 0; i < 20; i++) {
    if (i > 0) s += ",";
    s += "\"item_" + std::to_string(i) + "\":";
    switch (i % 5) {
      case 0:
        s += std::to_string(1000 + i * 37);
        break;
      case 1:
        s += std::to_string(i) + ".25";
        break;
      case 2:
        s += "\"value-" + std::to_string(i) + "\"";
        break;
      case 3:
        // i is 3, 8, 13 or 18 here, so true and false alternate and come twice each.
        s += (i % 2 ? "true" : "false");
        break;
      case 4:
        s += R"({"hosts":["a","b"],"port":8080,"ratio":0.5})";
        break;
    }
  }
  return s + "}";
}

// One node takes every read, so from the second iteration on it has already been filled from the
// same text.
void BM_ConfigDataNodeRead(benchmark::State& state) {
  const std::string text = TwentyItems();
  auto node = ConfigDataNode::New();
  for (auto _ : state) {
    auto r = node->UnmarshalJSON(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigDataNodeRead);

// Baseline: the JSON reader alone on the same text, as the node reads it.
void BM_ParseObjectRaw(benchmark::State& state) {
  const std::string text = TwentyItems();
  for (auto _ : state) {
    auto r = zelk::pkg::json::ParseObject(
        text, {.numbers = zelk::pkg::json::Numbers::kRaw, .first_value_only = true});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseObjectRaw);

void BM_ConfigDataNodeWrite(benchmark::State& state) {
  const std::string text = TwentyItems();
  auto node = ConfigDataNode::New();
  // A failed read leaves the loop below with no iterations, so the run is reported as an error and
  // not as a time.
  if (!node->UnmarshalJSON(text)) state.SkipWithError("could not read the node");
  for (auto _ : state) {
    auto out = node->MarshalJSON();
    benchmark::DoNotOptimize(out);
  }
  // The rate counts the bytes of the text read in, not of `out`, which gives it the same base as
  // the two reading benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigDataNodeWrite);

}  // namespace

BENCHMARK_MAIN();
