// Log lines through the tol-logs-pellax-events publisher to the fake pellax events service over
// TLS on loopback, beside a bare grpc++ unary client sending the same requests on a channel of
// the same kind (TLS, the same roots, the token as basic authorization). Both send one event of
// 1000 lines (bulk_size 1000) a call, and wait for each answer before the next.
//
//   zelk_bench_pellax [--benchmark_repetitions=3]
//
// BM_Publisher/<bulk_max_time>: rounds of 1000 log-files line metrics (tags "file", "source" and
// "collector_plugin") handed to the task's BatchProcessor at once; it groups them, builds the
// event and sends it through PellaxClient, and a round ends when the fake has answered. BM_Builder
// and BM_ClientSend time the builder and the client alone. BM_BareUnary: the same request, built
// once, sent with the generated stub alone. The figure to compare is events per second (lines per
// second are 1000 times it); the goal is at least 0.8 of the bare client.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "pellax_events.grpc.pb.h"
#include "pellax_events.pb.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"
#include "plugins/zelk-plugin-logs/pellax/builder.h"
#include "plugins/zelk-plugin-logs/pellax/client.h"
#include "plugins/zelk-plugin-logs/pellax/config.h"
#include "testing/pellax/pellax.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace {

namespace logs = zelk::plugins::logs;
namespace plugin = zelk::plugin_lib::v2::plugin;
using logs::batchprocessor::MetricPtr;
using zelk::testing::pellax::EventsService;

constexpr char kToken[] = "123e4567-e89b-12d3-a456-426614174000";
constexpr int kBulk = 1000;

EventsService* Service() {
  static EventsService* svc = [] {
    auto s = EventsService::Start();
    if (!s) {
      fmt::print(stderr, "fake service: {}\n", s.error().Text());
      std::exit(1);
    }
    (*s)->SetRecording(false);
    setenv("SSL_CERT_FILE", (*s)->CAFile().c_str(), 1);
    return s->release();
  }();
  return svc;
}

std::string Line(int i) {
  std::string l = fmt::format(
      "2026-12-19T10:00:{:02}.{:03}Z INFO [worker-{}] GET /api/v1/orders "
      "200 in {} ms seq={}",
      (i / 1000) % 60, i % 1000, i % 16, i % 900, i);
  l.resize(100, ' ');
  return l;
}

std::vector<MetricPtr> Lines() {
  auto tags = std::make_shared<const plugin::TagMap>(plugin::TagMap{
      {"collector_plugin", "log-files"}, {"file", "/var/log/app.log"}, {"source", "app.log"}});
  std::vector<MetricPtr> out;
  for (int i = 0; i < kBulk; ++i) {
    auto m = std::make_shared<zelk::plugin_lib::v2::internal::Metric>();
    m->Value_ = Line(i);
    m->AddTags(*tags);
    out.push_back(std::move(m));
  }
  return out;
}

// Calls (each one event of kBulk lines) a round of the publisher's benchmark: one, as the bare
// client makes them one after the other. Ten measured 0.8x of one here: the processor takes the
// lines of a larger hand-over one by one just the same.
constexpr int kRound = 1;

void Rates(benchmark::State& state, int events_per_iteration = 1) {
  state.SetItemsProcessed(state.iterations() * kBulk * events_per_iteration);
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * events_per_iteration), benchmark::Counter::kIsRate);
}

void BM_Publisher(benchmark::State& state) {
  EventsService* svc = Service();
  logs::pellax::configManager m;
  auto parsed = m.Parse(fmt::format(
      R"({{"endpoint":"{}","token":"{}","bulk_size":{},"bulk_max_time":{},"timeout":"10s"}})",
      svc->Endpoint(), kToken, kBulk, state.range(0)));
  if (!parsed) {
    state.SkipWithError(parsed.error().Text().c_str());
    return;
  }
  auto p = m.NewBatchProcessor(zelk::pkg::log::Entry());
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return;
  }
  (*p)->Start();
  // The metrics of each round are made outside the timing: the builder changes their tags. A
  // round hands in kRound batches at once, as a busy collector does, and ends when the fake has
  // answered the last of their calls.
  auto round = [] {
    std::vector<MetricPtr> all;
    for (int b = 0; b < kRound; ++b) {
      auto l = Lines();
      all.insert(all.end(), l.begin(), l.end());
    }
    return all;
  };
  std::vector<MetricPtr> next = round();
  for (auto _ : state) {
    const size_t want = svc->Count() + kRound;
    (*p)->Submit(std::move(next));
    if (!svc->WaitForCount(want, std::chrono::seconds(30))) {
      state.SkipWithError("no answer within 30s");
      break;
    }
    state.PauseTiming();
    next = round();
    state.ResumeTiming();
  }
  (*p)->Close();
  Rates(state, kRound);
}
// Argument: bulk_max_time in seconds; 10 is the default, 0 runs without the batch timer.
BENCHMARK(BM_Publisher)->Arg(10)->Arg(0)->UseRealTime()->MinTime(2.0);

// The event builder alone on the same 1000 lines: grouping, tags and the unit.
void BM_Builder(benchmark::State& state) {
  std::vector<MetricPtr> next = Lines();
  for (auto _ : state) {
    logs::pellax::messageBuilderPellaxEvents b;
    for (const auto& m : next) benchmark::DoNotOptimize(b.WriteMetric(*m));
    benchmark::DoNotOptimize(b.Done());
    state.PauseTiming();
    next = Lines();
    state.ResumeTiming();
  }
  Rates(state);
}
BENCHMARK(BM_Builder)->UseRealTime();

// PellaxClient::Send alone with the unit the builder makes of those lines: the client's own share.
void BM_ClientSend(benchmark::State& state) {
  EventsService* svc = Service();
  auto c = logs::pellax::NewClient(svc->Endpoint(), kToken, std::chrono::seconds(10),
                                   zelk::pkg::log::Entry());
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  logs::batchprocessor::BatchContent unit{.Source = "localhost",
                                          .Tags = {"file./var/log/app.log", "source.app.log"}};
  for (int i = 0; i < kBulk; ++i) unit.Messages.push_back(Line(i));
  for (auto _ : state) {
    if (auto r = (*c)->Send(unit); !r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  (*c)->Close();
  Rates(state);
}
BENCHMARK(BM_ClientSend)->UseRealTime()->MinTime(2.0);

void BM_BareUnary(benchmark::State& state) {
  EventsService* svc = Service();
  std::ifstream in(svc->CAFile());
  std::ostringstream pem;
  pem << in.rdbuf();
  ::grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = pem.str();
  class auth final : public ::grpc::MetadataCredentialsPlugin {
   public:
    bool IsBlocking() const override { return false; }
    ::grpc::Status GetMetadata(::grpc::string_ref, ::grpc::string_ref, const ::grpc::AuthContext&,
                               std::multimap<std::string, std::string>* md) override {
      md->emplace("authorization", logs::pellax::BasicAuthValue(kToken));
      return ::grpc::Status::OK;
    }
  };
  auto creds = ::grpc::CompositeChannelCredentials(
      ::grpc::SslCredentials(tls), ::grpc::MetadataCredentialsFromPlugin(std::make_unique<auth>()));
  auto stub = LogEventsService::NewStub(::grpc::CreateChannel(svc->Endpoint(), creds));
  EnhancedLogEventsRequest req;
  auto* e = req.add_events();
  e->set_source("localhost");
  for (int i = 0; i < kBulk; ++i) e->add_messages(Line(i));
  e->add_tags("file./var/log/app.log");
  e->add_tags("source.app.log");
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    EnhancedLogEventsResponse resp;
    auto st = stub->PutEnhancedLogEvents(&ctx, req, &resp);
    if (!st.ok() || !resp.accepted()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  Rates(state);
}
BENCHMARK(BM_BareUnary)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
