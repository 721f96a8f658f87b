// The compiled-in holt publisher's two send paths, each beside a bare grpc++ unary call that moves
// the same bytes over the same transport, in one run. The publisher runs two ways (the name's
// number):
//   0 (daemon): as the daemon runs the plugin: registered compiled-in, started in process, loaded
//     and published through plugin control v2's client over the in-process channel, the batch
//     converted from the daemon's metrics to the protocol's and on to the library's on the way;
//   1 (library): the same plugin object through plugin library v2's publisher context manager, as
//     the library's publishing service calls it, the batch already in the library's form: the
//     publisher's own share.
// Benchmarks:
//   - BM_ApiPollerBatch/<0|1>: one Publish of 1,000 gauge metrics (three tags each) to a task
//     whose destination is "api-poller": the batch marshaled as APIPoller JSON and sent as one jex
//     message with SendMessage, gzip on the channel, mutual TLS with RSA PKCS #1 keys, to
//     testing/holt's fake service (counting only).
//   - BM_ApiPollerUnary: the anchor: the SendMessage request the publisher sent (captured from the
//     fake once), as opaque bytes, up a channel dialled with the holt client package's own
//     DialContext (the same credentials, gzip and send limit), answered with no bytes as
//     SendMessage's empty reply is, by a generic service with the fake's credentials.
//   - BM_OtlpExport/<0|1>/<0|1>: one Publish of the same batch to a task on the OTLP path: the
//     batch as one ExportMetricsServiceRequest (TLS under a certificate for "metrics-collector",
//     a bearer token) to testing/otlp's fake collector (0), which keeps a copy of every request,
//     or to a collector of this file that only counts (1), with the fake's kind of credentials.
//   - BM_OtlpUnary: the anchor: the serialized request (captured from the fake once) over a
//     channel dialled with the publisher's own OTLP Dial, answered with no bytes as Export's empty
//     reply is, by a generic service with a certificate made as the fake's.
//   - BM_OtlpEcho: the same with the request's bytes echoed back.
//   - BM_Marshal/<0|1>: the publisher's own making of the payload from the library's batch, on one
//     thread: the APIPoller JSON text (0), the OTLP export request built and serialized (1).
//   - BM_FakeWork/<0|1>: what the fake's handler does beyond the anchor's server, on one thread
//     and without RPC: the captured request of the api-poller (0) or OTLP (1) path parsed into its
//     message, the copy the fake keeps of it (FakeHolt copies the message even when it only
//     counts; FakeCollector keeps every request), and both freed.
// Every figure is wall time per call; `cpu_us` is the process's CPU time per call.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

// The fakes first: their `grpc::` names must not meet the daemon's namespace zelk::grpc.
#include "testing/holt/fake_holt.h"
#include "testing/otlp/fake_collector.h"

#include "bench/support/support.h"
#include "bench/support/timing.h"
#include "control/v2/metric/metric.h"
#include "control/v2/plugin/communication/communication.h"
#include "control/v2/plugin/inprocess/registry.h"
#include "control/v2/plugin/management/embedded/embedded.h"
#include "core/details.h"
#include "holt-api-public/holt-client/grpc/plugins.pb.h"
#include "holt-plugin-lib/holt/holt.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-publisher-holt/holt/client/otel/otel.h"
#include "plugins/zelk-plugin-publisher-holt/holt/publisher.h"
#include "testing/certs/certs.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/service/convert.h"

namespace {

using namespace std::chrono_literals;
namespace certs = zelk::testing::certs;
namespace fakeholt = zelk::testing::holt;
namespace otlp = zelk::testing::otlp;
namespace otel = zelk::plugins::holt::client::otel;
namespace support = zelk::bench::support;
namespace communication = zelk::control::v2::plugin::communication;
namespace embedded = zelk::control::v2::plugin::management::embedded;
namespace plugins = quorvel::holtclient::plugins;
namespace otel_v1 = ::opentelemetry::proto::collector::metrics::v1;
namespace lib = zelk::plugin_lib::v2;
namespace proxy = zelk::plugin_lib::v2::internal::plugins::publisher::proxy;

enum Route : int64_t { kDaemon = 0, kLibrary = 1 };

constexpr int kMetrics = 1'000;
constexpr char kToken[] = "bench-token";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The i-th of 1,000 gauges of a collector's batch: /bench/<group>/<metric>/value with a float
// value, a unit, a description and three tags of the host.
struct Gauge {
  std::vector<std::string> ns;
  double value;
  std::chrono::nanoseconds at;  // since the Unix epoch
  std::string unit, description;
};

Gauge GaugeAt(int i) {
  return {{"bench", "group" + std::to_string(i / 50), "metric" + std::to_string(i), "value"},
          i * 1.25 + 0.5,
          std::chrono::seconds(1'766'102'400) + std::chrono::milliseconds(i),
          "ms",
          "time spent in step " + std::to_string(i % 10)};
}

const std::map<std::string, std::string>& Tags() {
  static const std::map<std::string, std::string> tags = {
      {"hostname", "bench-host-01"}, {"plugin_running_on", "bench-host-01"}, {"source", "bench"}};
  return tags;
}

// The batch as the daemon holds it: plugin control v2's metrics, sharing one tag table as the
// metrics of one collect do.
communication::CoreMetrics DaemonBatch() {
  namespace metric = zelk::control::v2::metric;
  const metric::SharedTags tags(Tags());
  communication::CoreMetrics batch;
  batch.reserve(kMetrics);
  for (int i = 0; i < kMetrics; ++i) {
    Gauge g = GaugeAt(i);
    auto m = std::make_shared<metric::Metric>();
    m->Namespace_ = zelk::core::metric::Namespace().AddStaticElements(g.ns);
    m->Data_ = zelk::pkg::value::Value(g.value);
    m->Tags_ = tags;
    m->Timestamp_ = zelk::pkg::timefmt::TimePoint(g.at);
    m->Unit_ = std::move(g.unit);
    m->Description_ = std::move(g.description);
    batch.push_back(std::move(m));
  }
  return batch;
}

// The same batch as the library hands it to the plugin: records made by the publishing service's
// own conversion from the protocol's metrics.
std::vector<std::shared_ptr<lib::internal::Metric>> LibraryBatch() {
  std::vector<std::shared_ptr<lib::internal::Metric>> batch;
  batch.reserve(kMetrics);
  for (int i = 0; i < kMetrics; ++i) {
    const Gauge g = GaugeAt(i);
    ::pluginrpc::Metric m;
    for (const auto& e : g.ns) m.add_namespace_()->set_value(e);
    m.mutable_value()->set_v_double(g.value);
    for (const auto& [k, v] : Tags()) (*m.mutable_tags())[k] = v;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(g.at);
    m.mutable_timestamp()->set_sec(s.count());
    m.mutable_timestamp()->set_nsec((g.at - s).count());
    m.set_unit(g.unit);
    m.set_description(g.description);
    auto record = lib::internal::service::fromGRPCMetric(std::move(m));
    if (!record) return {};
    batch.push_back(std::move(*record));
  }
  return batch;
}

std::shared_ptr<zelk::core::Details> Details() {
  auto d = std::make_shared<zelk::core::Details>();
  d->InProcess = true;
  d->LoadTimeout = 20s;
  d->LogLevel = zelk::pkg::log::Level::kWarning;
  d->PluginsHealthCheckTimeout = 6s;
  d->PluginsHealthCheckMaxTotalFailures = 3;
  d->PluginsHealthCheckMaxConsecutiveFailures = -1;
  return d;
}

// The certificates, the fake holt service, the publisher started as the daemon starts it, the
// batch, and the bytes each path's call carried, made once for the run.
struct World {
  explicit World(certs::Certs made) : certs(std::move(made)) {}
  certs::Certs certs;
  std::string ca, client_cert, client_key, server_cert, server_key;
  certs::Pair collector_pair;  // a "metrics-collector" certificate made as the fake collector's
  std::unique_ptr<fakeholt::FakeHolt> holt;
  // The plugin as the daemon runs it, and a second object of it behind the library's manager.
  std::shared_ptr<zelk::control::v2::plugin::management::Plugin> publisher;
  std::shared_ptr<proxy::ContextManager> manager;
  communication::CoreMetrics daemon_batch;
  std::vector<std::shared_ptr<lib::internal::Metric>> library_batch;
  std::string send_request;    // the SendMessageRequest, serialized
  std::string export_request;  // the ExportMetricsServiceRequest, serialized
  int tasks = 0;
};

nlohmann::json ApiPollerConfig(const World& w) {
  return {{"destination", "api-poller"},
          {"holtclient",
           {{"endpoint", w.holt->target()},
            {"certs",
             {{"CaPublic", Base64(w.ca)},
              {"ClientPublic", Base64(w.client_cert)},
              {"ClientPrivate", Base64(w.client_key)}}}}}};
}

nlohmann::json OtlpConfig(int port) {
  return {{"destination", "otel-metrics"},
          {"otel", {{"host", "127.0.0.1"}, {"port", port}, {"token", kToken}}}};
}

zelk::Result<void> Load(World& w, Route route, const std::string& task, const nlohmann::json& cfg) {
  if (route == kDaemon) return w.publisher->Publisher()->Load(task, cfg.dump());
  return w.manager->LoadTask(task, cfg.dump());
}

zelk::Result<void> Publish(World& w, Route route, const std::string& task) {
  if (route == kDaemon) {
    auto published = w.publisher->Publisher()->Publish(task, w.daemon_batch);
    if (!published) return zelk::Unexpected(published.error());
    return {};
  }
  auto status = w.manager->RequestPublish(task, w.library_batch);
  if (status.Error) return zelk::Unexpected(*status.Error);
  return {};
}

void Unload(World& w, Route route, const std::string& task) {
  if (route == kDaemon) {
    (void)w.publisher->Publisher()->Unload(task);
  } else {
    (void)w.manager->UnloadTask(task);
  }
}

// A collector that parses every export, as any must, counts it and keeps nothing: what the OTLP
// path costs without the fake collector's keeping of every request.
class CountingCollector final : public otel_v1::MetricsService::Service {
 public:
  ::grpc::Status Export(::grpc::ServerContext*, const otel_v1::ExportMetricsServiceRequest*,
                        otel_v1::ExportMetricsServiceResponse*) override {
    exports_.fetch_add(1, std::memory_order_relaxed);
    return ::grpc::Status::OK;
  }
  int64_t exports() const { return exports_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> exports_{0};
};

enum Collector : int64_t { kFake = 0, kCounting = 1 };

// An OTLP task against a collector of its own. The fake keeps every request it is sent, so each
// benchmark run starts a new one and what it holds lasts one run.
struct OtlpTask {
  std::unique_ptr<otlp::FakeCollector> fake;
  std::unique_ptr<CountingCollector> counting;
  std::unique_ptr<::grpc::Server> server;  // the counting collector's
  std::string id;
  ~OtlpTask() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 2s);
  }
};

zelk::Result<std::unique_ptr<OtlpTask>> StartOtlpTask(World& w, Route route,
                                                      Collector kind = kFake) {
  auto t = std::make_unique<OtlpTask>();
  t->id = fmt::format("otlp-{}", ++w.tasks);
  int port = 0;
  if (kind == kFake) {
    auto fake = otlp::FakeCollector::Start(w.certs, {.dns_name = otel::kDefaultAuthority});
    if (!fake) return zelk::Unexpected(fake.error());
    t->fake = std::move(*fake);
    port = t->fake->port();
  } else {
    // The fake's credentials: its kind of certificate, no client certificate asked for.
    ::grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({Read(w.collector_pair.key), Read(w.collector_pair.cert)});
    t->counting = std::make_unique<CountingCollector>();
    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::SslServerCredentials(ssl), &port);
    builder.RegisterService(t->counting.get());
    builder.SetMaxReceiveMessageSize(-1);
    t->server = builder.BuildAndStart();
    if (!t->server || port == 0) return zelk::Fail("the counting collector cannot listen");
  }
  if (auto loaded = Load(w, route, t->id, OtlpConfig(port)); !loaded) {
    return zelk::Unexpected(loaded.error());
  }
  return t;
}

// Says why the run cannot be set up, on standard error; every benchmark then skips.
World* SetupFailed(std::string_view what, const zelk::Error* err = nullptr) {
  fmt::print(stderr, "setup failed: {}{}{}\n", what, err ? ": " : "", err ? err->Text() : "");
  return nullptr;
}

World* Make() {
  auto made = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
  if (!made) return SetupFailed("test certificates", &made.error());
  auto* w = new World(std::move(*made));
  w->ca = Read(w->certs.ca.cert);
  w->client_cert = Read(w->certs.client.cert);
  w->client_key = Read(w->certs.client.key);
  w->server_cert = Read(w->certs.server.cert);
  w->server_key = Read(w->certs.server.key);
  auto pair = otlp::MakeServerCert(w->certs, otel::kDefaultAuthority, "bench-collector");
  if (!pair) return SetupFailed("the anchor's collector certificate", &pair.error());
  w->collector_pair = *pair;
  // The OTLP path trusts only the CA this file holds.
  ::setenv(otel::kCAFileEnv, w->certs.ca.cert.c_str(), 1);

  auto holt = fakeholt::FakeHolt::Start(w->certs);
  if (!holt) return SetupFailed("the fake holt service", &holt.error());
  w->holt = std::move(*holt);

  namespace inprocess = zelk::control::v2::plugin::inprocess;
  inprocess::RegisterCompiledInPlugins();
  w->publisher = embedded::NewPlugin(
      std::string(zelk::plugins::holt::kName), zelk::core::plugin::PluginType::kPublisher,
      zelk::pkg::semverutil::Parse(zelk::plugins::holt::kVersion).value(), Details(), nullptr);
  if (auto ran = w->publisher->Run(); !ran) return SetupFailed("the plugin's start", &ran.error());
  auto object = inprocess::createPlugin(zelk::plugins::holt::kName,
                                        zelk::core::plugin::PluginType::kPublisher);
  if (!object) return SetupFailed("a second plugin object", &object.error());
  auto* held = std::get_if<std::shared_ptr<lib::plugin::Publisher>>(&object->object);
  if (held == nullptr) return SetupFailed("the plugin object is no publisher");
  w->manager = proxy::NewContextManager(zelk::pkg::sync::Context(), *held, nullptr);
  w->daemon_batch = DaemonBatch();
  w->library_batch = LibraryBatch();
  if (w->library_batch.size() != kMetrics) return SetupFailed("the library's batch");

  // One batch each way on each path with the fakes recording: the bytes the anchors carry, and
  // the check that both ways send the same.
  for (Route route : {kDaemon, kLibrary}) {
    if (auto r = Load(*w, route, "api-poller", ApiPollerConfig(*w)); !r) {
      return SetupFailed("the api-poller task's load", &r.error());
    }
    if (auto r = Publish(*w, route, "api-poller"); !r) {
      return SetupFailed("the api-poller task's first publish", &r.error());
    }
  }
  auto sent = w->holt->Sent();
  if (sent.size() != 2 || sent[0].message.payload() != sent[1].message.payload()) {
    return SetupFailed("the two ways did not send one and the same payload");
  }
  plugins::SendMessageRequest request;
  *request.mutable_message() = sent[0].message;
  w->send_request = request.SerializeAsString();
  w->holt->SetRecording(false);

  std::vector<std::string> exported;
  for (Route route : {kDaemon, kLibrary}) {
    auto task = StartOtlpTask(*w, route);
    if (!task) return SetupFailed("the OTLP task", &task.error());
    if (auto r = Publish(*w, route, (*task)->id); !r) {
      return SetupFailed("the OTLP task's first publish", &r.error());
    }
    auto got = (*task)->fake->Metrics();
    if (got.size() != 1) return SetupFailed("the fake collector got no export");
    exported.push_back(got[0].request.SerializeAsString());
    Unload(*w, route, (*task)->id);
  }
  if (exported[0] != exported[1]) {
    return SetupFailed("the two ways did not export one and the same request");
  }
  w->export_request = exported[0];
  return w;
}

World* Get() {
  static World* world = Make();
  return world;
}

bool Skip(benchmark::State& state) {
  if (Get() != nullptr) return false;
  state.SkipWithError("cannot make certificates, start the fakes or run the holt publisher");
  return true;
}

const char* Label(Route route) { return route == kDaemon ? "daemon" : "library"; }

// Publishes the batch to `task` once per iteration.
void RunPublish(benchmark::State& state, World& w, Route route, const std::string& task,
                size_t bytes) {
  state.SetLabel(Label(route));
  support::TimeCalls(
      state, kMetrics,
      [&]() -> size_t {
        if (auto published = Publish(w, route, task); !published) {
          state.SkipWithError(published.error().Text().c_str());
          return 0;
        }
        return kMetrics;
      },
      support::CpuCounter::kPerCall);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["request_bytes"] = static_cast<double>(bytes);
}

void BM_ApiPollerBatch(benchmark::State& state) {
  if (Skip(state)) return;
  World& w = *Get();
  const int64_t before = w.holt->SentCount();
  RunPublish(state, w, static_cast<Route>(state.range(0)), "api-poller", w.send_request.size());
  if (w.holt->SentCount() - before != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the fake holt service did not get one message a batch");
  }
}
BENCHMARK(BM_ApiPollerBatch)
    ->Arg(kDaemon)
    ->Arg(kLibrary)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ApiPollerUnary(benchmark::State& state) {
  if (Skip(state)) return;
  World& w = *Get();
  ::grpc::SslServerCredentialsOptions ssl(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = w.ca;
  ssl.pem_key_cert_pairs.push_back({w.server_key, w.server_cert});
  support::RunUnary(
      state, w.send_request, support::Reply::kEmpty, ::grpc::SslServerCredentials(ssl),
      [&](const std::string& target) -> std::shared_ptr<::grpc::Channel> {
        auto conn = zelk::holt_plugin_lib::holt::DialContext(zelk::pkg::sync::Context(), target, {},
                                                             w.ca, w.client_cert, w.client_key);
        return conn ? *conn : nullptr;
      });
  state.counters["request_bytes"] = static_cast<double>(w.send_request.size());
}
BENCHMARK(BM_ApiPollerUnary)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OtlpExport(benchmark::State& state) {
  if (Skip(state)) return;
  World& w = *Get();
  const auto route = static_cast<Route>(state.range(0));
  const auto kind = static_cast<Collector>(state.range(1));
  auto task = StartOtlpTask(w, route, kind);
  if (!task) {
    state.SkipWithError(task.error().Text().c_str());
    return;
  }
  RunPublish(state, w, route, (*task)->id, w.export_request.size());
  state.SetLabel(
      fmt::format("{}, {} collector", Label(route), kind == kFake ? "fake" : "counting"));
  if (kind == kCounting &&
      (*task)->counting->exports() != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the collector did not get one export a batch");
  }
  Unload(w, route, (*task)->id);
}
BENCHMARK(BM_OtlpExport)
    ->ArgsProduct({{kDaemon, kLibrary}, {kFake, kCounting}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void RunOtlpAnchor(benchmark::State& state, support::Reply reply) {
  if (Skip(state)) return;
  World& w = *Get();
  ::grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  ssl.pem_key_cert_pairs.push_back({Read(w.collector_pair.key), Read(w.collector_pair.cert)});
  support::RunUnary(state, w.export_request, reply, ::grpc::SslServerCredentials(ssl),
                    [&](const std::string& target) -> std::shared_ptr<::grpc::Channel> {
                      const auto colon = target.rfind(':');
                      otel::Config config;
                      config.Host = target.substr(0, colon);
                      config.Port = std::stoll(target.substr(colon + 1));
                      config.Token = kToken;
                      auto [ctx, cancel] =
                          zelk::pkg::sync::WithTimeout(zelk::pkg::sync::Context(), 20s);
                      auto conn = otel::Dial(ctx, config, zelk::pkg::log::Entry());
                      cancel();
                      return conn ? (*conn)->Channel() : nullptr;
                    });
  state.counters["request_bytes"] = static_cast<double>(w.export_request.size());
}

void BM_OtlpUnary(benchmark::State& state) { RunOtlpAnchor(state, support::Reply::kEmpty); }
BENCHMARK(BM_OtlpUnary)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OtlpEcho(benchmark::State& state) { RunOtlpAnchor(state, support::Reply::kEcho); }
BENCHMARK(BM_OtlpEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Marshal(benchmark::State& state) {
  namespace marshaler = zelk::plugins::holt::client::marshaler;
  if (Skip(state)) return;
  World& w = *Get();
  const marshaler::Metrics metrics(w.library_batch.begin(), w.library_batch.end());
  const bool api = state.range(0) == 0;
  state.SetLabel(api ? "APIPoller JSON" : "OTLP request");
  const marshaler::APIPollerMarshaler json;
  const marshaler::OTELMetricsMarshaler otlp;
  size_t bytes = 0;
  for (auto _ : state) {
    auto payload = api ? json.ProtoMarshal(metrics) : otlp.ProtoMarshal(metrics);
    if (!payload) {
      state.SkipWithError(payload.error().Text().c_str());
      break;
    }
    bytes = payload->size();
    benchmark::DoNotOptimize(payload->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Marshal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

template <typename Request, typename Keep>
void RunFakeWork(benchmark::State& state, const std::string& bytes, Keep keep) {
  for (auto _ : state) {
    Request request;
    if (!request.ParseFromString(bytes)) {
      state.SkipWithError("the captured request does not parse");
      break;
    }
    auto kept = keep(request);
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_FakeWork(benchmark::State& state) {
  if (Skip(state)) return;
  World& w = *Get();
  if (state.range(0) == 0) {
    state.SetLabel("fake holt SendMessage");
    RunFakeWork<plugins::SendMessageRequest>(state, w.send_request,
                                             [](const plugins::SendMessageRequest& r) {
                                               return fakeholt::SentMessage{{}, r.message(), false};
                                             });
  } else {
    state.SetLabel("fake collector Export");
    RunFakeWork<otlp::ExportMetricsServiceRequest>(
        state, w.export_request, [](const otlp::ExportMetricsServiceRequest& r) { return r; });
  }
}
BENCHMARK(BM_FakeWork)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return support::RunBenchmarks(argc, argv); }
