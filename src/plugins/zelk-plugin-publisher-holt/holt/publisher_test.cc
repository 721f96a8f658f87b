// The holt publisher started as the daemon starts a compiled-in plugin and driven over its
// in-process channel, sending to the fake holt service and the fake OTLP collector on loopback.
#include "plugins/zelk-plugin-publisher-holt/holt/publisher.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"
#include "testing/otlp/fake_collector.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/v2inprocess/inprocess.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::holt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
namespace rpc = ::zelk::plugin_lib::v2::pluginrpc;
namespace certs = ::zelk::testing::certs;
namespace fakeholt = ::zelk::testing::holt;
namespace otlp = ::zelk::testing::otlp;
using ::zelk::testing::support::ReadAll;

// Turns three input bytes into four characters of the standard alphabet and fills a short last
// group with "=". The text "pem" is the bytes 70 65 6d in hex, which split into the six-bit values
// 28, 6, 21 and 45 and give "cGVt"; "pe" gives "cGU=", and empty input gives an empty string.
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to an unsigned byte matters because plain char may be signed: a byte of 0x80 or
    // more would otherwise widen to a negative number and set bits that belong to the other
    // characters of its group.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A context for one call that ends with the call.
class CallContext {
 public:
  // The 30 seconds are a backstop. They exceed the 3 second limits that SetUp gives the publisher,
  // so a load or publish that hangs is ended by the publisher's own limit and the test sees that
  // error.
  explicit CallContext(std::chrono::nanoseconds limit = 30s)
      : parts_(pkg::sync::WithTimeout(pkg::sync::Context(), limit)) {}
  ~CallContext() { parts_.second(); }
  const pkg::sync::Context& get() const { return parts_.first; }

 private:
  std::pair<pkg::sync::Context, pkg::sync::CancelFunc> parts_;
};

// Builds a metric named "/host/load/" plus the leaf, with a fixed time, unit and tag, so that a
// test can compare a whole payload as text. The second count 1614834367 is the
// 2021-03-04T05:06:07Z that the JSON test expects.
rpc::Metric Metric(const std::string& leaf, double value) {
  rpc::Metric m;
  for (const char* e : {"host", "load"}) m.add_namespace_()->set_value(e);
  m.add_namespace_()->set_value(leaf);
  m.mutable_value()->set_v_double(value);
  m.mutable_timestamp()->set_sec(1614834367);
  m.set_unit("1");
  (*m.mutable_tags())["k"] = "v";
  return m;
}

// Points the OTLP trust anchor at the test CA for the life of the suite.
class HoltPublisherTest : public ::testing::Test {
 protected:
  // The certificates come first because both servers are started from them. A failed ASSERT
  // returns from here at once and leaves the later pointers null, which the deletes in
  // TearDownTestSuite accept.
  static void SetUpTestSuite() {
    auto c = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = new certs::Certs(std::move(*c));
    auto holt = fakeholt::FakeHolt::Start(*certs_);
    ASSERT_TRUE(holt) << holt.error().Text();
    holt_ = holt->release();
    // OtlpExportsCarryTheAuthorityAndTheToken expects this name as the authority of an export,
    // although OtelConfig dials 127.0.0.1.
    auto collector = otlp::FakeCollector::Start(*certs_, {.dns_name = "metrics-collector"});
    ASSERT_TRUE(collector) << collector.error().Text();
    collector_ = collector->release();
    ::setenv("ZELK_HOLT_OTEL_CA_FILE", certs_->ca.cert.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("ZELK_HOLT_OTEL_CA_FILE");
    // Deleted in the reverse order of their making, so that the certificates outlive the servers
    // started with them.
    delete collector_;
    delete holt_;
    delete certs_;
  }

  // Starts a new plugin for each test, while the two fake servers are shared by the suite. Tests
  // therefore take a count of what a server has recorded before they publish and look at what was
  // added after it.
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    // Lifts a refusal that an earlier test may have left on the shared collector; without this the
    // outcome of a test could depend on the order in which the tests run.
    collector_->Refuse(grpc::Status::OK);
    // Short limits, so that a collector that cannot be reached fails the load quickly and a
    // service that does not answer fails the publish quickly.
    auto run = ::zelk::testing::v2inprocess::Run::Start(
        std::static_pointer_cast<plugin::Publisher>(
            std::make_shared<Publisher>(Limits{.load = 3s, .publish = 3s})),
        std::string(kName), std::string(kVersion), {});
    ASSERT_TRUE(run) << run.error().Text();
    run_ = std::move(*run);
    client_ = rpc::NewPublisherChannelClient(run_->Channel());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so there may be no plugin to
    // stop.
    if (!run_) return;
    CallContext ctx;
    // Asks the plugin to end through its controller service and then waits for exit code 0. Each
    // test thus also checks an orderly shutdown, including those that leave tasks loaded.
    ASSERT_TRUE(rpc::NewControllerChannelClient(run_->Channel())->Kill(ctx.get(), {}, {}));
    EXPECT_EQ(run_->Wait(10s), 0);
  }

  // The holt path's configuration for `endpoint` with the suite's client certificate.
  static nlohmann::json HoltConfig(const std::string& endpoint) {
    // The certificate set holds file paths, while the configuration wants the contents in Base64,
    // so each file is read and encoded here.
    return {{"endpoint", endpoint},
            {"certs",
             {{"CaPublic", Base64(ReadAll(certs_->ca.cert))},
              {"ClientPublic", Base64(ReadAll(certs_->client.cert))},
              {"ClientPrivate", Base64(ReadAll(certs_->client.key))}}}};
  }
  static nlohmann::json OtelConfig() {
    return {{"host", "127.0.0.1"}, {"port", collector_->port()}, {"token", "T"}};
  }

  Result<void> Load(const std::string& task, const nlohmann::json& config) {
    rpc::LoadPublisherRequest req;
    req.set_task_id(task);
    req.set_json_config(config.dump());
    CallContext ctx;
    auto r = client_->Load(ctx.get(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  Result<void> Unload(const std::string& task) {
    rpc::UnloadPublisherRequest req;
    req.set_task_id(task);
    CallContext ctx;
    auto r = client_->Unload(ctx.get(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  // Sends the metrics as a single request on a new stream, so one call here is one batch for the
  // publisher. Send reports just a failure to hand the request over; the verdict on the publish
  // comes from CloseAndRecv, which ends the sending side and waits for the reply.
  Result<void> Publish(const std::string& task, const std::vector<rpc::Metric>& metrics) {
    CallContext ctx;
    auto stream = client_->Publish(ctx.get(), {});
    if (!stream) return Unexpected(stream.error());
    rpc::PublishRequest req;
    req.set_task_id(task);
    for (const auto& m : metrics) *req.add_metric_set() = m;
    if (auto sent = (*stream)->Send(std::move(req)); !sent) return sent;
    auto r = (*stream)->CloseAndRecv();
    if (!r) return Unexpected(r.error());
    return {};
  }

  // Returns the messages recorded after the first "before" ones: with 3 before and 5 now, the last
  // two. The min keeps the start iterator inside the vector if the count is larger than what is
  // there, which gives an empty result.
  static std::vector<fakeholt::SentMessage> SentSince(size_t before) {
    auto all = holt_->Sent();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }
  // A header with no value or with several also reads as "<absent>", so a comparison with the
  // expected text fails for a doubled header as well as for a missing one.
  static std::string Header(const fakeholt::SentMessage& m, const std::string& name) {
    auto it = m.message.headers().find(name);
    if (it == m.message.headers().end() || it->second.values_size() != 1) return "<absent>";
    return it->second.values(0);
  }

  static certs::Certs* certs_;
  static fakeholt::FakeHolt* holt_;
  static otlp::FakeCollector* collector_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::unique_ptr<::zelk::testing::v2inprocess::Run> run_;
  // Declared after run_ and so destroyed before it, because the client works on the channel that
  // run_ hands out.
  std::unique_ptr<rpc::PublisherClient> client_;
};

certs::Certs* HoltPublisherTest::certs_ = nullptr;
fakeholt::FakeHolt* HoltPublisherTest::holt_ = nullptr;
otlp::FakeCollector* HoltPublisherTest::collector_ = nullptr;

TEST_F(HoltPublisherTest, ApiPollerSendsOneJexMessagePerBatch) {
  // Only `metrics_destination` names it; an `otel` section beside `holtclient` is not used.
  ASSERT_TRUE(Load("t", {{"metrics_destination", "api-poller"},
                         {"holtclient", HoltConfig(holt_->target())},
                         {"otel", OtelConfig()}}));
  const size_t before = holt_->Sent().size();
  const size_t exports = collector_->Metrics().size();
  // The test reads the fake service right after Publish returns, with no waiting, so it relies on
  // a successful publish meaning that the message has been delivered.
  auto first = Publish("t", {Metric("1", 0.5), Metric("5", 1)});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(Publish("t", {Metric("15", 2)}));

  auto sent = SentSince(before);
  ASSERT_EQ(sent.size(), 2u);
  // The fixed 4 opens the third group as the UUID version, and the fourth group must start with 8,
  // 9, a or b, the variant bits of a random UUID.
  const RE2 uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (const auto& m : sent) {
    std::vector<std::string> names;
    for (const auto& [name, values] : m.message.headers()) names.push_back(name);
    // Matches the whole set of names, so a message with an additional header fails here.
    EXPECT_THAT(names, UnorderedElementsAre("qv-jex-message-id", "qv-jex-message-destination"));
    EXPECT_TRUE(RE2::FullMatch(Header(m, "qv-jex-message-id"), uuid4))
        << Header(m, "qv-jex-message-id");
    EXPECT_EQ(Header(m, "qv-jex-message-destination"), "api-poller");
    ids.push_back(Header(m, "qv-jex-message-id"));
  }
  EXPECT_NE(ids[0], ids[1]);
  // Compared as text and not as parsed JSON, which also pins the order of the keys, the absence of
  // spaces and the number format: the double 1 must appear as 1 and not as 1.0, and an empty
  // description is still written.
  EXPECT_EQ(sent[0].message.payload(),
            R"([{"Namespace":"/host/load/1","Value":0.5,"Tags":{"k":"v"},)"
            R"("Timestamp":"2021-03-04T05:06:07Z","Unit":"1","Description":""},)"
            R"({"Namespace":"/host/load/5","Value":1,"Tags":{"k":"v"},)"
            R"("Timestamp":"2021-03-04T05:06:07Z","Unit":"1","Description":""}])");
  // The second publish arrives as its own message with one record, which shows that batches are
  // not merged.
  EXPECT_EQ(nlohmann::json::parse(sent[1].message.payload()).size(), 1u);
  // The collector's count must not have moved, which proves that the otel section was ignored and
  // not used in addition.
  EXPECT_EQ(collector_->Metrics().size(), exports);
  ASSERT_TRUE(Unload("t"));
}

TEST_F(HoltPublisherTest, AnUnknownDestinationSendsTheMetricRecordsAfterAWarning) {
  ASSERT_TRUE(Load("t", {{"destination", "custom"}, {"holtclient", HoltConfig(holt_->target())}}));
  const size_t before = holt_->Sent().size();
  ASSERT_TRUE(Publish("t", {Metric("1", 3)}));
  auto sent = SentSince(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Header(sent[0], "qv-jex-message-destination"), "custom");
  auto body = nlohmann::json::parse(sent[0].message.payload());
  ASSERT_EQ(body.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body[0].items()) keys.push_back(k);
  // The seven record keys end in an underscore and include a type, unlike the six keys of the
  // api-poller layout. A consumer of an unknown destination therefore gets a different shape, and
  // this list pins it.
  EXPECT_THAT(keys, UnorderedElementsAre("Namespace_", "Value_", "Tags_", "Unit_", "Timestamp_",
                                         "Description_", "Type_"));
  auto warned = sink_->WithMessage("Unknown data destination: custom");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, pkg::log::Level::kWarning);
  ASSERT_TRUE(warned[0].fields.contains("_module"));
  EXPECT_EQ(warned[0].fields.at("_module").AsString(), "publisher-holt");
}

TEST_F(HoltPublisherTest, OtlpDestinationsOverTheHoltPathSendTheExportRequestsAsTheBody) {
  ASSERT_TRUE(
      Load("logs", {{"destination", "otel-logs"}, {"holtclient", HoltConfig(holt_->target())}}));
  ASSERT_TRUE(Load("metrics",
                   {{"destination", "otel-metrics"}, {"holtclient", HoltConfig(holt_->target())}}));
  // A metric whose value is text, to show how the two OTLP forms differ: the logs keep it as a
  // record, the metrics drop it with a log line and still publish the rest.
  rpc::Metric text = Metric("status", 0);
  text.mutable_value()->set_v_string("up");
  const size_t before = holt_->Sent().size();
  ASSERT_TRUE(Publish("logs", {Metric("1", 3), text}));
  ASSERT_TRUE(Publish("metrics", {Metric("1", 3), text}));
  auto sent = SentSince(before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Header(sent[0], "qv-jex-message-destination"), "otel-logs");
  otlp::ExportLogsServiceRequest logs;
  ASSERT_TRUE(logs.ParseFromString(sent[0].message.payload()));
  const auto& records = logs.resource_logs(0).instrumentation_library_logs(0).log_records();
  ASSERT_EQ(records.size(), 2);
  // A log body is text, so the double 3 becomes the string "3".
  EXPECT_EQ(records[0].body().string_value(), "3");
  EXPECT_EQ(records[1].body().string_value(), "up");
  otlp::ExportMetricsServiceRequest metrics;
  ASSERT_TRUE(metrics.ParseFromString(sent[1].message.payload()));
  // The text is left out.
  EXPECT_EQ(metrics.resource_metrics(0).instrumentation_library_metrics(0).metrics_size(), 1);
  EXPECT_TRUE(sink_->Contains("Skipping non-numeric metric"));
}

TEST_F(HoltPublisherTest, ConfigurationsThatCannotLoad) {
  // Valid Base64 of something that is no PEM. It passes the decoding step, so it can stand in for
  // a good field while another one is tested, and with three such fields the load fails later,
  // when the client is created.
  const std::string good = Base64("pem");
  // Replaces the whole certs section, so a case controls the three fields alone. The cases repair
  // one field after another and thereby fix the order of the checks: the client's key is decoded
  // first, then its certificate, then the CA.
  auto with_certs = [](const std::string& ca, const std::string& cert, const std::string& key) {
    nlohmann::json holt = HoltConfig(holt_->target());
    holt["certs"] = {{"CaPublic", ca}, {"ClientPublic", cert}, {"ClientPrivate", key}};
    return nlohmann::json{{"destination", "api-poller"}, {"holtclient", holt}};
  };
  nlohmann::json no_destination;
  no_destination["holtclient"] = HoltConfig(holt_->target());
  nlohmann::json token_without_tls;
  token_without_tls["destination"] = "otel-metrics";
  token_without_tls["otel"] = OtelConfig();
  token_without_tls["otel"]["disable_tls"] = true;
  struct Case {
    std::string name;
    nlohmann::json config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no destination", no_destination, "missing data destination"},
      {"every certificate bad", with_certs("*", "*", "*"),
       "failed to decode HOLT Certs.ClientPrivate: illegal base64 data at input byte 0"},
      {"certificate and CA bad", with_certs("*", "*", good),
       "failed to decode HOLT Certs.ClientPublic: illegal base64 data at input byte 0"},
      {"CA with text after its fill", with_certs("cGVt=", good, good),
       "failed to decode HOLT Certs.CaPublic: illegal base64 data at input byte 4"},
      {"a destination that is no text",
       {{"destination", 5}},
       "invalid configuration: json: cannot unmarshal number into Go struct field "
       "Config.destination of type string"},
      {"certificates that are no PEM", with_certs(good, good, good),
       "could not create client: could not connect to gRPC server: "},
      {"token without TLS", token_without_tls,
       "could not create client: could not connect to gRPC server: creating connection failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = Load("bad", c.config);
    ASSERT_FALSE(loaded);
    // Looks for a part of the text, since the last two cases stop at the prefix and leave the
    // wording of the underlying error open.
    EXPECT_THAT(loaded.error().Text(), HasSubstr(c.error));
  }
}

// Loading a task for the holt path succeeds with nothing listening on the port, so a dead service
// shows up at the first publish. The OTLP path differs: there an unreachable collector already
// fails the load.
TEST_F(HoltPublisherTest, AServiceThatIsDownFailsThePublishNotTheLoad) {
  const int port = ::zelk::testing::support::FreePort();
  ASSERT_TRUE(Load("t", {{"destination", "api-poller"},
                         {"holtclient", HoltConfig("127.0.0.1:" + std::to_string(port))}}));
  auto published = Publish("t", {Metric("1", 1)});
  ASSERT_FALSE(published);
  EXPECT_THAT(published.error().Text(),
              HasSubstr("could not send message to HOLT Client: rpc error: "));
}

// A loopback port that takes connections and never says a word: its TLS handshake never ends.
class SilentListener {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. Nothing calls
  // accept: the kernel completes TCP connections into the listen backlog by itself, so a client
  // connects, sends its TLS hello and waits for an answer in vain. If a step fails, port_ stays 0,
  // and the test checks for that.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(HoltPublisherTest, AServiceThatNeverAnswersFailsThePublishAtItsLimit) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  ASSERT_TRUE(
      Load("t", {{"destination", "api-poller"},
                 {"holtclient", HoltConfig("127.0.0.1:" + std::to_string(silent.port()))}}));
  const auto start = std::chrono::steady_clock::now();
  auto published = Publish("t", {Metric("1", 1)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(published);
  EXPECT_THAT(
      published.error().Text(),
      HasSubstr("could not send message to HOLT Client: rpc error: code = DeadlineExceeded"));
  // The publish limit is 3 seconds. The lower bound leaves some slack and shows that the call did
  // wait; the upper one stays well below the 30 seconds of CallContext, so it must have been the
  // publisher's limit that ended the call.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 15s);
}

// JSON has no notation for NaN, so the marshalling fails. The test runs over both JSON layouts and
// uses the destination as the task name, which keeps the two loads apart. The valid first metric
// is not sent either: a batch goes out whole or not at all.
TEST_F(HoltPublisherTest, AValueJSONCannotCarryFailsTheBatch) {
  for (const char* destination : {"api-poller", "custom"}) {
    SCOPED_TRACE(destination);
    ASSERT_TRUE(Load(destination,
                     {{"destination", destination}, {"holtclient", HoltConfig(holt_->target())}}));
    const size_t before = holt_->Sent().size();
    auto published = Publish(
        destination, {Metric("1", 1), Metric("5", std::numeric_limits<double>::quiet_NaN())});
    ASSERT_FALSE(published);
    EXPECT_THAT(published.error().Text(),
                HasSubstr("could not create payload: could not marshal data to JSON: "));
    EXPECT_EQ(holt_->Sent().size(), before);
  }
}

// A task with neither a holtclient nor an otel section loads without an error but has no client
// behind it, so both Publish and Unload report the invalid task context.
TEST_F(HoltPublisherTest, NeitherPathLoadsAndThenFailsEveryCall) {
  ASSERT_TRUE(Load("t", {{"destination", "api-poller"}}));
  auto published = Publish("t", {Metric("1", 1)});
  ASSERT_FALSE(published);
  EXPECT_THAT(published.error().Text(), HasSubstr("invalid value read from task context"));
  auto unloaded = Unload("t");
  ASSERT_FALSE(unloaded);
  EXPECT_THAT(unloaded.error().Text(), HasSubstr("invalid value read from task context"));
}

TEST_F(HoltPublisherTest, OtlpExportsCarryTheAuthorityAndTheToken) {
  ASSERT_TRUE(Load("t", {{"destination", "otel-metrics"}, {"otel", OtelConfig()}}));
  const size_t before = collector_->Metrics().size();
  auto published = Publish("t", {Metric("1", 2.5)});
  ASSERT_TRUE(published) << published.error().Text();
  auto exports = collector_->Metrics();
  ASSERT_EQ(exports.size(), before + 1);
  EXPECT_EQ(exports.back().authority, "metrics-collector");
  // The token "T" from OtelConfig must arrive as exactly one authorization value with the Bearer
  // scheme in front.
  EXPECT_EQ(exports.back().authorization, std::vector<std::string>{"Bearer T"});
  const auto& metrics =
      exports.back().request.resource_metrics(0).instrumentation_library_metrics(0);
  ASSERT_EQ(metrics.metrics_size(), 1);
  EXPECT_EQ(metrics.metrics(0).name(), "/host/load/1");
  EXPECT_EQ(metrics.metrics(0).gauge().data_points(0).as_double(), 2.5);

  // A refusal is logged and fails the publish.
  collector_->Refuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  auto refused = Publish("t", {Metric("1", 2.5)});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("code = PermissionDenied desc = no"));
  auto logged = sink_->WithMessage("Exporting OTEL metrics failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, pkg::log::Level::kError);
  ASSERT_TRUE(Unload("t"));

  // The OTLP path takes no `metrics_destination`.
  collector_->Refuse(grpc::Status::OK);
  ASSERT_TRUE(Load("m", {{"metrics_destination", "otel-metrics"}, {"otel", OtelConfig()}}));
  auto unnamed = Publish("m", {Metric("1", 2.5)});
  ASSERT_FALSE(unnamed);
  EXPECT_THAT(unnamed.error().Text(), HasSubstr("unknown data destination: "));
}

TEST_F(HoltPublisherTest, TasksPublishAtTheSameTimeEachWithItsOwnClient) {
  ASSERT_TRUE(
      Load("a", {{"destination", "api-poller"}, {"holtclient", HoltConfig(holt_->target())}}));
  ASSERT_TRUE(Load("b", {{"destination", "b"}, {"holtclient", HoltConfig(holt_->target())}}));
  ASSERT_TRUE(Load("c", {{"destination", "otel-logs"}, {"otel", OtelConfig()}}));
  const size_t sent_before = holt_->Sent().size();
  const size_t logs_before = collector_->Logs().size();
  constexpr int kRounds = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failed = 0;
  for (const char* task : {"a", "b", "c"}) {
    // The task name is captured by value because the loop variable is gone or changed by the time
    // the thread reads it. The threads share client_, but each Publish opens its own stream and
    // context. Failures are counted in an atomic and checked after the join.
    threads.emplace_back([&, task] {
      for (int i = 0; i < kRounds; ++i) {
        if (!Publish(task, {Metric(std::to_string(i), i)})) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  auto sent = SentSince(sent_before);
  // Tasks a and b go to the holt service with 5 messages each, which makes 10, while the 5 batches
  // of task c go to the collector as logs. With 5 of the 10 addressed to api-poller, no task has
  // sent through the client of another.
  ASSERT_EQ(sent.size(), 2u * kRounds);
  int to_a = 0;
  for (const auto& m : sent) to_a += Header(m, "qv-jex-message-destination") == "api-poller";
  EXPECT_EQ(to_a, kRounds);
  EXPECT_EQ(collector_->Logs().size(), logs_before + kRounds);
  for (const char* task : {"a", "b", "c"}) EXPECT_TRUE(Unload(task)) << task;
}

TEST_F(HoltPublisherTest, AnUnreachableCollectorFailsTheLoadWithinItsLimit) {
  const int port = ::zelk::testing::support::FreePort();
  const auto start = std::chrono::steady_clock::now();
  auto loaded = Load("t", {{"destination", "otel-metrics"},
                           {"otel", {{"host", "127.0.0.1"}, {"port", port}, {"token", "T"}}}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().Text(),
              HasSubstr("could not create client: could not connect to gRPC server: creating "
                        "connection failed: context deadline exceeded"));
  // Nothing listens on the port, yet the load takes close to its 3 second limit and ends with a
  // deadline error: connecting is retried until the limit and not given up at the first refusal.
  // The upper bound is again below the 30 seconds of CallContext.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace zelk::plugins::holt
