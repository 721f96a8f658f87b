/*
 * Runs the real test plugin program and checks, over gRPC, that each behaviour a test can ask for
 * has its promised effect. A test starts the program with a JSON behaviour, connects to the
 * address in its handshake, makes calls, and compares the replies, the exit status and often the
 * call log, a file that the child process writes and the test polls. Failed starts are checked
 * through the error text of TestPlugin::Start.
 */
#include "testing/v1testplugin/test_plugin.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "grpc/common/credentials.h"
#include "pkg/rpcutil/rpcutil.h"
#include "testing/certs/certs.h"
#include "testing/support/temp_dir.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace zelk::testing::v1testplugin {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace common = ::zelk::grpc::common;
using ::zelk::testing::support::TempDir;

std::shared_ptr<::grpc::Channel> Connect(const TestPlugin& plugin,
                                         std::shared_ptr<::grpc::ChannelCredentials> creds) {
  std::string addr = plugin.ListenAddress();
  auto colon = addr.rfind(':');
  auto conn = pkg::rpcutil::GetClientConnectionWithCreds(
      addr.substr(0, colon), std::stoi(addr.substr(colon + 1)), std::move(creds));
  return conn.value();
}

// A client context with a deadline, as the daemon's calls have.
std::unique_ptr<::grpc::ClientContext> Ctx(milliseconds timeout = seconds(20)) {
  // gRPC allows one call per context, so each call needs a new one. In `Ctx().get()` the temporary
  // lives to the end of the full expression, which covers a blocking unary call but not a stream.
  auto ctx = std::make_unique<::grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

// Builds the namespace zelk, req, `last`. The first two elements are the same for every metric
// made here, so the tests tell metrics apart by element 2.
rpc::Metric Requested(const std::string& last) {
  rpc::Metric m;
  for (const char* e : {"zelk", "req"}) m.add_namespace_()->set_value(e);
  m.add_namespace_()->set_value(last);
  m.set_version(2);
  return m;
}

TEST(TestPluginTest, CollectorHandshakeCallsCallLogAndKill) {
  TempDir tmp;
  const std::string log = tmp.File("calls.jsonl");
  // The call log path goes into the behaviour so that the child process writes to a file this test
  // can read.
  auto plugin =
      TestPlugin::Start(json{{"type", "collector"},
                             {"name", "probe"},
                             {"version", 3},
                             {"stdout_lines", {"starting up"}},
                             {"tags", {{"host", "h1"}}},
                             {"call_log", log}}
                            .dump(),
                        R"({"LogLevel":4,"PingTimeoutDuration":6000000000,"NoDaemon":false,)"
                        R"("Pprof":false,"CertPath":"","KeyPath":"","RootCertPaths":"",)"
                        R"("TLSEnabled":false})");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
  EXPECT_EQ(plugin->LinesBefore(), std::vector<std::string>{"starting up"});
  json hs = json::parse(plugin->HandshakeLine());
  EXPECT_EQ(hs["Meta"]["Name"], "probe");
  EXPECT_EQ(hs["Meta"]["Version"], 3);
  EXPECT_EQ(hs["Meta"]["RPCVersion"], "1.0.1");
  EXPECT_EQ(hs["Meta"]["Type"], 0);
  EXPECT_EQ(hs["Meta"]["RPCType"], 2);
  EXPECT_EQ(hs["Meta"]["TLSEnabled"], false);
  EXPECT_EQ(hs["Meta"]["Unsecure"], true);
  EXPECT_EQ(hs["Meta"]["ConcurrencyCount"], 5);
  EXPECT_EQ(hs["Type"], 0);
  EXPECT_EQ(hs["State"], 0);
  EXPECT_EQ(hs["PprofAddress"], "0");
  // The port differs from run to run, so only the host part is compared.
  EXPECT_TRUE(plugin->ListenAddress().starts_with("127.0.0.1:")) << plugin->ListenAddress();

  auto stub = rpc::Collector::NewStub(Connect(*plugin, nullptr));
  rpc::ErrReply err;
  ASSERT_TRUE(stub->Ping(Ctx().get(), rpc::Empty(), &err).ok());
  EXPECT_EQ(err.error(), "");

  // Without a metric count the requested metrics come back with values.
  rpc::MetricsArg req;
  *req.add_metrics() = Requested("a");
  *req.add_metrics() = Requested("b");
  rpc::MetricsReply reply;
  auto ctx = Ctx();
  // Metadata has to be on the context before the call starts; the call log is checked for it
  // below.
  ctx->AddMetadata("task-id", "t-1");
  ASSERT_TRUE(stub->CollectMetrics(ctx.get(), req, &reply).ok());
  ASSERT_EQ(reply.metrics_size(), 2);
  EXPECT_EQ(reply.metrics(1).namespace_(2).value(), "b");
  EXPECT_EQ(reply.metrics(1).int64_data(), 1);
  EXPECT_EQ(reply.metrics(1).version(), 2);
  EXPECT_EQ(reply.metrics(1).tags().at("host"), "h1");
  EXPECT_GT(reply.metrics(1).timestamp().sec(), 0);

  rpc::MetricsReply types;
  ASSERT_TRUE(stub->GetMetricTypes(Ctx().get(), rpc::GetMetricTypesArg(), &types).ok());
  // This request names no metrics, so the count is the program's default of 3, and the last one,
  // at index 2, ends in "metric2". Types carry no value, hence DATA_NOT_SET.
  ASSERT_EQ(types.metrics_size(), 3);
  EXPECT_EQ(types.metrics(2).namespace_(2).value(), "metric2");
  EXPECT_EQ(types.metrics(2).data_case(), rpc::Metric::DATA_NOT_SET);

  // Only the Collector service is served.
  auto processor = rpc::Processor::NewStub(Connect(*plugin, nullptr));
  EXPECT_EQ(processor->Ping(Ctx().get(), rpc::Empty(), &err).error_code(),
            ::grpc::StatusCode::UNIMPLEMENTED);

  // The three lines are Ping, CollectMetrics and GetMetricTypes, in call order. The refused
  // Processor call leaves none.
  auto lines = ReadCallLog(log, 3, seconds(10));
  ASSERT_EQ(lines.size(), 3u);
  json ping = json::parse(lines[0]);
  EXPECT_EQ(ping["method"], "Ping");
  EXPECT_EQ(ping["request"], json::object());
  json collect = json::parse(lines[1]);
  EXPECT_EQ(collect["method"], "CollectMetrics");
  EXPECT_EQ(collect["request"]["metrics"][0]["Namespace"][2]["Value"], "a");
  // An array, because a gRPC metadata key can occur more than once in a call.
  EXPECT_EQ(collect["metadata"]["task-id"], json::array({"t-1"}));
  EXPECT_EQ(json::parse(lines[2])["method"], "GetMetricTypes");

  rpc::KillArg kill;
  kill.set_reason("daemon exiting");
  ASSERT_TRUE(stub->Kill(Ctx().get(), kill, &err).ok());
  // Waiting for the exit first means the log is complete when it is read next, with the Kill
  // request as its fourth and last line.
  EXPECT_EQ(plugin->Wait(seconds(20)), 0);
  EXPECT_EQ(json::parse(ReadCallLog(log, 4, seconds(1)).back())["request"]["Reason"],
            "daemon exiting");
}

TEST(TestPluginTest, CollectAsStreamChunksAndErrors) {
  // No type is given; the program then serves the Collector service.
  auto plugin =
      TestPlugin::Start(R"({"metrics":250,"namespace":["x"],"value":1.5,"value_kind":"float32"})");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
  auto stub = rpc::Collector::NewStub(Connect(*plugin, nullptr));
  auto ctx = Ctx();
  auto stream = stub->CollectMetricsAsStream(ctx.get(), rpc::MetricsArg());
  std::vector<int> sizes;
  for (rpc::MetricsReply chunk; stream->Read(&chunk);) sizes.push_back(chunk.metrics_size());
  ASSERT_TRUE(stream->Finish().ok());
  // 250 metrics leave in chunks of at most 100: 100 + 100 + 50.
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));

  auto failing = TestPlugin::Start(R"({"metrics":250,"delay_ms":1,)"
                                   R"("chunk_error":{"index":1,"text":"disk gone"}})");
  ASSERT_TRUE(failing.has_value()) << failing.error().Text();
  stub = rpc::Collector::NewStub(Connect(*failing, nullptr));
  ctx = Ctx();
  stream = stub->CollectMetricsAsStream(ctx.get(), rpc::MetricsArg());
  std::vector<std::string> errors;
  for (rpc::MetricsReply chunk; stream->Read(&chunk);) errors.push_back(chunk.error());
  // The index counts from zero, so of the three chunks the second carries the error. It is a field
  // of the reply and does not end the stream: a third chunk follows.
  EXPECT_EQ(errors, (std::vector<std::string>{"", "disk gone", ""}));

  auto broken = TestPlugin::Start(R"({"fail":"no collector today"})");
  ASSERT_TRUE(broken.has_value()) << broken.error().Text();
  stub = rpc::Collector::NewStub(Connect(*broken, nullptr));
  rpc::MetricsReply reply;
  ::grpc::Status st = stub->CollectMetrics(Ctx().get(), rpc::MetricsArg(), &reply);
  // Here the failure is the status of the call itself, with the chosen text as its message. Ping
  // below still succeeds, so the behaviour does not touch it.
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "no collector today");
  rpc::ErrReply err;
  EXPECT_TRUE(stub->Ping(Ctx().get(), rpc::Empty(), &err).ok());
}

TEST(TestPluginTest, StreamMetricsOverMutualTls) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs.has_value()) << certs.error().Text();
  TempDir tmp;
  const std::string log = tmp.File("calls.jsonl");
  // The launch argument turns TLS on with the server's pair. RootCertPaths joins two paths with a
  // colon, and the first does not exist.
  json arg = {{"LogLevel", 2},
              {"CertPath", certs->server.cert},
              {"KeyPath", certs->server.key},
              {"RootCertPaths", "/nonexistent-but-skipped:" + certs->ca.cert},
              {"TLSEnabled", true}};
  // A missing CA path stops the credentials: the plugin refuses to start.
  auto refused = TestPlugin::Start(R"({"type":"streaming-collector"})", arg.dump());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("status 1"), std::string::npos) << refused.error().Text();

  // Nothing but the CA path changes, so the start that now succeeds shows that the missing path
  // caused the refusal.
  arg["RootCertPaths"] = certs->ca.cert;
  auto plugin = TestPlugin::Start(json{{"type", "streaming-collector"},
                                       {"stream_errors", {"warming up"}},
                                       {"stream_interval_ms", 20},
                                       {"stream_end_after", 3},
                                       {"stream_end_error", "enough"},
                                       {"call_log", log}}
                                      .dump(),
                                  arg.dump());
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
  json hs = json::parse(plugin->HandshakeLine());
  EXPECT_EQ(hs["Meta"]["TLSEnabled"], true);
  EXPECT_EQ(hs["Meta"]["RPCType"], 3);
  EXPECT_EQ(hs["Type"], 3);

  // Mutual TLS needs both halves on the client too: its own pair to present, and the CA to check
  // the server's certificate against.
  auto client = common::BuildCredentials(common::SecurityTLSExtended(
      certs->client.cert, certs->client.key, common::SecureSide::kClient, {certs->ca.cert}));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto stub = rpc::StreamCollector::NewStub(Connect(*plugin, client->Channel()));

  // Without a client certificate the plugin refuses the connection.
  auto plaintext = rpc::StreamCollector::NewStub(Connect(*plugin, nullptr));
  rpc::ErrReply err;
  // UNAVAILABLE means the connection itself failed; a service that had received the call would
  // have answered with its own status.
  EXPECT_EQ(plaintext->Ping(Ctx().get(), rpc::Empty(), &err).error_code(),
            ::grpc::StatusCode::UNAVAILABLE);

  ::grpc::ClientContext ctx;  // long-lived: no deadline
  // This context must outlive the stream, so it is a local and not a temporary from Ctx().
  ctx.AddMetadata("task-id", "task-7");
  auto stream = stub->StreamMetrics(&ctx);
  rpc::CollectArg first;
  *first.mutable_metrics_arg()->add_metrics() = Requested("a");
  ASSERT_TRUE(stream->Write(first));
  rpc::CollectArg buffer;
  // A second message on the open stream changes a setting without naming metrics; the batches
  // expected below still hold the metric from the first message.
  buffer.set_maxmetricsbuffer(50);
  ASSERT_TRUE(stream->Write(buffer));

  // Unary calls are served while the stream is open.
  EXPECT_TRUE(stub->Ping(Ctx().get(), rpc::Empty(), &err).ok());

  std::vector<std::string> got;
  // Read returns false once the plugin ends the stream, which it does after three batches; Finish
  // then yields the closing status.
  for (rpc::CollectReply r; stream->Read(&r);) {
    // A reply holds either metrics or an error. Both become text, such as "batch:1:a" or
    // "error:warming up", so that one comparison checks content and order together.
    got.push_back(r.has_metrics_reply()
                      ? "batch:" + std::to_string(r.metrics_reply().metrics_size()) + ":" +
                            r.metrics_reply().metrics(0).namespace_(2).value()
                      : "error:" + r.error().error());
  }
  ::grpc::Status st = stream->Finish();
  // The text from stream_end_error arrives as the message of the final status, not as one more
  // reply.
  EXPECT_EQ(st.error_message(), "enough");
  EXPECT_EQ(got,
            (std::vector<std::string>{"error:warming up", "batch:1:a", "batch:1:a", "batch:1:a"}));

  auto lines = ReadCallLog(log, 2, seconds(10));
  std::vector<json> stream_calls;
  for (const auto& l : lines) {
    json j = json::parse(l);
    // The unary Ping is logged in the same file, so the lines are filtered by method before they
    // are counted.
    if (j["method"] == "StreamMetrics") stream_calls.push_back(j);
  }
  ASSERT_EQ(stream_calls.size(), 2u);
  EXPECT_EQ(stream_calls[0]["metadata"]["task-id"], json::array({"task-7"}));
  // The number comes back as the string "50" because protobuf's JSON form writes 64-bit integers
  // as strings.
  EXPECT_EQ(stream_calls[1]["request"], json::parse(R"({"MaxMetricsBuffer":"50"})"));
}

TEST(TestPluginTest, KillWhileAStreamIsOpenEndsStreamAndProcess) {
  // The type may also be given as a number: 3 is what the handshake reports for
  // "streaming-collector" in the test above.
  auto plugin = TestPlugin::Start(R"({"type":3,"metrics":2,"stream_interval_ms":10})");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
  auto stub = rpc::StreamCollector::NewStub(Connect(*plugin, nullptr));
  ::grpc::ClientContext ctx;
  auto stream = stub->StreamMetrics(&ctx);
  ASSERT_TRUE(stream->Write(rpc::CollectArg()));
  rpc::CollectReply batch;
  // One batch has to arrive before Kill is sent, otherwise the stream might not be running yet.
  // The request names no metrics, so the configured count of 2 sets the batch size.
  ASSERT_TRUE(stream->Read(&batch));
  EXPECT_EQ(batch.metrics_reply().metrics_size(), 2);

  // A second stream that the client abandons leaves the plugin serving.
  auto abandoned_ctx = std::make_unique<::grpc::ClientContext>();
  auto abandoned = stub->StreamMetrics(abandoned_ctx.get());
  // Reading first makes sure the plugin is serving this stream; a cancel sent earlier could end
  // the call before it got there.
  ASSERT_TRUE(abandoned->Read(&batch));
  abandoned_ctx->TryCancel();
  EXPECT_FALSE(abandoned->Finish().ok());

  rpc::ErrReply err;
  rpc::KillArg kill;
  kill.set_reason("unsubscription event");
  ASSERT_TRUE(stub->Kill(Ctx().get(), kill, &err).ok());
  EXPECT_EQ(err.error(), "");
  // The stream ends (the plugin ends it on its way out) and the process exits.
  while (stream->Read(&batch)) {
  }
  // Finish comes after Read has returned false, when no replies are left. Its status is not
  // checked, only that the stream ends and the process then exits with 0.
  stream->Finish();
  EXPECT_EQ(plugin->Wait(seconds(20)), 0);
}

TEST(TestPluginTest, PublisherAndProcessor) {
  TempDir tmp;
  const std::string log = tmp.File("calls.jsonl");
  auto publisher = TestPlugin::Start(
      json{{"type", "publisher"}, {"fail", "sink full"}, {"call_log", log}}.dump());
  ASSERT_TRUE(publisher.has_value()) << publisher.error().Text();
  auto pub = rpc::Publisher::NewStub(Connect(*publisher, nullptr));
  rpc::ErrReply err;
  auto ctx = Ctx();
  // `err` is filled in when Finish returns, so it must live as long as the writer and holds
  // nothing useful before that.
  auto writer = pub->PublishAsStream(ctx.get(), &err);
  for (int n : {100, 1}) {
    rpc::PubProcArg chunk;
    for (int i = 0; i < n; ++i) *chunk.add_metrics() = Requested("m");
    (*chunk.mutable_config()->mutable_stringmap())["k"] = "v";
    ASSERT_TRUE(writer->Write(chunk));
  }
  // Tells the plugin that no more chunks follow; it can then send its single reply, which Finish
  // waits for.
  ASSERT_TRUE(writer->WritesDone());
  ASSERT_TRUE(writer->Finish().ok());
  // For a publisher the "fail" text travels in the reply while the call's status is OK, unlike
  // CollectMetrics, where it becomes the status.
  EXPECT_EQ(err.error(), "sink full");
  auto lines = ReadCallLog(log, 2, seconds(10));
  ASSERT_EQ(lines.size(), 2u);
  // Each chunk gets its own log line, so the sizes 100 and 1 stay apart instead of adding up to
  // 101.
  EXPECT_EQ(json::parse(lines[0])["request"]["Metrics"].size(), 100u);
  EXPECT_EQ(json::parse(lines[1])["request"]["Metrics"].size(), 1u);
  EXPECT_EQ(json::parse(lines[1])["request"]["Config"]["StringMap"]["k"], "v");

  auto processor = TestPlugin::Start(R"({"type":1})");
  ASSERT_TRUE(processor.has_value()) << processor.error().Text();
  auto proc = rpc::Processor::NewStub(Connect(*processor, nullptr));
  rpc::PubProcArg in;
  *in.add_metrics() = Requested("p");
  rpc::MetricsReply out;
  ASSERT_TRUE(proc->Process(Ctx().get(), in, &out).ok());
  ASSERT_EQ(out.metrics_size(), 1);
  // The processor returns the metric it was given.
  EXPECT_EQ(out.metrics(0).namespace_(2).value(), "p");
}

TEST(TestPluginTest, SlowAndSilentBehaviours) {
  auto plugin = TestPlugin::Start(R"({"no_ping":true,"ignore_sigterm":true,"delay_ms":60000,)"
                                  R"("delay_methods":["GetConfigPolicy"]})");
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
  auto stub = rpc::Collector::NewStub(Connect(*plugin, nullptr));
  rpc::ErrReply err;
  // With no_ping the call gets no answer, so the client's 300 ms deadline is what ends it.
  EXPECT_EQ(stub->Ping(Ctx(milliseconds(300)).get(), rpc::Empty(), &err).error_code(),
            ::grpc::StatusCode::DEADLINE_EXCEEDED);
  rpc::GetConfigPolicyReply policy;
  // delay_methods limits the 60 s delay to this method; 300 ms is far too short for it.
  EXPECT_EQ(stub->GetConfigPolicy(Ctx(milliseconds(300)).get(), rpc::Empty(), &policy).error_code(),
            ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // Kill is not delayed and still ends the process while other calls hang.
  rpc::KillArg kill;
  plugin->Signal(SIGTERM);
  // An empty result means the process still runs 200 ms after SIGTERM, so the signal was ignored.
  EXPECT_FALSE(plugin->Wait(milliseconds(200)).has_value());
  ASSERT_TRUE(stub->Kill(Ctx().get(), kill, &err).ok());
  EXPECT_EQ(plugin->Wait(seconds(20)), 0);

  // The short handshake timeout replaces the default of 20 s, which this start would otherwise use
  // up in full.
  auto silent = TestPlugin::Start(R"({"silent":true})", "", milliseconds(300));
  ASSERT_FALSE(silent.has_value());
  // This text, unlike "ended with status", is chosen when the process was still running at the
  // deadline.
  EXPECT_EQ(silent.error().Text(), "no handshake from the test plugin in time");
}

// SIGTERM ends the program whatever its calls are doing: with a Ping that hangs, and after the
// client of that Ping has gone.
TEST(TestPluginTest, SigtermEndsAProcessWhosePingHangs) {
  // The first round keeps the client waiting in Ping when the signal comes; the second cancels the
  // call and drops the stub beforehand.
  for (const bool client_gone : {false, true}) {
    TempDir tmp;
    const std::string log = tmp.File("calls.jsonl");
    auto plugin = TestPlugin::Start(json{{"no_ping", true}, {"call_log", log}}.dump());
    ASSERT_TRUE(plugin.has_value()) << plugin.error().Text();
    auto stub = rpc::Collector::NewStub(Connect(*plugin, nullptr));
    // 60 s is well beyond the 10 s wait for the exit, so the call cannot end by its own deadline
    // first.
    auto ctx = Ctx(seconds(60));
    ::grpc::Status ping_status;
    // Declared after everything it captures by reference, so on an early return it is destroyed,
    // and joined, before those objects go.
    std::jthread ping([&] {
      rpc::ErrReply err;
      ping_status = stub->Ping(ctx.get(), rpc::Empty(), &err);
    });
    // The log line proves that the Ping has reached the plugin. A signal sent sooner might find no
    // hanging call.
    ASSERT_EQ(ReadCallLog(log, 1, seconds(10)).size(), 1u);
    if (client_gone) {
      ctx->TryCancel();
      // Assigning an empty jthread joins the old one, so the thread has left the stub before it is
      // reset.
      ping = std::jthread();
      stub.reset();
    }
    plugin->Signal(SIGTERM);
    // Death by the signal itself, reported as 128 plus its number: 143 where SIGTERM is 15. An
    // ordinary exit would give a smaller status.
    EXPECT_EQ(plugin->Wait(seconds(10)), 128 + SIGTERM) << client_gone;
    // Joins before ping_status is read, since the thread writes it. In the second round the thread
    // is already joined and this does nothing.
    ping = std::jthread();
    EXPECT_FALSE(ping_status.ok()) << client_gone;
  }
}

TEST(TestPluginTest, StartFailures) {
  // `want` is looked up inside the error text, for example "status 7" in "test plugin ended with
  // status 7 before its handshake".
  struct Case {
    const char* what;
    std::string behaviour, launch_arg, want;
  } cases[] = {
      {"chosen exit", R"({"exit_before_handshake":7,"stdout_lines":["x"]})", "", "status 7"},
      {"exit 0", R"({"exit_before_handshake":0})", "", "status 0"},
      {"unknown behaviour key", R"({"metricz":1})", "", "status 1"},
      {"argument not an object", "", "[1]", "status 1"},
      {"TLS without a pair", "", R"({"TLSEnabled":true})", "status 2"},
      {"pair without TLS", "", R"({"CertPath":"c","KeyPath":"k"})", "status 2"},
  };
  for (const Case& c : cases) {
    auto plugin = TestPlugin::Start(c.behaviour, c.launch_arg);
    ASSERT_FALSE(plugin.has_value()) << c.what;
    EXPECT_NE(plugin.error().Text().find(c.want), std::string::npos)
        << c.what << ": " << plugin.error().Text();
  }
  std::string out;
  // A program that could not be run gives -1 here, which cannot pass for exit status 0.
  EXPECT_EQ(testing::certs::RunProgram({TestPluginPath(), "--help"}, &out).value_or(-1), 0);
  EXPECT_NE(out.find("ZELK_TEST_PLUGIN"), std::string::npos);
}

}  // namespace
}  // namespace zelk::testing::v1testplugin
