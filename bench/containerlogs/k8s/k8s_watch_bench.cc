// Events per second through k8s-events' read path: one watch answer of N stored events from the
// fake Kubernetes API over HTTPS, read by the client (TLS, line reader, JSON, hand-over queue)
// and encoded as the collector encodes each event, beside a raw read of the same answer with
// libcurl that only counts its lines, and the collector's whole path (watcher, batched hand-over
// to the forwarder, encoding, AddMetric into a collect context that counts).
#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "pkg/k8s/k8s.h"
#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-logs/k8sevents/k8sevents.h"
#include "testing/certs/certs.h"
#include "testing/k8sapi/k8sapi.h"

namespace {

using zelk::testing::k8sapi::FakeAPI;

// Measures one watch answer of stored events along three paths that share a lazily built fixture
// of certificates and a fake API server. One benchmark drains the client's channel and encodes
// each event, one only counts newlines with libcurl, and one runs the whole collector against a
// context that counts metrics. The fixture lives for the whole process and its event store only
// grows, so the benchmarks compare fairly only when they ask for the same n. Setup in Get happens
// before the timed loops.
struct Fixture {
  std::unique_ptr<zelk::testing::certs::Certs> certs;
  std::unique_ptr<FakeAPI> api;
  int stored = 0;
};

// The function-local static makes the first caller pay for the certificates, the server and the
// events, while later callers reuse them. A setup failure aborts the process, as no benchmark can
// run without the server.
Fixture& Get(int n) {
  static Fixture f;
  if (!f.certs) {
    auto c = zelk::testing::certs::Certs::Make();
    if (!c) std::abort();
    f.certs = std::make_unique<zelk::testing::certs::Certs>(std::move(*c));
    auto a = FakeAPI::Start(
        {.cert = f.certs->server.cert, .key = f.certs->server.key, .token = "bench"});
    if (!a) std::abort();
    f.api = std::move(*a);
  }
  // Tops the store up to n and never shrinks it: a first Get(10000) adds event-0 to event-9999, a
  // second adds none, and a later Get(100) would still serve all 10000.
  for (; f.stored < n; ++f.stored) {
    f.api->Add(FakeAPI::MakeEvent("default", "event-" + std::to_string(f.stored), "Normal",
                                  std::string(200, 'm')));
  }
  return f;
}

void BM_K8sWatchEvents(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture& f = Get(n);
  auto client = zelk::pkg::k8s::Client::New(
      {.server = f.api->URL(), .ca_file = f.certs->ca.cert, .token = "bench"});
  size_t bytes = 0;
  for (auto _ : state) {
    auto w = (*client)->WatchEvents("default", {});
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      return;
    }
    int got = 0;
    // Runs until the channel yields nothing more, so an iteration ends only once the watch itself
    // ends, not at the n-th event.
    while (auto e = (*w)->ResultChan().Recv()) {
      auto text = zelk::plugins::logs::k8sevents::EncodeEvent(e->object);
      bytes += text->size();
      ++got;
    }
    if (got < n) state.SkipWithError("watch ended early");
  }
  state.SetItemsProcessed(state.iterations() * n);
  // Average encoded bytes of one whole watch answer, not of one event.
  state.counters["json_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_RawWatchRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture& f = Get(n);
  const std::string url = f.api->URL() + "/api/v1/namespaces/default/events?watch=true";
  for (auto _ : state) {
    // A new handle for each iteration has no connection to reuse, so every read includes its own
    // connect and TLS handshake.
    CURL* h = curl_easy_init();
    curl_slist* hdr = curl_slist_append(nullptr, "Authorization: Bearer bench");
    long lines = 0;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, f.certs->ca.cert.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdr);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs.
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t len, void* u) -> size_t {
          for (size_t i = 0; i < len; ++i) *static_cast<long*>(u) += p[i] == '\n';
          // Returning any other count would make libcurl abort the transfer.
          return len;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &lines);
    curl_easy_perform(h);
    // libcurl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(hdr);
    curl_easy_cleanup(h);
    if (lines < n) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A task's collect context that counts the metrics and ends the task at the n-th.
class CountingContext final : public zelk::plugin_lib::v2::plugin::CollectContext {
 public:
  explicit CountingContext(int n) : n_(n) {}
  zelk::Result<void> AddMetric(std::string_view, zelk::plugin_lib::v2::plugin::MetricValue,
                               zelk::plugin_lib::v2::plugin::Modifiers) override {
    // The atomic increment gives each call its own number, so only one call sees n_ and closes the
    // signal, even with concurrent callers; with n_ 10000 that is the 10000th.
    if (++added == n_) done_.Close();
    return {};
  }
  zelk::Result<std::shared_ptr<zelk::plugin_lib::v2::plugin::Dismisser>> AlwaysApply(
      std::string_view, zelk::plugin_lib::v2::plugin::Modifiers) override {
    return zelk::Fail("not supported");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }
  std::optional<std::string> ConfigValue(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string, std::any) override {}
  std::optional<std::any> Load(std::string_view) const override { return std::nullopt; }
  zelk::Result<void> LoadTo(std::string_view,
                            const zelk::plugin_lib::v2::plugin::Destination&) const override {
    return zelk::Fail("not supported");
  }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return done_.IsClosed(); }
  zelk::pkg::sync::Signal Done() const override { return done_; }
  zelk::pkg::log::Entry Logger() const override { return zelk::pkg::log::Entry(); }
  zelk::pkg::sync::Context RawContext() const override {
    return zelk::pkg::sync::Context::Background();
  }

  std::atomic<int> added = 0;

 private:
  const int n_;
  // RawConfig returns a reference, so the text has to be a member that outlives the call.
  std::string raw_ = "{}";
  zelk::pkg::sync::Signal done_;
};

void BM_K8sEventsCollection(benchmark::State& state) {
  namespace k8sevents = zelk::plugins::logs::k8sevents;
  const int n = static_cast<int>(state.range(0));
  Fixture& f = Get(n);
  for (auto _ : state) {
    // A watch writes the last resource version it saw into its filter: a fresh one each time.
    auto config = std::make_shared<k8sevents::Configuration>();
    config->Filters.push_back(
        {.Namespace = "default", .WatchOnly = false, .Options = nlohmann::json::object()});
    auto client = zelk::pkg::k8s::Client::New(
        {.server = f.api->URL(), .ca_file = f.certs->ca.cert, .token = "bench"});
    // Declared before events, so it is destroyed after the object that was given it.
    CountingContext ctx(n);
    k8sevents::KubernetesEvents events(config, ctx,
                                       std::make_shared<k8sevents::APIProxy>(std::move(*client)));
    // The loop has no other wait: an iteration covers building the client and collector, this call
    // and their destruction.
    if (auto r = events.Start(); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    // Assigned rather than summed, so the report shows the last iteration's count.
    state.counters["wakeups"] = static_cast<double>(events.ForwarderWakeups());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Wall time is used because work done on other threads would be missing from the main thread's CPU
// time.
BENCHMARK(BM_K8sWatchEvents)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWatchRead)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_K8sEventsCollection)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
