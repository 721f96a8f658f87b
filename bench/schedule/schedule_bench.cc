// Cron fire times: what a cron schedule's Wait costs. Each Wait asks Next once for the time it
// sleeps to and once per missed firing, so a Wait after a long pause of an every-second entry
// asks it once per second of the pause.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "pkg/cron/cron.h"

namespace {

using zelk::pkg::cron::Location;
using zelk::pkg::cron::Parse;
using zelk::pkg::cron::TimePoint;

// 2024-03-30T12:00:00Z, the day before the clocks go forward in Berlin.
const TimePoint kFrom{std::chrono::seconds(1711800000)};

Location Berlin() { return Location::Load("Europe/Berlin").value(); }

void Next(benchmark::State& state, const char* entry, bool berlin) {
  auto s = Parse(entry, berlin ? Berlin() : Location::UTC()).value();
  TimePoint t = kFrom;
  for (auto _ : state) {
    auto next = s.Next(t);
    benchmark::DoNotOptimize(next);
    // Walk on, so every call starts from a new time (and cross the changes of the clock).
    t = next.value_or(kFrom);
    if (t > kFrom + std::chrono::hours(24 * 365 * 20)) t = kFrom;
  }
}
BENCHMARK_CAPTURE(Next, every_5s_utc, "*/5 * * * * *", false);
BENCHMARK_CAPTURE(Next, every_5s_berlin, "*/5 * * * * *", true);
BENCHMARK_CAPTURE(Next, daily_0230_berlin, "0 30 2 * * *", true);
BENCHMARK_CAPTURE(Next, hourly_berlin, "0 0 * * * *", true);
BENCHMARK_CAPTURE(Next, friday_13_or, "0 0 9 13 * FRI", false);
BENCHMARK_CAPTURE(Next, leap_day, "0 0 0 29 2 *", false);
BENCHMARK_CAPTURE(Next, every_1m, "@every 1m", false);

// Floor: the C library's conversion of one instant to the wall clock in the same zone.
void LocaltimeFloor(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(kFrom));
  struct tm out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(localtime_r(&t, &out));
    t += 3600;
  }
}
BENCHMARK(LocaltimeFloor);

// A Wait of an every-second entry after a pause of one day counts 86,400 missed firings.
void MissedAfterADay(benchmark::State& state) {
  auto s = Parse("* * * * * *", Berlin()).value();
  TimePoint now = kFrom + std::chrono::hours(24);
  for (auto _ : state) {
    uint64_t missed = 0;
    for (auto t = s.Next(kFrom); t && *t <= now; t = s.Next(*t)) ++missed;
    benchmark::DoNotOptimize(missed);
  }
}
BENCHMARK(MissedAfterADay)->Unit(benchmark::kMillisecond);

void ParseEntry(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Parse("0 */15 8-18 ? JAN-NOV MON-FRI"));
}
BENCHMARK(ParseEntry);

void LoadZone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Location::Load("Europe/Berlin"));
}
BENCHMARK(LoadZone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
