// Plugin library v1 as the daemon meets it: the test plugin programs run for real and are driven
// through their command line, standard output, standard error, gRPC and HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "grpc/common/credentials.h"
#include "testing/certs/certs.h"
#include "testing/plugins/plugin_process.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace zelk::testing::plugins {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using json = nlohmann::json;
using support::FreePort;

// Limit for a program to print its first line or, where it is not meant to serve, to end.
constexpr auto kStart = seconds(30);

// A plugin started with a launch argument whose handshake has been read.
struct Running {
  PluginProcess process;
  std::string handshake;
  json doc;
  std::string address;
};

// Returns once one line of standard output has been read. Whether that line is a proper handshake
// is left to the caller: text that is not JSON still gives a Running, with an empty address.
Result<Running> StartServing(const std::string& path, const std::vector<std::string>& args,
                             const std::vector<std::string>& env = {}) {
  auto p = PluginProcess::Start(path, args, env);
  if (!p) return Unexpected(p.error());
  auto line = p->ReadLine(kStart);
  if (!line) {
    // No line came, so the short wait collects the exit status for the message; -1 stands for a
    // program that has not ended by then.
    auto status = p->Wait(seconds(5));
    return Failf("no handshake (status {}), standard error:\n{}", status ? *status : -1,
                 p->Stderr());
  }
  // The false turns off exceptions, so text that is not JSON yields a discarded value, for which
  // is_object() is false.
  Running r{std::move(*p), *line, json::parse(*line, nullptr, false), ""};
  if (r.doc.is_object() && r.doc.contains("ListenAddress")) {
    r.address = r.doc["ListenAddress"].get<std::string>();
  }
  return r;
}

// Creating a channel does not connect yet; a plugin that cannot be reached shows up as the status
// of the first call. Without creds the channel is plain text.
std::shared_ptr<::grpc::Channel> Dial(const std::string& address,
                                      std::shared_ptr<::grpc::ChannelCredentials> creds = nullptr) {
  return ::grpc::CreateChannel(address, creds ? creds : ::grpc::InsecureChannelCredentials());
}

// A template because each plugin kind has its own generated service with its own Kill, and the
// stubs share no type that declares it.
template <typename Stub>
::grpc::Status KillCall(Stub& stub) {
  ::grpc::ClientContext ctx;
  // Without a deadline a plugin that hangs would block the test for good.
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
  rpc::KillArg arg;
  arg.set_reason("test done");
  rpc::ErrReply reply;
  return stub.Kill(&ctx, arg, &reply);
}

// One HTTP/1.1 request to 127.0.0.1:`port`; the status code and the body.
std::pair<int, std::string> HttpCall(int port, const std::string& method,
                                     const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits each read to 10 seconds; a read that runs out returns -1 and ends the loop below with
  // what has arrived.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {0, ""};
  }
  // "Connection: close" asks the server to close after its answer, and that end of file is what
  // stops the read loop.
  const std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  int status = 0;
  // In "HTTP/1.1 200 OK" the status code starts at offset 9 and is three characters long. A
  // shorter answer leaves 0, the same code a failed connect gives.
  if (resp.size() > 12) status = std::atoi(resp.substr(9, 3).c_str());
  size_t body = resp.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : resp.substr(body + 4)};
}

TEST(HandshakeTest, CollectorWithEmptyArgumentPrintsOneHandshakeLineFirst) {
  auto r = StartServing(MockCollectorPath(), {"{}"});
  ASSERT_TRUE(r) << r.error().Text();
  // The whole line is matched, so the order of the keys counts as well as their values. The port
  // is left open but must not be 0: the address has to name the port really bound, not the request
  // for a free one.
  const RE2 want(
      R"(\{"Meta":\{"Type":0,"Name":"mock","Version":1,"RPCType":2,"RPCVersion":"1\.0\.1",)"
      R"("ConcurrencyCount":5,"Exclusive":false,"Unsecure":true,"CacheTTL":0,"RoutingStrategy":0,)"
      R"("CertPath":"","KeyPath":"","TLSEnabled":false,"RootCertPaths":""\},)"
      R"("ListenAddress":"127\.0\.0\.1:[1-9][0-9]*","PprofAddress":"0","Type":0,"State":0,)"
      R"("ErrorMessage":""\})");
  EXPECT_TRUE(RE2::FullMatch(r->handshake, want)) << r->handshake;

  auto stub = rpc::Collector::NewStub(Dial(r->address));
  ASSERT_TRUE(KillCall(*stub).ok());
  // Wait gives an unset status when its deadline passes, and that is not equal to 0, so one check
  // covers both a hanging program and a bad exit.
  EXPECT_EQ(r->process.Wait(seconds(15)), 0);
  // Nothing else was written on standard output.
  EXPECT_EQ(r->process.ReadAll(seconds(5)), "");
}

TEST(HandshakeTest, ListenPortOfTheLaunchArgumentIsUsed) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  // The flag comes first, then the JSON argument, then a second positional one that must change
  // nothing. The port travels as a string inside the JSON, for example {"ListenPort":"4000"}.
  auto r = StartServing(MockCollectorPath(),
                        {"-log-level", "4", R"({"ListenPort":")" + std::to_string(port) + "\"}",
                         "a second positional argument is ignored"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->address, "127.0.0.1:" + std::to_string(port));
  auto stub = rpc::Collector::NewStub(Dial(r->address));
  ::grpc::ClientContext ctx;
  rpc::ErrReply reply;
  EXPECT_TRUE(stub->Ping(&ctx, rpc::Empty(), &reply).ok());
  ASSERT_TRUE(KillCall(*stub).ok());
  EXPECT_EQ(r->process.Wait(seconds(15)), 0);
}

TEST(HandshakeTest, BadCommandLinesEndWithStatusOneAndNoHandshake) {
  struct Case {
    std::vector<std::string> args;
    std::string in_stderr;
  };
  // The first three arguments fail as JSON: a wrong field type, broken syntax, and a wrong type
  // for the whole value. The last two fail at the flags, one unknown and one with a value that is
  // no number.
  const Case cases[] = {
      {{R"({"LogLevel":"5"})"},
       "json: cannot unmarshal string into Go struct field Arg.LogLevel of type int"},
      {{"not json"}, "invalid character 'o' in literal null (expecting 'u')"},
      {{"[1]"}, "json: cannot unmarshal array into Go value of type Arg"},
      {{"-no-such-flag", "{}"}, "flag provided but not defined: -no-such-flag"},
      // Standard error is a pipe here: every entry is one line of the key=value layout.
      {{"-log-level", "high", "{}"},
       R"(msg="invalid value \"high\" for flag -log-level: parse error")"},
  };
  for (const Case& c : cases) {
    auto p = PluginProcess::Start(MockCollectorPath(), c.args);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Wait(kStart), 1) << c.args[0];
    const std::string out = p->ReadAll(seconds(5));
    EXPECT_EQ(out.find("{\"Meta\""), std::string::npos) << out;
    EXPECT_NE(p->Stderr().find(c.in_stderr), std::string::npos) << p->Stderr();
    EXPECT_NE(p->Stderr().find(" level=error "), std::string::npos) << p->Stderr();
    EXPECT_NE(p->Stderr().find("_block=StartCollector"), std::string::npos) << p->Stderr();
  }
}

TEST(HandshakeTest, APortInUseIsFatal) {
  // Hold a port the way another program would.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which lets the kernel choose a free port; getsockname reads back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  auto p = PluginProcess::Start(MockCollectorPath(), {R"({"ListenPort":")" + port + "\"}"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kStart), 1);
  // Closed only after the plugin has ended; released earlier, the port could be bound and the
  // plugin would start.
  close(fd);
  EXPECT_EQ(p->ReadAll(seconds(5)), "");
  // A taken port is logged at fatal level, unlike the bad command lines, which are logged at error
  // level; the exit status is 1 for both.
  EXPECT_NE(p->Stderr().find(" level=fatal "), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("listen tcp 127.0.0.1:" + port + ": bind: address already in use"),
            std::string::npos)
      << p->Stderr();
}

TEST(HandshakeTest, StreamingCollectorAnnouncesItsKindAndRefusesBadDurations) {
  auto r = StartServing(MockStreamCollectorPath(), {"{}"});
  ASSERT_TRUE(r) << r.error().Text();
  // Type 3 marks the streaming collector; the plain collector's handshake has Type 0, the
  // processor's 1 and the publisher's 2. RPCType is 3 where the plain collector has 2.
  EXPECT_EQ(r->doc["Type"], 3);
  EXPECT_EQ(r->doc["Meta"]["Type"], 3);
  EXPECT_EQ(r->doc["Meta"]["RPCType"], 3);
  EXPECT_EQ(r->doc["Meta"]["Name"], "mock-streaming");
  auto stub = rpc::StreamCollector::NewStub(Dial(r->address));
  ASSERT_TRUE(KillCall(*stub).ok());
  EXPECT_EQ(r->process.Wait(seconds(15)), 0);

  // "five" is no duration text, while "0s" and "-1s" are well formed but not positive. All three
  // must end the program before a handshake.
  for (const char* bad : {"five", "0s", "-1s"}) {
    auto p = PluginProcess::Start(MockStreamCollectorPath(), {"-max-collect-duration", bad, "{}"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(kStart), 1) << bad;
    EXPECT_EQ(p->ReadAll(seconds(5)), "") << bad;
    EXPECT_NE(p->Stderr().find("_block=StartStreamCollector"), std::string::npos) << p->Stderr();
  }
}

// Each test gets a collector process of its own, so a test may kill it.
class CollectorRpcTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the body may use running_ and stub_
  // unchecked.
  void SetUp() override {
    auto r = StartServing(MockCollectorPath(), {"{}"});
    ASSERT_TRUE(r) << r.error().Text();
    running_.emplace(std::move(*r));
    stub_ = rpc::Collector::NewStub(Dial(running_->address));
  }

  // Builds a request for one metric whose configuration decides the reply: "count" metrics of the
  // kind "kind".
  static rpc::MetricsArg Request(const std::string& kind, int64_t count) {
    rpc::MetricsArg arg;
    rpc::Metric* m = arg.add_metrics();
    for (const char* e : {"zelk", "mock", "foo"}) m->add_namespace_()->set_value(e);
    (*m->mutable_config()->mutable_stringmap())["kind"] = kind;
    (*m->mutable_config()->mutable_intmap())["count"] = count;
    m->mutable_timestamp()->set_sec(1);
    m->mutable_lastadvertisedtime()->set_sec(1);
    return arg;
  }

  std::optional<Running> running_;
  std::unique_ptr<rpc::Collector::Stub> stub_;
};

TEST_F(CollectorRpcTest, PolicyCollectStreamAndKill) {
  rpc::GetConfigPolicyReply policy;
  {
    ::grpc::ClientContext ctx;
    ASSERT_TRUE(stub_->GetConfigPolicy(&ctx, rpc::Empty(), &policy).ok());
  }
  // Asserted before at(), because at() of a protobuf map aborts the program on a missing key.
  ASSERT_EQ(policy.string_policy().count("zelk.mock"), 1u);
  const auto& strings = policy.string_policy().at("zelk.mock");
  EXPECT_EQ(strings.key_size(), 2);
  EXPECT_EQ(strings.rules().at("name").default_(), "mock");
  // has_default() tells a rule without a default from one whose default is an empty text, which
  // default_() alone could not.
  EXPECT_TRUE(strings.rules().at("name").has_default());
  EXPECT_FALSE(strings.rules().at("kind").has_default());
  EXPECT_EQ(policy.integer_policy().at("zelk.mock").rules().count("count"), 1u);

  {
    ::grpc::ClientContext ctx;
    rpc::MetricsReply reply;
    ASSERT_TRUE(stub_->CollectMetrics(&ctx, Request("int64", 2), &reply).ok());
    ASSERT_EQ(reply.metrics_size(), 2);
    // Values count up from 7 within the reply, so the second of two metrics carries 8.
    EXPECT_EQ(reply.metrics(1).int64_data(), 8);
    EXPECT_EQ(reply.metrics(0).tags().at("mock"), "true");
  }
  {
    // A value kind the protocol cannot carry fails the call.
    ::grpc::ClientContext ctx;
    rpc::MetricsReply reply;
    ::grpc::Status st = stub_->CollectMetrics(&ctx, Request("int8", 1), &reply);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "unsupported type: 7 given in metric data");
  }
  {
    ::grpc::ClientContext ctx;
    auto reader = stub_->CollectMetricsAsStream(&ctx, Request("float64", 250));
    // The 250 metrics do not come in one reply: they are split at 100, and the last chunk holds
    // the remaining 50.
    std::vector<int> chunks;
    rpc::MetricsReply chunk;
    while (reader->Read(&chunk)) chunks.push_back(chunk.metrics_size());
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(chunks, (std::vector<int>{100, 100, 50}));
  }
  {
    ::grpc::ClientContext ctx;
    rpc::GetMetricTypesArg arg;
    rpc::MetricsReply reply;
    ASSERT_TRUE(stub_->GetMetricTypes(&ctx, arg, &reply).ok());
    EXPECT_EQ(reply.metrics_size(), 3);
  }
  // Wait allows 15 seconds, so this clock is what shows that a kill ends the program promptly,
  // within 5.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(KillCall(*stub_).ok());
  EXPECT_EQ(running_->process.Wait(seconds(15)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
}

// A call by its full path with an empty request, whatever the path names.
::grpc::Status CallPath(const std::shared_ptr<::grpc::Channel>& channel, const std::string& path) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
  ::grpc::ByteBuffer request(nullptr, 0);
  ::grpc::ByteBuffer response;
  // UnaryCall reports through a callback while ctx, request and response live on this stack, so
  // the function must not return before the promise is set. The deadline makes sure that the
  // callback comes.
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&ctx, path, ::grpc::StubOptions(), &request, &response,
                 [&done](::grpc::Status st) { done.set_value(std::move(st)); });
  return done.get_future().get();
}

TEST(UnknownCallsTest, ServicesAndMethodsThePluginLacksAreNamedInTheStatus) {
  struct Case {
    std::string path;
    std::string message;
  };
  struct Program {
    std::string path;
    std::vector<Case> cases;
  };
  // Two refusals are told apart: a service the program does not have at all, and its own service
  // with a method it lacks. The generated Collector stub has no Publish to call, so the paths are
  // given as text.
  const Program programs[] = {
      {MockCollectorPath(),
       {{"/rpc.Processor/Process", "unknown service rpc.Processor"},
        {"/rpc.Collector/Publish", "unknown method Publish for service rpc.Collector"},
        {"/rpc.StreamCollector/StreamMetrics", "unknown service rpc.StreamCollector"}}},
      {MockStreamCollectorPath(),
       {{"/rpc.Collector/CollectMetrics", "unknown service rpc.Collector"},
        {"/rpc.StreamCollector/CollectMetrics",
         "unknown method CollectMetrics for service rpc.StreamCollector"}}},
  };
  for (const Program& program : programs) {
    auto r = StartServing(program.path, {"{}"});
    ASSERT_TRUE(r) << r.error().Text();
    auto channel = Dial(r->address);
    for (const Case& c : program.cases) {
      const ::grpc::Status st = CallPath(channel, c.path);
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << c.path;
      EXPECT_EQ(st.error_message(), c.message) << c.path;
    }
    // The refusals leave the plugin serving its own service.
    ::grpc::ClientContext ctx;
    rpc::ErrReply reply;
    rpc::KillArg kill;
    // Kill has to go to the service this program has; sent to the other one it would be refused
    // like the paths above.
    const std::string service =
        program.path == MockCollectorPath() ? "Collector" : "StreamCollector";
    ::grpc::Status st = service == "Collector"
                            ? rpc::Collector::NewStub(channel)->Kill(&ctx, kill, &reply)
                            : rpc::StreamCollector::NewStub(channel)->Kill(&ctx, kill, &reply);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(r->process.Wait(seconds(15)), 0);
  }
}

TEST(HeartbeatTest, WithoutPingsThePluginEndsAfterThreeMissedChecks) {
  auto r = StartServing(MockCollectorPath(), {R"({"LogLevel":3})"},
                        {R"(ZELK_MOCK_COLLECTOR={"ping_timeout":"150ms"})"});
  ASSERT_TRUE(r) << r.error().Text();
  // Nothing pings the plugin, so with a check every 150ms the third miss comes after about 450ms.
  // Ending this way counts as a regular end, with status 0.
  EXPECT_EQ(r->process.Wait(seconds(30)), 0) << r->process.Stderr();
  const std::string err = r->process.Stderr();
  const RE2 timeout_line(
      R"( level=warning msg="Heartbeat timeout" check-duration=150ms count=([0-9]) )"
      R"(ping-timeout-limit=3\n)");
  std::vector<std::string> counts;
  // FindAndConsume moves rest past each match, so the loop collects the counts in order and ends
  // when no line is left. rest points into err, which must stay unchanged meanwhile.
  re2::StringPiece rest(err);
  for (std::string count; RE2::FindAndConsume(&rest, timeout_line, &count);) {
    counts.push_back(count);
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3"})) << err;
  const size_t expired = err.find(R"( level=error msg="heartbeat timeout expired!")");
  ASSERT_NE(expired, std::string::npos) << err;
  EXPECT_GT(expired, err.rfind("count=3"));
}

TEST(StreamTest, BatchesOfThreeAndErrorsOfTheirOwn) {
  // The plugin sends a reply when it holds 3 metrics or when 400ms have passed; the two streams
  // below tell these triggers apart.
  auto r = StartServing(MockStreamCollectorPath(),
                        {"-max-metrics-buffer", "3", "-max-collect-duration", "400ms", "{}"});
  ASSERT_TRUE(r) << r.error().Text();
  auto stub = rpc::StreamCollector::NewStub(Dial(r->address));

  // Opens a stream and requests one metric. With "batches" 1 and an interval of an hour the
  // collector sends a single batch, so the split into replies comes from the plugin's buffering.
  // ctx must outlive the returned stream.
  auto open = [&](::grpc::ClientContext& ctx, int64_t per_batch, int64_t error_every) {
    // Metadata has to be in the context before StreamMetrics starts the call.
    ctx.AddMetadata("task-id", "task-1");
    auto stream = stub->StreamMetrics(&ctx);
    rpc::CollectArg arg;
    rpc::Metric* m = arg.mutable_metrics_arg()->add_metrics();
    for (const char* e : {"zelk", "mock", "stream", "foo"}) m->add_namespace_()->set_value(e);
    auto& ints = *m->mutable_config()->mutable_intmap();
    ints["per_batch"] = per_batch;
    ints["batches"] = 1;
    ints["error_every"] = error_every;
    (*m->mutable_config()->mutable_stringmap())["interval"] = "1h";
    EXPECT_TRUE(stream->Write(arg));
    return stream;
  };
  {
    ::grpc::ClientContext ctx;
    auto stream = open(ctx, 7, 0);
    std::vector<int> sizes;
    std::vector<std::chrono::steady_clock::time_point> at;
    rpc::CollectReply reply;
    // Stops at three replies, because a fourth Read would block: the collector keeps the stream
    // open after its last batch.
    while (sizes.size() < 3 && stream->Read(&reply)) {
      sizes.push_back(reply.metrics_reply().metrics_size());
      at.push_back(std::chrono::steady_clock::now());
    }
    // Two replies of three at once; the seventh waits for the timer.
    EXPECT_EQ(sizes, (std::vector<int>{3, 3, 1}));
    if (at.size() == 3) {
      // The timer is set to 400ms; asking for just 100ms leaves room for a timer that started
      // earlier and for a late second read.
      EXPECT_GE(at[2] - at[1], milliseconds(100));
    }
    // The stream would not end on its own, so Finish would wait for good without the cancel.
    ctx.TryCancel();
    stream->Finish();
  }
  {
    ::grpc::ClientContext ctx;
    auto stream = open(ctx, 1, 1);
    rpc::CollectReply reply;
    // The one metric does not fill the buffer of three and waits for the timer, while the error is
    // sent at once; it therefore arrives first and in a reply without metrics.
    ASSERT_TRUE(stream->Read(&reply));
    EXPECT_FALSE(reply.has_metrics_reply());
    EXPECT_EQ(reply.error().error(), "mock stream error 1");
    ctx.TryCancel();
    stream->Finish();
  }
  ASSERT_TRUE(KillCall(*stub).ok());
  EXPECT_EQ(r->process.Wait(seconds(15)), 0);
}

TEST(TlsTest, MutualTlsRefusesClientsWithoutAcceptedCertificates) {
  auto certs = zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // RootCertPaths names the authority that client certificates are checked against; the three
  // pings below test that check from the client's side.
  json arg = {{"TLSEnabled", true},
              {"CertPath", certs->server.cert},
              {"KeyPath", certs->server.key},
              {"RootCertPaths", certs->ca.cert}};
  auto r = StartServing(MockCollectorPath(), {arg.dump()});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->doc["Meta"]["TLSEnabled"], true);
  EXPECT_EQ(r->doc["Meta"]["CertPath"], certs->server.cert);
  EXPECT_EQ(r->doc["Meta"]["RootCertPaths"], certs->ca.cert);
  // Unsecure stays true with TLS on, just as in the handshake without TLS; TLSEnabled is the field
  // that tells the two apart.
  EXPECT_EQ(r->doc["Meta"]["Unsecure"], true);

  // SslCredentialsOptions takes the PEM text itself, not a path, so the file is read here.
  auto ca_pem = [&] {
    std::ifstream in(certs->ca.cert);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Dials anew with the given credentials. A refused TLS handshake has no error of its own here:
  // it shows as a Ping that is not ok.
  auto ping = [&](std::shared_ptr<::grpc::ChannelCredentials> creds) {
    auto stub = rpc::Collector::NewStub(Dial(r->address, std::move(creds)));
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(10));
    rpc::ErrReply reply;
    return stub->Ping(&ctx, rpc::Empty(), &reply);
  };
  // No client certificate.
  ::grpc::SslCredentialsOptions no_cert;
  // This client does accept the server's certificate, so the failure lies in the missing client
  // certificate.
  no_cert.pem_root_certs = ca_pem;
  EXPECT_FALSE(ping(::grpc::SslCredentials(no_cert)).ok());
  // A certificate of another authority.
  auto other = zelk::grpc::common::BuildCredentials(zelk::grpc::common::SecurityTLSExtended(
      certs->other_client.cert, certs->other_client.key, zelk::grpc::common::SecureSide::kClient,
      {certs->ca.cert}));
  ASSERT_TRUE(other) << other.error().Text();
  // This client trusts the right authority too; what differs is who signed its own certificate.
  EXPECT_FALSE(ping(other->Channel()).ok());
  // The accepted client.
  auto good = zelk::grpc::common::BuildCredentials(zelk::grpc::common::SecurityTLSExtended(
      certs->client.cert, certs->client.key, zelk::grpc::common::SecureSide::kClient,
      {certs->ca.cert}));
  ASSERT_TRUE(good) << good.error().Text();
  ::grpc::Status st = ping(good->Channel());
  // Serves as the counter-check: without it, a plugin that refused everybody would pass the two
  // checks above.
  EXPECT_TRUE(st.ok()) << st.error_message();

  auto stub = rpc::Collector::NewStub(Dial(r->address, good->Channel()));
  ASSERT_TRUE(KillCall(*stub).ok());
  EXPECT_EQ(r->process.Wait(seconds(15)), 0);
}

TEST(TlsTest, RootFolderEntriesAreNamedByTheirCleanedPathAndTrustedQuietly) {
  auto certs = zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // The folder gets one certificate, one text file and one subfolder, so the plugin meets a usable
  // entry, an unusable one and one to be skipped.
  const std::string roots = certs->dir() + "/roots";
  std::filesystem::create_directories(roots + "/sub");
  std::filesystem::copy_file(certs->ca.cert, roots + "/ca.pem");
  { std::ofstream(roots + "/notes.txt") << "no certificate here\n"; }
  // Debug level; the folder is named with a trailing slash.
  json arg = {{"TLSEnabled", true},
              {"CertPath", certs->server.cert},
              {"KeyPath", certs->server.key},
              {"RootCertPaths", roots + "/"},
              {"LogLevel", 5}};
  auto r = StartServing(MockCollectorPath(), {arg.dump()});
  ASSERT_TRUE(r) << r.error().Text();
  // The files are read in name order, so once the text file's line is there, every line about
  // the roots is.
  EXPECT_TRUE(
      r->process.WaitForStderr("Didn't find any usable certificates in cert file", seconds(20)));
  r->process.Kill();
  const std::string err = r->process.Stderr();
  EXPECT_NE(err.find("Skipping second level directory found among certificate files"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("path=" + roots + "/sub"), std::string::npos) << err;
  EXPECT_NE(err.find("Didn't find any usable certificates in cert file"), std::string::npos) << err;
  EXPECT_NE(err.find("path=" + roots + "/notes.txt"), std::string::npos) << err;
  // The folder was given with a trailing slash; a plain join with another slash would give
  // "roots//notes.txt".
  EXPECT_EQ(err.find(roots + "//"), std::string::npos) << err;
  // The daemon's own announcements of what it trusts are not the plugin's.
  EXPECT_EQ(err.find("Explicitly trusting CA"), std::string::npos) << err;
  EXPECT_EQ(err.find("overriding system CA certificates"), std::string::npos) << err;
}

TEST(TlsTest, Tls12OffersOnlyTheTwoRsaSuites) {
  auto certs = zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // The two suites exchange keys with RSA, so this server needs an RSA pair.
  const std::string crt = certs->dir() + "/rsa.crt", key = certs->dir() + "/rsa.key";
  std::string output;
  // -nodes leaves the key without a passphrase, so it can be loaded unattended. A self-signed
  // certificate is enough, because openssl s_client carries on after a failed verification.
  auto made = zelk::testing::certs::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
       "-days", "1", "-subj", "/CN=127.0.0.1"},
      &output);
  ASSERT_TRUE(made && *made == 0) << output;
  json arg = {
      {"TLSEnabled", true}, {"CertPath", crt}, {"KeyPath", key}, {"RootCertPaths", certs->ca.cert}};
  auto r = StartServing(MockCollectorPath(), {arg.dump()});
  ASSERT_TRUE(r) << r.error().Text();
  // The ECDHE suite works with the same RSA certificate, so its refusal is down to the suites the
  // plugin offers, not to the key. "Cipher is (NONE)" is what s_client prints when no suite was
  // agreed.
  for (const auto& [cipher, want] :
       {std::pair<std::string, std::string>{"ECDHE-RSA-AES128-GCM-SHA256", "Cipher is (NONE)"},
        {"AES128-GCM-SHA256", "Cipher is AES128-GCM-SHA256"},
        {"AES256-GCM-SHA384", "Cipher is AES256-GCM-SHA384"}}) {
    // -tls1_2 pins the version: under TLS 1.3 the -cipher list does not apply, and the handshake
    // could succeed with another suite.
    auto rc = zelk::testing::certs::RunProgram(
        {"openssl", "s_client", "-connect", r->address, "-tls1_2", "-cipher", cipher, "-cert",
         certs->client.cert, "-key", certs->client.key},
        &output);
    ASSERT_TRUE(rc) << rc.error().Text();
    EXPECT_NE(output.find(want), std::string::npos) << cipher << "\n" << output;
  }
  r->process.Kill();
}

TEST(TlsTest, BadSecuritySettingsEndWithStatusTwo) {
  auto certs = zelk::testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const std::string missing = certs->dir() + "/missing";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // In turn: a root path that does not exist; -tls=false, which still ends in the error about the
  // missing pair; a certificate without TLS enabled; and a key file that cannot be opened.
  const Case cases[] = {
      {{json{{"TLSEnabled", true},
             {"CertPath", certs->server.cert},
             {"KeyPath", certs->server.key},
             {"RootCertPaths", missing}}
            .dump()},
       "unable to read root CAs: unable to process CA cert source path " + missing + ": stat " +
           missing + ": no such file or directory\n"},
      {{"-tls=false", "{}"}, "failed to enable TLS for plugin - need both CertPath and KeyPath\n"},
      {{json{{"CertPath", certs->server.cert}}.dump()},
       "excessive arguments given - CertPath and KeyPath are unused with TLS not enabled\n"},
      {{json{{"TLSEnabled", true}, {"CertPath", certs->server.cert}, {"KeyPath", missing}}.dump()},
       "unable to setup credentials for plugin - loading key pair failed: open " + missing +
           ": no such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto p = PluginProcess::Start(MockCollectorPath(), c.args);
    ASSERT_TRUE(p);
    // Status 2 sets these apart from bad command lines, which end with 1.
    EXPECT_EQ(p->Wait(kStart), 2) << c.args[0];
    EXPECT_EQ(p->ReadAll(seconds(5)), "");
    // The whole of standard error is compared: the message stands alone, without the level and
    // _block fields of a log entry.
    EXPECT_EQ(p->Stderr(), c.text);
  }
}

TEST(DiagnosticsTest, WithoutArgumentACollectorPrintsItsReport) {
  // One rule with a default and one without show how the DEFAULT column is filled or left blank.
  // Line breaks between JSON values are harmless.
  const std::string env = R"(ZELK_MOCK_COLLECTOR={"metrics":["/zelk/mock/foo"],"policy":[
      {"ns":["zelk","mock"],"key":"name","type":"string","default":"mock"},
      {"ns":["zelk","mock"],"key":"value","type":"integer"}]})";
  auto p = PluginProcess::Start(MockCollectorPath(), {}, {env});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kStart), 0) << p->Stderr();
  const std::string out = p->ReadAll(seconds(5));
  // Tabs and spaces are part of the expected text. It stops after "took " because the duration
  // that follows varies from run to run.
  const std::string table =
      "Config Policy:\n"
      "NAMESPACE \t KEY \t TYPE \t\t REQUIRED \t DEFAULT \t MINIMUM \t MAXIMUM\n"
      "zelk.mock \t name \t string \t false \t\t mock \t\t  \t\t \n"
      "zelk.mock \t value \t integer \t false \t\t  \t\t  \t\t \n"
      "printConfigPolicy took ";
  EXPECT_NE(out.find(table), std::string::npos) << out;
  EXPECT_TRUE(
      out.starts_with("Runtime Details:\n    PluginName: mock, Version: 1 \n"
                      "    RPC Type: gRPC, RPC Version: 1.0.1 \n"))
      << out;
  EXPECT_NE(out.find("Metric catalog will be updated to include: \n"
                     "    Namespace: /zelk/mock/foo \nprintMetricTypes took "),
            std::string::npos)
      << out;
  const std::string collected =
      "Metrics that can be collected right now are: \n"
      "    Namespace: /zelk/mock/foo" +
      std::string(16, ' ') + "  Type: int64" + std::string(5, ' ') +
      "  Value: 7 \nprintCollectMetrics took ";
  EXPECT_NE(out.find(collected), std::string::npos) << out;
  EXPECT_TRUE(RE2::PartialMatch(
      out, R"(through its issue tracker\.showDiagnostics took [0-9.]+(ns|µs|ms|s) \n\n$)"))
      << out;
}

TEST(DiagnosticsTest, ARequiredKeyTheConfigFlagLacksIsAWarningAndStatusOne) {
  // The first run gets no -config and the rule has no default, so nothing supplies the required
  // key.
  const std::string env = R"(ZELK_MOCK_COLLECTOR={"policy":[
      {"ns":["zelk","mock"],"key":"port","type":"integer","required":true}]})";
  auto p = PluginProcess::Start(MockCollectorPath(), {}, {env});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait(kStart), 1);
  const std::string out = p->ReadAll(seconds(5));
  EXPECT_NE(out.find("zelk.mock \t port \t integer \t true \t\t  \t\t  \t\t \n"), std::string::npos)
      << out;
  // The report breaks off after the policy table, before the catalogue, yet the closing "took"
  // line is still printed.
  EXPECT_EQ(out.find("Metric catalog"), std::string::npos) << out;
  EXPECT_NE(out.find("showDiagnostics took "), std::string::npos) << out;
  const std::string err = p->Stderr();
  // One entry, its lines joined by escapes in the quoted message.
  EXPECT_NE(err.find(R"(! Warning: \"port\" required by plugin and not provided in config \n)"
                     R"(! Please provide config in form of: -config )"
                     R"('{\"key\":\"kelly\", \"spirit-animal\":\"coatimundi\"}'\n)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("_block=StartCollector"), std::string::npos) << err;

  // Given by the flag (a JSON number), the report runs to its end.
  auto given = PluginProcess::Start(MockCollectorPath(), {"-config", R"({"port":8080})"}, {env});
  ASSERT_TRUE(given);
  // The environment is the same, so the flag makes the difference: with the port supplied the
  // status changes from 1 to 0 and the catalogue appears.
  EXPECT_EQ(given->Wait(kStart), 0) << given->Stderr();
  EXPECT_NE(given->ReadAll(seconds(5)).find("Metric catalog"), std::string::npos);
}

TEST(DiagnosticsTest, OtherKindsSayTheyHaveNone) {
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {MockStreamCollectorPath(),
       "Diagnostics not currently available for streaming collector plugins.\n"},
      {PassthroughProcessorPath(), "Diagnostics not currently available for processor plugins.\n"},
      {FilePublisherPath(), "Diagnostics not currently available for publisher plugins.\n"},
  };
  for (const Case& c : cases) {
    auto p = PluginProcess::Start(c.path, {});
    ASSERT_TRUE(p);
    // Having no diagnostics is not an error: status 0, and the sentence is all of standard output.
    EXPECT_EQ(p->Wait(kStart), 0) << p->Stderr();
    EXPECT_EQ(p->ReadAll(seconds(5)), c.text);
  }
}

TEST(ProcessorPublisherTest, PassThroughAndAppendToFile) {
  support::TempDir dir;
  const std::string file = dir.File("out.jsonl");

  auto proc = StartServing(PassthroughProcessorPath(), {"{}"});
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_EQ(proc->doc["Type"], 1);
  auto pub = StartServing(FilePublisherPath(), {"{}"});
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_EQ(pub->doc["Type"], 2);

  rpc::PubProcArg arg;
  rpc::Metric* m = arg.add_metrics();
  for (const char* e : {"zelk", "mock", "foo"}) m->add_namespace_()->set_value(e);
  m->set_int64_data(42);
  m->mutable_timestamp()->set_sec(1700000000);
  m->mutable_lastadvertisedtime()->set_sec(1700000000);
  (*arg.mutable_config()->mutable_stringmap())["add_tag"] = "seen=yes";

  auto processor = rpc::Processor::NewStub(Dial(proc->address));
  rpc::MetricsReply processed;
  {
    ::grpc::ClientContext ctx;
    ASSERT_TRUE(processor->Process(&ctx, arg, &processed).ok());
  }
  ASSERT_EQ(processed.metrics_size(), 1);
  EXPECT_EQ(processed.metrics(0).int64_data(), 42);
  // The processor's tag comes from "seen=yes", split into key seen and value yes; the data stays
  // 42.
  EXPECT_EQ(processed.metrics(0).tags().at("seen"), "yes");

  auto publisher = rpc::Publisher::NewStub(Dial(pub->address));
  // The publisher gets the processor's output, not the original metric, so the tag found in the
  // file has gone through both plugins.
  rpc::PubProcArg publish;
  *publish.mutable_metrics() = processed.metrics();
  (*publish.mutable_config()->mutable_stringmap())["file"] = file;
  (*publish.mutable_config()->mutable_stringmap())["task-id"] = "task-9";
  (*publish.mutable_config()->mutable_intmap())["limit"] = 3;
  // Published twice to show that the second call appends a line and does not overwrite the first.
  for (int i = 0; i < 2; ++i) {
    ::grpc::ClientContext ctx;
    rpc::ErrReply reply;
    ASSERT_TRUE(publisher->Publish(&ctx, publish, &reply).ok());
    EXPECT_EQ(reply.error(), "");
  }
  std::ifstream in(file);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["task_id"], "task-9");
  EXPECT_EQ(lines[0]["config"]["limit"], 3);
  EXPECT_EQ(lines[0]["metrics"][0]["namespace"], "/zelk/mock/foo");
  EXPECT_EQ(lines[0]["metrics"][0]["data"], 42);
  EXPECT_EQ(lines[0]["metrics"][0]["data_type"], "int64");
  EXPECT_EQ(lines[0]["metrics"][0]["tags"]["seen"], "yes");
  EXPECT_EQ(lines[0]["metrics"][0]["timestamp"], "2023-11-14T22:13:20Z");

  // A failure of the plugin is the reply's text; the call succeeds.
  (*publish.mutable_config()->mutable_stringmap())["fail"] = "disk full";
  {
    ::grpc::ClientContext ctx;
    rpc::ErrReply reply;
    ASSERT_TRUE(publisher->Publish(&ctx, publish, &reply).ok());
    EXPECT_EQ(reply.error(), "disk full");
  }
  ASSERT_TRUE(KillCall(*processor).ok());
  ASSERT_TRUE(KillCall(*publisher).ok());
  EXPECT_EQ(proc->process.Wait(seconds(15)), 0);
  EXPECT_EQ(pub->process.Wait(seconds(15)), 0);
}

// What a publish of `metrics` through the unary call appends to the file, and what the same
// metrics sent in `chunks` (with each chunk's configuration) append: the line must be the same.
TEST(ProcessorPublisherTest, AStreamedPublishWritesTheLineAUnaryOneWrites) {
  support::TempDir dir;
  auto pub = StartServing(FilePublisherPath(), {"{}"});
  ASSERT_TRUE(pub) << pub.error().Text();
  auto publisher = rpc::Publisher::NewStub(Dial(pub->address));

  rpc::PubProcArg batch;
  // The seven metrics differ in data kind, version, time, unit and namespace, so a field lost or
  // mixed up between chunks would show as a difference between the two lines.
  for (int i = 0; i < 7; ++i) {
    rpc::Metric* m = batch.add_metrics();
    // Elements holding the usual separators make the namespace text pick another one.
    for (std::string e : {"zelk", i == 3 ? "a/b|c" : "mock", i == 5 ? "\u00e9t\u00e9" : "v"}) {
      m->add_namespace_()->set_value(e);
    }
    m->add_namespace_()->set_value("m" + std::to_string(i));
    m->set_version(i % 2 + 1);
    if (i % 3 == 0) {
      m->set_float64_data(i + 0.25);
    } else if (i % 3 == 1) {
      // Quotes must be escaped in JSON, and some encoders escape <, & and > too; the check at the
      // end reads the text back.
      m->set_string_data("text \"" + std::to_string(i) + "\" <&>");
    } else {
      m->set_int64_data(-i);
    }
    (*m->mutable_tags())["host"] = "h" + std::to_string(i % 2);
    (*m->mutable_tags())["plugin_running_on"] = "here";
    // Some metrics share a time, others differ in seconds or in nanoseconds only.
    m->mutable_timestamp()->set_sec(1700000000 + i / 3);
    // i / 3 adds 0 seconds for metrics 0 to 2, 1 for 3 to 5 and 2 for 6; metric 4 then differs
    // from 3 and 5 by 5 nanoseconds alone.
    m->mutable_timestamp()->set_nsec(i == 4 ? 5 : 0);
    m->set_unit(i % 2 ? "B" : "");
    m->set_description(i == 6 ? "last one" : "");
  }
  const std::string file = dir.File("out.jsonl");
  rpc::ConfigMap config;
  (*config.mutable_stringmap())["file"] = file;
  (*config.mutable_stringmap())["task-id"] = "task-1";
  (*config.mutable_intmap())["limit"] = 3;
  // Differs from config by one key, enough to show in the line which of the two was used.
  rpc::ConfigMap other = config;
  (*other.mutable_floatmap())["scale"] = 0.5;

  auto lines = [&] {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto unary = [&](const rpc::ConfigMap& cfg) {
    rpc::PubProcArg arg = batch;
    *arg.mutable_config() = cfg;
    ::grpc::ClientContext ctx;
    rpc::ErrReply reply;
    EXPECT_TRUE(publisher->Publish(&ctx, arg, &reply).ok());
    EXPECT_EQ(reply.error(), "");
  };

  // Holds the metrics from "from" up to but not including "to"; {7, 7} is a chunk without metrics.
  struct Chunk {
    int from, to;
    const rpc::ConfigMap* config;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    const rpc::ConfigMap& expected;  // the configuration the publish takes: the last chunk's
  };
  const Case cases[] = {
      {"one chunk", {{0, 7, &config}}, config},
      {"chunks of one configuration", {{0, 3, &config}, {3, 6, &config}, {6, 7, &config}}, config},
      {"the last chunk's configuration wins", {{0, 4, &config}, {4, 7, &other}}, other},
      {"an empty chunk at the end still brings its configuration",
       {{0, 3, &other}, {3, 7, &other}, {7, 7, &config}},
       config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a file makes the unary line the first and the streamed one the second.
    std::filesystem::remove(file);
    unary(c.expected);
    {
      ::grpc::ClientContext ctx;
      rpc::ErrReply reply;
      auto writer = publisher->PublishAsStream(&ctx, &reply);
      for (const Chunk& ch : c.chunks) {
        rpc::PubProcArg arg;
        for (int i = ch.from; i < ch.to; ++i) *arg.add_metrics() = batch.metrics(i);
        *arg.mutable_config() = *ch.config;
        ASSERT_TRUE(writer->Write(arg));
      }
      // Tells the plugin that no more chunks come; without it the plugin would wait for another
      // one and Finish would not return.
      ASSERT_TRUE(writer->WritesDone());
      ASSERT_TRUE(writer->Finish().ok());
      EXPECT_EQ(reply.error(), "");
    }
    auto got = lines();
    // Two lines in all: the chunks together must make one line, not one each.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], got[0]);
  }
  // The texts the line is made of, checked once.
  auto line = json::parse(lines()[0]);
  // Both "/" and "|" occur in "a/b|c", so the namespace is joined by "%" instead; metric 5 has
  // neither and keeps "/".
  EXPECT_EQ(line["metrics"][3]["namespace"], "%zelk%a/b|c%v%m3");
  EXPECT_EQ(line["metrics"][5]["namespace"], "/zelk/mock/\u00e9t\u00e9/m5");
  EXPECT_EQ(line["metrics"][4]["timestamp"], "2023-11-14T22:13:21.000000005Z");
  EXPECT_EQ(line["metrics"][1]["data"], "text \"1\" <&>");

  ASSERT_TRUE(KillCall(*publisher).ok());
  EXPECT_EQ(pub->process.Wait(seconds(15)), 0);
}

TEST(ProcessorPublisherTest, TimesAreWrittenInUtcWithTheirNanoseconds) {
  support::TempDir dir;
  const std::string file = dir.File("out.jsonl");
  auto pub = StartServing(FilePublisherPath(), {"{}"});
  ASSERT_TRUE(pub) << pub.error().Text();
  auto publisher = rpc::Publisher::NewStub(Dial(pub->address));

  struct Case {
    std::optional<std::pair<int64_t, int64_t>> time;  // seconds and nanoseconds, if set
    // Trailing zeros of the fraction are dropped: 120000000 ns gives .12 and 500 ns gives
    // .0000005. With -1 s and 5 ns the nanoseconds count forward from 23:59:59 on the last day of
    // 1969.
    const char* text;
  };
  // In one batch, in this order: times of one second, of the next, of the same again, before 1970
  // and unset.
  const Case cases[] = {
      {{{1700000000, 0}}, "2023-11-14T22:13:20Z"},
      {{{1700000000, 120000000}}, "2023-11-14T22:13:20.12Z"},
      {{{1700000000, 999999999}}, "2023-11-14T22:13:20.999999999Z"},
      {{{1700000001, 1}}, "2023-11-14T22:13:21.000000001Z"},
      {{{1700000001, 1}}, "2023-11-14T22:13:21.000000001Z"},
      {{{1700000000, 500}}, "2023-11-14T22:13:20.0000005Z"},
      {{{-1, 5}}, "1969-12-31T23:59:59.000000005Z"},
      {{{0, 0}}, "1970-01-01T00:00:00Z"},
      {std::nullopt, "0001-01-01T00:00:00Z"},
  };
  rpc::PubProcArg arg;
  for (const auto& c : cases) {
    rpc::Metric* m = arg.add_metrics();
    m->add_namespace_()->set_value("t");
    if (c.time) {
      // mutable_timestamp() creates the field even for zeros, so {0, 0} is written as 1970 while
      // an unset time becomes year 1.
      m->mutable_timestamp()->set_sec(c.time->first);
      m->mutable_timestamp()->set_nsec(c.time->second);
    }
  }
  (*arg.mutable_config()->mutable_stringmap())["file"] = file;
  ::grpc::ClientContext ctx;
  rpc::ErrReply reply;
  ASSERT_TRUE(publisher->Publish(&ctx, arg, &reply).ok());
  EXPECT_EQ(reply.error(), "");
  std::ifstream in(file);
  std::string text;
  ASSERT_TRUE(std::getline(in, text));
  auto line = json::parse(text);
  // The whole batch is one line. Its size is asserted first, because the loop indexes the metrics
  // by case number.
  ASSERT_EQ(line["metrics"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(line["metrics"][i]["timestamp"], cases[i].text) << "metric " << i;
  }
  ASSERT_TRUE(KillCall(*publisher).ok());
  EXPECT_EQ(pub->process.Wait(seconds(15)), 0);
}

TEST(StandAloneTest, ServesTheHandshakeOverHttpAndProfilingOnlyWhenAsked) {
  for (bool pprof : {false, true}) {
    const int port = FreePort();
    auto p = PluginProcess::Start(MockCollectorPath(),
                                  {"-stand-alone", "-stand-alone-port", std::to_string(port),
                                   pprof ? R"({"Pprof":true})" : "{}"});
    ASSERT_TRUE(p);
    auto line = p->ReadLine(kStart);
    ASSERT_TRUE(line) << p->Stderr();
    // In this mode standard output names an address instead of the handshake, and the handshake is
    // the body of the HTTP answer.
    EXPECT_EQ(*line, "Preamble URL: 127.0.0.1:" + std::to_string(port));
    auto [status, body] = HttpCall(port, "POST", "/anything");
    EXPECT_EQ(status, 200);
    json doc = json::parse(body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << body;
    EXPECT_TRUE(body.ends_with("}\n"));
    const std::string pprof_address = doc["PprofAddress"];
    auto [cmd_status, cmdline] = HttpCall(port, "GET", "/debug/pprof/cmdline");
    EXPECT_EQ(cmd_status, 200);
    if (!pprof) {
      EXPECT_EQ(pprof_address, "0");
      EXPECT_EQ(cmdline, body);  // no profiling pages when profiling was not asked for
    } else {
      // With profiling on, the same path on the handshake's port answers with the command line
      // instead of the handshake.
      EXPECT_NE(cmdline.find("-stand-alone"), std::string::npos) << cmdline;
      // PprofAddress is read as a bare port number here, so the assertion also refuses the "0"
      // that stands for no profiling.
      const int pport = std::atoi(pprof_address.c_str());
      ASSERT_GT(pport, 0) << pprof_address;
      auto [s1, b1] = HttpCall(pport, "GET", "/debug/pprof/cmdline");
      EXPECT_EQ(s1, 200);
      EXPECT_NE(b1.find(MockCollectorPath()), std::string::npos) << b1;
      // On the profiling port the method and path do matter: a POST is refused, the bare folder is
      // redirected and an unknown page is not found.
      EXPECT_EQ(HttpCall(pport, "POST", "/debug/pprof/cmdline").first, 405);
      EXPECT_EQ(HttpCall(pport, "GET", "/debug/pprof").first, 301);
      EXPECT_EQ(HttpCall(pport, "GET", "/debug/pprof/nothing").first, 404);
    }
    // A plugin in this mode still serves gRPC at the address in the document, and Kill ends it as
    // it does one started with a plain launch argument.
    auto stub = rpc::Collector::NewStub(Dial(doc["ListenAddress"].get<std::string>()));
    ASSERT_TRUE(KillCall(*stub).ok());
    EXPECT_EQ(p->Wait(seconds(15)), 0);
  }
}

}  // namespace
}  // namespace zelk::testing::plugins
