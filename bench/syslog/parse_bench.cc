// Parse-only throughput of syslog messages: one message read by a format's parser and dumped to
// its parts, per thread, for RFC 3164, RFC 5424 and the automatic format (which detects first).
// "allocs/msg" counts operator new calls per message (the parser, the parts table and their
// texts); the network and the server are not part of these figures.
//
//   ./build-rel/bench/syslog/zelk_bench_syslog_parse --benchmark_filter=Parse
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "syslog-server/format.h"

namespace {

// Per thread, so counting costs no shared cache line.
thread_local int64_t g_allocs = 0;

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ss = zelk::syslog_server;

// About 200 bytes each, as senders write them.
const std::string k3164 =
    "<34>Oct 11 22:14:15 mymachine.example.com sshd[4242]: Accepted publickey for deploy from "
    "192.0.2.10 port 39001 ssh2: ED25519 SHA256:Q0ZsZ0ZhbHNlIGJ1dCBsb25nIGVub3VnaA xyz";
const std::string k5424 =
    "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog 4242 ID47 "
    "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] "
    "An application event log entry with some text in it";

void Parse(benchmark::State& state, const ss::Format& format, const std::string& msg) {
  const int64_t before = g_allocs;
  for (auto _ : state) {
    auto parser = format.GetParser(msg);
    auto r = parser->Parse();
    benchmark::DoNotOptimize(r);
    auto parts = parser->Dump();
    benchmark::DoNotOptimize(parts);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
  state.counters["allocs/msg"] = benchmark::Counter(
      static_cast<double>(g_allocs - before) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}

void BM_ParseRFC3164(benchmark::State& state) { Parse(state, ss::RFC3164(), k3164); }
void BM_ParseRFC5424(benchmark::State& state) { Parse(state, ss::RFC5424(), k5424); }
void BM_ParseAutomatic3164(benchmark::State& state) { Parse(state, ss::Automatic(), k3164); }
void BM_ParseAutomatic5424(benchmark::State& state) { Parse(state, ss::Automatic(), k5424); }

BENCHMARK(BM_ParseRFC3164)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ParseRFC5424)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ParseAutomatic3164)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ParseAutomatic5424)->ThreadRange(1, 16)->UseRealTime();

// Cutting an octet-counted stream held in memory, without parsing.
void BM_SplitRFC6587(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += std::to_string(k5424.size()) + " " + k5424;
  for (auto _ : state) {
    std::string_view rest = stream;
    while (!rest.empty()) {
      auto s = ss::rfc6587ScannerSplit(rest, true);
      if (!s || s->advance == 0) break;
      benchmark::DoNotOptimize(s->frame);
      rest.remove_prefix(s->advance);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_SplitRFC6587);

}  // namespace

BENCHMARK_MAIN();
