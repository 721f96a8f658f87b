// Plugin library v2 as the daemon meets it, with the real test plugin programs:
//   BM_Handshake: from starting zelk-test-v2-collector-mock to reading its handshake line.
//   BM_CollectProgram/<n>: one Collect call over loopback to zelk-test-v2-collector-mock, whose
//     task adds n metrics (definitions checked, one dynamic element, three tags, unit and
//     description from the definition), read as raw replies by a generic gRPC client.
//   BM_EchoOfCollect/<n>: the floor: the same generic client calling a raw gRPC server that
//     answers one small request with the very reply messages the Collect sent (same count, same
//     bytes), prepared beforehand.
//   BM_CollectInProcess/<n>: the same Collect to the same plugin object run in-process, as the
//     daemon runs compiled-in plugins, over the in-process channel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <nlohmann/json.hpp>

#include "bench/support/support.h"
#include "grpchan/status.h"
#include "testing/plugins/plugin_process.h"
#include "testing/plugins/v2/mock_plugins.h"
#include "testing/plugins/v2/paths.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

namespace rpc = zelk::plugin_lib::v2::pluginrpc;
namespace v2 = zelk::testing::plugins::v2;
using zelk::testing::plugins::PluginProcess;

// The generic stub sends to whatever path it is given, so this has to match the plugin's service
// and method names exactly.
constexpr char kCollectMethod[] = "/pluginrpc.Collector/Collect";
// ReplayService looks at neither the method nor the request, so this path only has to differ from
// nothing real; the server answers it like any other.
constexpr char kEchoMethod[] = "/zelk.bench.Replay/Replay";

// Both the separate program and the in-process plugin are loaded with this same configuration,
// which keeps their figures comparable.
std::string TaskConfig(int n) {
  return nlohmann::json{{"count", n},
                        {"kind", "float64"},
                        {"tags",
                         {{"hostname", "bench-host-01"},
                          {"plugin_running_on", "bench-host-01"},
                          {"source", "bench"}}}}
      .dump();
}

// The count is part of the id because one plugin process holds the tasks of all counts at once:
// 100 gives "bench-100", 1000 gives "bench-1000".
std::string TaskID(int n) { return "bench-" + std::to_string(n); }

// Sends one request and reads every reply of a server stream, through the generic API.
class StreamCall final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer> {
 public:
  // The constructor already starts the call, and gRPC then works on the members from its own
  // threads. The object must therefore stay alive until OnDone, which callers ensure by calling
  // Wait() before it goes out of scope. The request is copied into a member because the write is
  // still pending when the constructor returns.
  StreamCall(::grpc::GenericStub& stub, const char* method, const ::grpc::ByteBuffer& request,
             std::vector<::grpc::ByteBuffer>* keep)
      : request_(request), keep_(keep) {
    stub.PrepareBidiStreamingCall(&ctx_, method, ::grpc::StubOptions(), this);
    // Operations started before StartCall() are held back until it runs, so the write, the
    // half-close and the first read are all in place before a reaction can arrive.
    StartWrite(&request_);
    StartWritesDone();
    StartRead(&buf_);
    StartCall();
  }
  void OnWriteDone(bool) override {}
  void OnWritesDoneDone(bool) override {}
  // A false ok means that no further message will come; starting no new read then lets gRPC go on
  // to OnDone. Only one read is outstanding at a time, so the counters need no lock here.
  void OnReadDone(bool ok) override {
    if (!ok) return;
    ++messages_;
    bytes_ += buf_.Length();
    // The copy shares the received slices by reference count, so buf_ can be reused for the next
    // read without disturbing what was kept.
    if (keep_ != nullptr) keep_->push_back(buf_);
    StartRead(&buf_);
  }
  void OnDone(const ::grpc::Status& s) override {
    // The notification is sent with the lock held: the waiter cannot leave Wait(), and destroy
    // this object, before notify_one() has returned.
    std::lock_guard lock(mu_);
    status_ = s;
    done_ = true;
    cv_.notify_one();
  }
  ::grpc::Status Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers a call that finished before Wait() was reached, when the notification
    // has already gone by.
    cv_.wait(lock, [this] { return done_; });
    return status_;
  }
  // This and bytes() are meant to be read after Wait(), whose lock makes the final values visible
  // to the calling thread.
  int messages() const { return messages_; }
  size_t bytes() const { return bytes_; }

 private:
  ::grpc::ClientContext ctx_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer buf_;
  std::vector<::grpc::ByteBuffer>* keep_;
  int messages_ = 0;
  size_t bytes_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  ::grpc::Status status_;
};

::grpc::ByteBuffer Serialized(const google::protobuf::Message& m) {
  // The slice takes its own copy of the bytes and the buffer holds a reference to the slice, so
  // the local string may end with the function.
  std::string bytes = m.SerializeAsString();
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

// The running mock collector with one task per metric count, and the replies of one Collect of
// each count, kept for the echo.
struct Program {
  std::unique_ptr<PluginProcess> process;
  std::shared_ptr<::grpc::Channel> channel;
  // Keyed by metric count. Map entries stay where they are when other counts are added, so
  // references to one list remain valid.
  std::map<int, std::vector<::grpc::ByteBuffer>> replies;
  // Empty when the program started; otherwise the channel is not set and must not be used.
  std::string error;
};

// The program is started on the first call and shared by every later one. A failed start is
// remembered too: later callers get the same error and no second attempt is made. The object is
// never deleted, so the reference holds until the process ends.
Program& TheProgram() {
  static Program* p = [] {
    auto* prog = new Program();
    auto started = PluginProcess::Start(v2::MockCollectorPath(),
                                        {"--plugin-api-v2", "--grpc-ping-timeout", "0s"});
    if (!started) {
      prog->error = started.error().Text();
      return prog;
    }
    prog->process = std::make_unique<PluginProcess>(std::move(*started));
    auto line = prog->process->ReadLine(std::chrono::seconds(30));
    // With exceptions switched off, text that is not JSON gives a discarded value and not a throw,
    // and the is_object() check turns that into an error.
    auto doc = nlohmann::json::parse(line.value_or(""), nullptr, false);
    if (!doc.is_object()) {
      prog->error = "no handshake from the mock collector";
      return prog;
    }
    // The plugin picks its port and reports it in the handshake, so the address can only be built
    // now. Creating a channel does not connect yet; that happens with the first call.
    prog->channel =
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(doc["GRPC"]["Port"].get<int>()),
                              ::grpc::InsecureChannelCredentials());
    return prog;
  }();
  return *p;
}

// Makes the callback-style unary call synchronous. It may be repeated for the same count, which
// happens because the benchmark library can run a function several times while settling on an
// iteration count. The error text is written only when false is returned.
bool Loaded(Program& p, int n, std::string* error) {
  ::grpc::GenericStub stub(p.channel);
  rpc::LoadCollectorRequest load;
  load.set_task_id(TaskID(n));
  load.set_json_config(TaskConfig(n));
  ::grpc::ClientContext ctx;
  ::grpc::ByteBuffer in = Serialized(load);
  ::grpc::ByteBuffer out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ::grpc::Status st;
  stub.UnaryCall(&ctx, "/pluginrpc.Collector/Load", ::grpc::StubOptions(), &in, &out,
                 [&](::grpc::Status s) {
                   std::lock_guard lock(mu);
                   st = s;
                   done = true;
                   cv.notify_one();
                 });
  std::unique_lock lock(mu);
  // The callback writes to locals of this function by reference, so returning before it has run
  // would leave it with dangling references.
  cv.wait(lock, [&] { return done; });
  // A task loaded before answers "already defined": it is there.
  if (!st.ok() && st.error_message().find("already defined") == std::string::npos) {
    *error = st.error_message();
    return false;
  }
  return true;
}

void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto p = PluginProcess::Start(v2::MockCollectorPath(), {"--plugin-api-v2"});
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    auto line = p->ReadLine(std::chrono::seconds(30));
    const auto end = std::chrono::steady_clock::now();
    if (!line) {
      state.SkipWithError("no handshake");
      return;
    }
    // Only the span from the start to the handshake line is reported; stopping the process and
    // waiting for it below stay out of the figure.
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    p->Signal(SIGTERM);
    p->Wait(std::chrono::seconds(10));
  }
}

void BM_CollectProgram(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Program& p = TheProgram();
  // A copy, so that a failed load of one count does not mark the shared program as broken for the
  // other counts.
  std::string error = p.error;
  if (!error.empty() || !Loaded(p, n, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  ::grpc::GenericStub stub(p.channel);
  rpc::CollectRequest req;
  req.set_task_id(TaskID(n));
  const ::grpc::ByteBuffer request = Serialized(req);
  size_t bytes = 0;
  int messages = 0;
  for (auto _ : state) {
    // Only a call that finds the list empty records: the first iteration fills it, the second sees
    // replies and passes null, so later iterations do not pay for keeping them.
    std::vector<::grpc::ByteBuffer>* keep = p.replies[n].empty() ? &p.replies[n] : nullptr;
    StreamCall call(stub, kCollectMethod, request, keep);
    if (auto st = call.Wait(); !st.ok()) {
      state.SkipWithError(("collect failed: " + st.error_message()).c_str());
      return;
    }
    bytes = call.bytes();
    messages = call.messages();
  }
  state.SetItemsProcessed(state.iterations() * n);
  // Uses the size of the last call for all iterations: 3 iterations with a last call of 20,000
  // bytes report 60,000.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["messages"] = messages;
  state.counters["bytes_per_metric"] = static_cast<double>(bytes) / n;
}

// Answers every call with the prepared replies of one Collect.
class ReplayService final : public ::grpc::CallbackGenericService {
 public:
  explicit ReplayService(const std::vector<::grpc::ByteBuffer>* replies) : replies_(replies) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    // One reactor serves one call: it reads the request, writes the replies one after another and
    // deletes itself in OnDone, the last callback gRPC makes on it.
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const std::vector<::grpc::ByteBuffer>* replies) : replies_(replies) {
        StartRead(&in_);
      }
      void OnReadDone(bool ok) override {
        if (!ok) return;
        Next();
      }
      void OnWriteDone(bool ok) override {
        if (!ok) {
          Finish(::grpc::Status(::grpc::StatusCode::UNKNOWN, "write failed"));
          return;
        }
        Next();
      }
      void OnDone() override { delete this; }

     private:
      // Each finished write triggers the next, as only one may be pending. With two replies, the
      // read sends number 0, the first OnWriteDone sends number 1, and the second finds next_ at 2
      // and finishes the call with OK.
      void Next() {
        if (next_ == replies_->size()) {
          Finish(::grpc::Status::OK);
          return;
        }
        // The buffer being written must live until OnWriteDone, hence a member. The copy leaves
        // the shared list intact for the following calls.
        out_ = (*replies_)[next_++];
        StartWrite(&out_);
      }
      const std::vector<::grpc::ByteBuffer>* replies_;
      size_t next_ = 0;
      ::grpc::ByteBuffer in_;
      ::grpc::ByteBuffer out_;
    };
    return new Reactor(replies_);
  }

 private:
  // Not owned: the list must outlive the server. Here it belongs to the shared Program.
  const std::vector<::grpc::ByteBuffer>* replies_;
};

void BM_EchoOfCollect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Program& p = TheProgram();
  const std::vector<::grpc::ByteBuffer>& replies = p.replies[n];
  if (replies.empty()) {
    state.SkipWithError("run BM_CollectProgram first (it records the replies)");
    return;
  }
  // Declared before the server so that it is destroyed after it; the server keeps using the
  // service while it runs.
  ReplayService replay(&replies);
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free one, and BuildAndStart() stores the choice here, so the
  // client channel has to be created after it.
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&replay);
  auto server = builder.BuildAndStart();
  ::grpc::GenericStub stub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                 ::grpc::InsecureChannelCredentials()));
  rpc::CollectRequest req;
  req.set_task_id(TaskID(n));
  const ::grpc::ByteBuffer request = Serialized(req);
  size_t bytes = 0;
  for (auto _ : state) {
    StreamCall call(stub, kEchoMethod, request, nullptr);
    if (auto st = call.Wait(); !st.ok()) {
      state.SkipWithError(("echo failed: " + st.error_message()).c_str());
      // Leaves the loop without returning, so the server is still shut down below.
      break;
    }
    bytes = call.bytes();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  server->Shutdown();
}

void BM_CollectInProcess(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  v2::ProcessSettings settings;
  settings.name = "mock-v2";
  auto run = zelk::testing::v2inprocess::Run::Start(std::make_shared<v2::MockCollector>(settings),
                                                    "mock-v2", "1.0.0", {});
  if (!run) {
    state.SkipWithError(run.error().Text().c_str());
    return;
  }
  auto collector = rpc::NewCollectorChannelClient((*run)->Channel());
  const zelk::pkg::sync::Context ctx;
  rpc::LoadCollectorRequest load;
  // A fixed id is enough, since every run of this function starts a plugin of its own.
  load.set_task_id("bench");
  load.set_json_config(TaskConfig(n));
  if (auto r = collector->Load(ctx, load, {}); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  rpc::CollectRequest req;
  req.set_task_id("bench");
  for (auto _ : state) {
    auto stream = collector->Collect(ctx, req, {});
    int got = 0;
    for (;;) {
      auto msg = (*stream)->Recv();
      // The end of the stream and an error both leave the loop here; a stream cut short then shows
      // up as a count that differs from n.
      if (!msg) break;
      got += msg->metric_set_size();
    }
    if (got != n) {
      state.SkipWithError("short collect");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  (void)rpc::NewControllerChannelClient((*run)->Channel())->Kill(ctx, {}, {});
  (*run)->Wait(std::chrono::seconds(10));
}

// The iteration count is pinned because each one starts a whole process, while the manual time
// covers only part of that cost.
BENCHMARK(BM_Handshake)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
// The work happens on gRPC's threads and in another process, so wall time is what counts.
BENCHMARK(BM_CollectProgram)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
// Has to stay registered after BM_CollectProgram, whose run fills the replies for the same counts.
BENCHMARK(BM_EchoOfCollect)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();
BENCHMARK(BM_CollectInProcess)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The in-process runs write their handshake lines to standard output too; keep the report clean.
  zelk::plugin_lib::v2::runner::Seams().out = [](std::string_view) {};
  // The output hook must be replaced before this call, since the benchmarks it runs start the
  // in-process plugins.
  return zelk::bench::support::RunBenchmarks(argc, argv);
}
