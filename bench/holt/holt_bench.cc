// The holt client package against a bare grpc++ client of the same PluginsService, both talking to
// testing/holt's fake service over mutual TLS (RSA keys in PKCS #1, a client certificate of the
// fake's CA) in one run:
//   - BM_SendMessage/<ours|bare>: one SendMessage of a jex message (four headers, 256 bytes of
//     payload) per iteration, from 1 and 8 threads; messages per second.
//   - BM_GetMessages/<ours|bare>: batches of 100 messages the fake hands to one open GetMessages
//     stream, read until all arrived; messages per second.
//   - BM_Sync/<ours|bare>: a SyncConfiguration of 1,000 records (about 200 bytes of payload each)
//     from revision 0, read whole with its header metadata.
//   - BM_Call and BM_CallEcho: a Call round trip between two components relayed by the fake,
//     beside a bare grpc++ unary echo of the same bytes.
// Both clients dial with the same credentials, gzip and send limit; "bare" uses the generated stub
// on prebuilt requests and reads the stream without turning it into records.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/support.h"
#include "holt-api-public/holt-client/grpc/plugins.grpc.pb.h"
#include "holt-plugin-lib/holt/holt.h"
#include "holt-plugin-lib/pkg/holt/connect.h"
#include "holt-plugin-lib/pkg/holt/plugin.h"
#include "holt-plugin-lib/pkg/id/id.h"
#include "holt-plugin-lib/pkg/rpc/rpc.h"
#include "jex/jex.h"
#include "pkg/sync/context.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"
#include "testing/support/temp_dir.h"

namespace {

namespace holt = zelk::holt_plugin_lib::holt;
namespace plib = zelk::holt_plugin_lib::pkg::holt;
namespace fake = zelk::testing::holt;
namespace certs = zelk::testing::certs;
namespace plugins = quorvel::holtclient::plugins;
namespace sync = zelk::pkg::sync;
using namespace std::chrono_literals;

enum Client : int64_t { kOurs = 0, kBare = 1 };

constexpr int kBatch = 100;
constexpr int kRecords = 1'000;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fake, its certificates and one connection of each kind, made once for the run.
struct World {
  certs::Certs certs;
  std::unique_ptr<fake::FakeHolt> service;
  std::shared_ptr<holt::Client> ours;
  std::unique_ptr<plugins::PluginsService::Stub> bare;
};

World* Get() {
  static World* world = []() -> World* {
    auto made = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    if (!made) return nullptr;
    auto started = fake::FakeHolt::Start(*made);
    if (!started) return nullptr;
    (*started)->SetRecording(false);
    const std::string ca = Read(made->ca.cert);
    const std::string cert = Read(made->client.cert);
    const std::string key = Read(made->client.key);

    auto conn = holt::DialContext(sync::Context(), (*started)->target(), {}, ca, cert, key);
    if (!conn) return nullptr;

    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ca;
    ssl.pem_cert_chain = cert;
    ssl.pem_private_key = key;
    ::grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(holt::kMaxSendMessageSize);
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    auto bare =
        ::grpc::CreateCustomChannel((*started)->target(), ::grpc::SslCredentials(ssl), args);

    auto* w = new World{std::move(*made), std::move(*started), holt::NewClient(*conn),
                        plugins::PluginsService::NewStub(bare)};
    return w;
  }();
  return world;
}

const char* Label(int64_t c) { return c == kOurs ? "ours" : "bare"; }

bool Skip(benchmark::State& state) {
  if (Get() != nullptr) return false;
  state.SkipWithError("cannot make test certificates or start the fake holt service");
  return true;
}

const std::string& Payload() {
  static const std::string payload(256, 'p');
  return payload;
}

// The message as the components send it: content type, message id and a destination.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Headers() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> headers = {
      {"qv-jex-content-type", {"api-poller"}},
      {"qv-jex-message-id", {"0b8f2a55-3c61-4d4e-9f3e-5a1c7d2b9e40"}},
      {"qv-jex-message-destination", {"metrics"}},
      {"qv-jex-message-destination-type", {"api-poller"}},
  };
  return headers;
}

zelk::jex::JexMessage JexMessage() {
  auto headers = zelk::jex::NewEmptyHeaders();
  for (const auto& [name, values] : Headers()) headers->AppendValues(name, values);
  return zelk::jex::NewJexMessage(headers, Payload());
}

void BM_SendMessage(benchmark::State& state) {
  if (Skip(state)) return;
  World& w = *Get();
  const auto c = static_cast<Client>(state.range(0));
  state.SetLabel(Label(c));
  const zelk::jex::JexMessage message = JexMessage();
  plugins::SendMessageRequest request;
  *request.mutable_message() = fake::MakeMessage(Headers(), Payload());
  const sync::Context ctx;
  for (auto _ : state) {
    if (c == kOurs) {
      if (auto r = w.ours->SendMessage(ctx, message); !r) {
        state.SkipWithError(r.error().Text().c_str());
        break;
      }
    } else {
      ::grpc::ClientContext cc;
      plugins::SendMessageResponse response;
      if (auto s = w.bare->SendMessage(&cc, request, &response); !s.ok()) {
        state.SkipWithError(s.error_message().c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendMessage)->Arg(kOurs)->Arg(kBare)->Threads(1)->Threads(8)->UseRealTime();

// Counts the messages a reader got and wakes the benchmark when a batch is complete.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t got = 0;

  void Add() {
    std::lock_guard lock(mu);
    ++got;
    if (got % kBatch == 0) cv.notify_all();
  }
  bool WaitFor(int64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return got >= n; });
  }
};

void BM_GetMessages(benchmark::State& state) {
  if (Skip(state)) return;
  World& w = *Get();
  const auto c = static_cast<Client>(state.range(0));
  state.SetLabel(Label(c));
  const plugins::Message message = fake::MakeMessage(Headers(), Payload());

  // One stream for the whole benchmark, read on a thread of its own.
  Counter counter;
  auto [ctx, cancel] = sync::WithCancel(sync::Context());
  ::grpc::ClientContext cc;
  std::thread reader([&, ctx = ctx] {
    if (c == kOurs) {
      (void)w.ours->GetMessages(ctx, [&](const sync::Context&, zelk::jex::JexMessage m) {
        benchmark::DoNotOptimize(m.Message.data());
        counter.Add();
      });
    } else {
      auto stream = w.bare->GetMessages(&cc, plugins::GetMessagesRequest());
      plugins::GetMessagesResponse response;
      while (stream->Read(&response)) {
        benchmark::DoNotOptimize(response.message().payload().data());
        counter.Add();
      }
      (void)stream->Finish();
    }
  });
  if (!w.service->WaitFor([&] { return w.service->OpenStreams().size() == 1; }, 10s)) {
    state.SkipWithError("the message stream did not open");
  }

  int64_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) w.service->Deliver(message);
    expected += kBatch;
    if (!counter.WaitFor(expected, 10s)) {
      state.SkipWithError("messages did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);

  cancel();
  cc.TryCancel();
  reader.join();
  // The next benchmark's stream must be the only one the fake hands messages to.
  (void)w.service->WaitFor([&] { return w.service->OpenStreams().empty(); }, 10s);
}
BENCHMARK(BM_GetMessages)->Arg(kOurs)->Arg(kBare)->UseRealTime();

void BM_Sync(benchmark::State& state) {
  if (Skip(state)) return;
  World& w = *Get();
  const auto c = static_cast<Client>(state.range(0));
  state.SetLabel(Label(c));
  std::vector<fake::Record> records;
  records.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    records.push_back({"record-" + std::to_string(i), "task", std::string(200, 'r'), i + 1});
  }
  w.service->SetSync(fake::SyncScript::Full(kRecords, "h", std::move(records)));
  const sync::Context ctx;
  for (auto _ : state) {
    if (c == kOurs) {
      auto r = w.ours->SyncConfiguration(ctx, 0);
      if (!r || r->Records.size() != kRecords) {
        state.SkipWithError(r ? "records missing" : r.error().Text().c_str());
        break;
      }
      benchmark::DoNotOptimize(r->Records.data());
    } else {
      ::grpc::ClientContext cc;
      plugins::SyncConfigurationRequest request;
      request.set_revision(0);
      auto stream = w.bare->SyncConfiguration(&cc, request);
      plugins::SyncConfigurationResponse response;
      int n = 0;
      while (stream->Read(&response)) ++n;
      const auto s = stream->Finish();
      const auto& md = cc.GetServerInitialMetadata();
      if (!s.ok() || n != kRecords || md.find(holt::kHeaderConfigRevision) == md.end()) {
        state.SkipWithError("sync failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Sync)->Arg(kOurs)->Arg(kBare)->UseRealTime();

// A Call of Echo (one text argument, the same text back) from component a to component b, both
// Plugins of this process relayed by the fake, beside bench/support's RunEcho of as many bytes over
// the same mutual TLS. The bytes are those of the request's jex payload, the JSON array of the
// arguments.
constexpr size_t kCallText = 256;

zelk::holt_plugin_lib::pkg::rpc::InterfaceDescription EchoInterface() {
  namespace rpc = zelk::holt_plugin_lib::pkg::rpc;
  return rpc::InterfaceDescription{
      .package = "bench/echo",
      .name = "Echo",
      .methods = {{.name = "Echo",
                   .args = {rpc::Type::kString},
                   .results = {rpc::Type::kString, rpc::Type::kError},
                   .invoke = [](const sync::Context&, const std::vector<rpc::Value>& a) {
                     return std::vector<rpc::Value>{a[0], rpc::Value::NoError()};
                   }}}};
}

// Two components of the fake's world, a calling b, started once for the run.
struct Callers {
  zelk::testing::support::TempDir dir;
  std::shared_ptr<plib::Plugin> a, b;
  std::shared_ptr<zelk::holt_plugin_lib::pkg::rpc::Client> client;
  std::shared_ptr<zelk::holt_plugin_lib::pkg::rpc::Service> service;
};

std::shared_ptr<plib::Plugin> Component(World& w, const std::string& dir, const std::string& name,
                                        const std::string& instance) {
  auto pair = w.certs.MakeClient(name + "-" + instance, "/OU=" + instance + "/CN=" + name);
  if (!pair) return nullptr;
  plib::CertificateData data;
  data.CaPublic = Read(w.certs.ca.cert);
  data.ClientPublic = Read(pair->cert);
  data.ClientPrivate = Read(pair->key);
  auto p = plib::NewPlugin({
      plib::WithPluginID(name),
      plib::WithInstanceID(instance),
      plib::WithPort(w.service->port()),
      plib::WithStorageDir(dir),
      plib::WithSyncConfigInterval(1h),
      plib::internal::WithConnector([data](const sync::Context& ctx, const plib::options& o) {
        return plib::internal::DialWithCertificates(ctx, o, data);
      }),
  });
  if (!p) return nullptr;
  return *p;
}

Callers* GetCallers() {
  namespace rpc = zelk::holt_plugin_lib::pkg::rpc;
  static Callers* callers = []() -> Callers* {
    World* w = Get();
    if (w == nullptr) return nullptr;
    auto* c = new Callers;
    c->a = Component(*w, c->dir.path(), "bench-a", "1");
    c->b = Component(*w, c->dir.path() + "/b", "bench-b", "2");
    if (!c->a || !c->b) return nullptr;
    c->client = rpc::AsRPCClient(c->a, EchoInterface(),
                                 *zelk::holt_plugin_lib::pkg::id::NewComponentID("bench-b"),
                                 *zelk::holt_plugin_lib::pkg::id::NewInstanceID("2"));
    c->service = rpc::AsRPCService(c->b, EchoInterface());
    const size_t before = w->service->OpenStreams().size();
    if (!c->a->Start(sync::Context::Background()) || !c->b->Start(sync::Context::Background())) {
      return nullptr;
    }
    if (!w->service->WaitFor([&] { return w->service->OpenStreams().size() == before + 2; }, 20s)) {
      return nullptr;
    }
    return c;
  }();
  return callers;
}

std::string CallText() { return std::string(kCallText, 'm'); }

// The request's jex payload, the JSON array of the arguments: ["mmm…"].
size_t CallPayloadBytes() { return kCallText + 4; }

void BM_Call(benchmark::State& state) {
  namespace rpc = zelk::holt_plugin_lib::pkg::rpc;
  if (Skip(state)) return;
  Callers* c = GetCallers();
  if (c == nullptr) {
    state.SkipWithError("cannot start the two components");
    return;
  }
  state.SetLabel("call");
  const std::string text = CallText();
  for (auto _ : state) {
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), 10s);
    auto r = c->client->Call(ctx, "Echo", {rpc::Value::Of(text)});
    cancel();
    if (!r || (*r)[1].error || (*r)[0].json.get_ref<const std::string&>().size() != text.size()) {
      state.SkipWithError(r ? "wrong answer" : r.error().Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(CallPayloadBytes()) * 2);
}
BENCHMARK(BM_Call)->UseRealTime();

void BM_CallEcho(benchmark::State& state) {
  state.SetLabel("bare echo");
  zelk::bench::support::RunEcho(state, true, CallPayloadBytes());
}
BENCHMARK(BM_CallEcho)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
