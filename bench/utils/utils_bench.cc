// Hot text readers and writers: duration texts (configuration, JSON answers, log fields) and the
// tolerant version reader (every plugin key and lookup).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/duration/duration.h"
#include "pkg/semverutil/semverutil.h"

namespace {

using zelk::pkg::duration::Format;
using zelk::pkg::duration::Parse;
using zelk::pkg::semverutil::FromString;

// Times the duration parser, the duration formatter and the version reader over small fixed
// inputs. The two duration benchmarks walk through their lists, so each gives one figure averaged
// over differing inputs, while the version benchmark runs once per text and carries that text as
// its label.
const std::vector<std::string> kDurationTexts = {"0",     "300ms",      "1.5s",
                                                 "1m30s", "2h45m10.5s", "1.5µs"};
const std::vector<int64_t> kDurations = {
    0, 7, 1'500, 250'000'000, 90'000'000'000, 9'910'500'000'000};
const std::vector<std::string> kVersions = {"1", "v1.2", " 01.002.3 ", "1.2.3-rc.1+b7",
                                            "0.0.0-take-any-newer-version"};

void BM_DurationParse(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps around: with six texts, i = 7 reads "300ms" again.
    auto d = Parse(kDurationTexts[i++ % kDurationTexts.size()]);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurationParse);

void BM_DurationFormat(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    std::string s = Format(kDurations[i++ % kDurations.size()]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurationFormat);

void BM_FromString(benchmark::State& state) {
  const std::string& text = kVersions[static_cast<size_t>(state.range(0))];
  state.SetLabel(text);
  for (auto _ : state) {
    auto v = FromString(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
// Both ends are included and index kVersions, so the 4 must stay its last index: a sixth text
// would not be run, and with fewer than five the index would pass the end.
BENCHMARK(BM_FromString)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
