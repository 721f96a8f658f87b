// The v1 client against the real test plugin program, in plaintext and over mutual TLS.
#include "control/v1/plugin/client/client.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/v1/plugin/response.h"
#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "testing/certs/certs.h"
#include "testing/support/temp_dir.h"
#include "testing/v1testplugin/test_plugin.h"

namespace zelk::control::v1::plugin::client {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::zelk::testing::certs::Certs;
using ::zelk::testing::support::TempDir;
using ::zelk::testing::v1testplugin::ReadCallLog;
using ::zelk::testing::v1testplugin::TestPlugin;
namespace common = ::zelk::grpc::common;
namespace log = pkg::log;

// The first collect test expects this value back in the client's log as the text "50s", so the two
// change together.
constexpr auto kTimeout = seconds(50);

// Builds a metric named /zelk/req/<last>. Its third namespace element is the varying one, which is
// why the publish test reads index 2 of the namespace it finds in the call log.
std::shared_ptr<MetricType> Requested(const std::string& last, int64_t version = 1) {
  auto m = std::make_shared<MetricType>();
  m->Namespace_ = core::metric::Namespace().AddStaticElements({"zelk", "req", last});
  m->Version_.major = static_cast<uint64_t>(version);
  return m;
}

// Names run from m0 to m(n-1), so a test can check order as well as number. With n of 0 the result
// is empty, not null.
Metrics ManyRequested(int n) {
  Metrics out;
  for (int i = 0; i < n; ++i) out.push_back(Requested("m" + std::to_string(i)));
  return out;
}

// Callers must still check the size of the result before indexing it, because nothing here fails
// when fewer than `count` entries come back. A line that is not JSON throws out of the test.
std::vector<json> Calls(const std::string& path, size_t count) {
  std::vector<json> out;
  for (const auto& line : ReadCallLog(path, count, seconds(20))) out.push_back(json::parse(line));
  return out;
}

// Reads the "length" field of each record in log order. A record without that field throws from
// at(), so this suits only messages known to carry it.
std::vector<int64_t> Lengths(const std::vector<log::Record>& records) {
  std::vector<int64_t> out;
  for (const auto& r : records)
    out.push_back(std::stoll(pkg::value::Sprint(r.fields.at("length"))));
  return out;
}

// Everything a metric stream delivered until both queues closed.
struct Drained {
  std::vector<Metrics> batches;
  // Texts in order of arrival, so the last one is the error that ended the stream.
  std::vector<std::string> errors;
  // Set when the deadline passed before both queues had closed; what had arrived by then is kept
  // in the other two fields.
  bool timed_out = false;
};

// Works on its own copies of the two queue handles, so dropping a finished one below leaves the
// caller's stream object as it was.
Drained Drain(const MetricStream& stream, milliseconds timeout = seconds(30)) {
  Drained out;
  pkg::sync::Channel<Metrics> metrics = stream.metrics;
  pkg::sync::Channel<Error> errors = stream.errors;
  // One deadline covers the whole drain. A plugin that keeps sending batches therefore cannot
  // extend the wait, as a timeout on each receive would allow.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both queues have to close before the loop ends; stopping at the first would lose an error that
  // arrives after the last batch.
  while (!metrics.IsNil() || !errors.IsNil()) {
    std::optional<Metrics> batch;
    std::optional<Error> err;
    // The result is the position of the chosen Recv, 0 for metrics and 1 for errors; anything else
    // is the deadline. The loop relies on a nil queue never being chosen.
    switch (pkg::sync::Select().Recv(metrics, &batch).Recv(errors, &err).Until(deadline).Run()) {
      case 0:
        // A receive that was chosen but left the optional empty means that the queue is closed.
        if (batch) {
          out.batches.push_back(std::move(*batch));
        } else {
          // A closed queue would be ready again on every pass, so its handle is replaced with a
          // nil one. That also makes this half of the loop condition false.
          metrics = {};
        }
        break;
      case 1:
        if (err) {
          out.errors.push_back(err->Text());
        } else {
          errors = {};
        }
        break;
      default:
        out.timed_out = true;
        return out;
    }
  }
  return out;
}

// Runs each test over both transports; the parameter is true for mutual TLS. Within a test, Start
// must come before any client is made, because the client's address comes from the plugin and its
// RPC version from the handshake that Start stores in response_.
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // The certificates are made once and shared by the tests of the suite, which only read them.
  static void SetUpTestSuite() {
    auto certs = Certs::Make();
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = new Certs(std::move(*certs));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // Captures the log afresh for each test, so that expectations on an exact number of records
  // count only what this test caused.
  void SetUp() override { sink_ = log::CaptureForTest(log::Default()); }

  bool Tls() const { return GetParam(); }

  // The plugin's half of the TLS setup: the server pair and the authority. Security() gives the
  // client its own pair under the same authority, and both must follow Tls() or the two sides
  // could not connect.
  std::string LaunchArg() const {
    if (!Tls()) return R"({"TLSEnabled":false})";
    return json{{"TLSEnabled", true},
                {"CertPath", certs_->server.cert},
                {"KeyPath", certs_->server.key},
                {"RootCertPaths", certs_->ca.cert}}
        .dump();
  }

  common::GRPCSecurity Security() const {
    if (!Tls()) return common::SecurityTLSOff();
    return common::SecurityTLSExtended(certs_->client.cert, certs_->client.key,
                                       common::SecureSide::kClient, {certs_->ca.cert});
  }

  // Starts the plugin with `behaviour` plus a call log, and reads its handshake.
  TestPlugin Start(json behaviour) {
    // All plugins of one test log to the same file, so the entries of a second plugin follow those
    // of the first and indexes into the log count across both.
    behaviour["call_log"] = CallLog();
    auto plugin = TestPlugin::Start(behaviour.dump(), LaunchArg());
    EXPECT_TRUE(plugin) << plugin.error().Text();
    // An ASSERT cannot be used in a function that returns a value, and there is no plugin to hand
    // back, so the whole test program stops here.
    if (!plugin) std::abort();
    // There is one response_ for the fixture, so ApiVersion() speaks for the plugin started last.
    // Make that plugin's clients before starting another with a different version.
    EXPECT_TRUE(UnmarshalJSON(plugin->HandshakeLine(), response_));
    return std::move(*plugin);
  }

  std::string CallLog() const { return dir_.File("calls.jsonl"); }

  // The RPC version text the handshake announced, as the daemon passes it on.
  std::string ApiVersion() const { return response_.Meta.RPCVersion.String(); }

  // Serves the four client kinds, whose factories take the same arguments. A factory error is
  // recorded as a test failure and gives a null pointer.
  template <typename View, typename New>
  std::unique_ptr<View> Make(New make, const TestPlugin& plugin,
                             std::chrono::nanoseconds timeout = kTimeout) {
    auto client = make(plugin.ListenAddress(), timeout, ApiVersion(), Security());
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }
  // Only collectors take a timeout here, for the deadline test that needs one far shorter than the
  // default.
  std::unique_ptr<PluginCollectorClient> Collector(const TestPlugin& p,
                                                   std::chrono::nanoseconds t = kTimeout) {
    return Make<PluginCollectorClient>(NewCollectorGrpcClient, p, t);
  }
  std::unique_ptr<PluginPublisherClient> Publisher(const TestPlugin& p) {
    return Make<PluginPublisherClient>(NewPublisherGrpcClient, p);
  }
  std::unique_ptr<PluginProcessorClient> Processor(const TestPlugin& p) {
    return Make<PluginProcessorClient>(NewProcessorGrpcClient, p);
  }
  std::unique_ptr<PluginStreamCollectorClient> StreamCollector(const TestPlugin& p) {
    return Make<PluginStreamCollectorClient>(NewStreamCollectorGrpcClient, p);
  }

  // Static because the suite-wide setup and teardown, which run without a fixture object, create
  // and delete it.
  static Certs* certs_;
  TempDir dir_;
  Response response_;
  std::shared_ptr<log::MemorySink> sink_;
};

Certs* ClientTest::certs_ = nullptr;

// The generator gives the two runs readable names ending in "plaintext" and "mtls" instead of 0
// and 1.
INSTANTIATE_TEST_SUITE_P(Transport, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "mtls" : "plaintext"; });

TEST_P(ClientTest, StreamedCollectDeliversEveryChunkInOrder) {
  auto plugin = Start({{"type", "collector"}, {"rpc_version", "1.0.1"}, {"metrics", 250}});
  // The rest of the test is about the streamed call, which this version selects; a handshake read
  // wrongly would otherwise fail further down in a confusing way.
  ASSERT_EQ(ApiVersion(), "1.0.1");
  auto client = Collector(plugin);

  auto got = client->CollectMetrics(ManyRequested(2));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 250u);
  // Name and data both carry the position, so a chunk that was lost, repeated or swapped shows at
  // its first metric, for example at 100 where the second chunk begins.
  for (size_t i = 0; i < got->size(); ++i) {
    ASSERT_EQ((*got)[i]->Namespace().String(), "/zelk/test/metric" + std::to_string(i));
    ASSERT_EQ(pkg::value::Sprint((*got)[i]->Data()), std::to_string(i));
  }
  // One record is logged per chunk, so 250 metrics give 100, 100 and 50, followed by a single
  // closing record with the total.
  EXPECT_EQ(Lengths(sink_->WithMessage("Metrics chunks have been received from plugin")),
            (std::vector<int64_t>{100, 100, 50}));
  EXPECT_EQ(Lengths(sink_->WithMessage("All metrics chunks have been received")),
            std::vector<int64_t>{250});
  auto request = sink_->WithMessage("Request for metrics collection is sent to plugin");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(request[0].fields.at("function")), "collectMetricsAsStream");
  EXPECT_EQ(pkg::value::Sprint(request[0].fields.at("timeout")), "50s");

  // The request held two metrics while 250 came back: the size of the reply is the plugin's
  // setting, and the log shows that the request itself arrived whole.
  auto calls = Calls(CallLog(), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "CollectMetricsAsStream");
  EXPECT_EQ(calls[0]["request"]["metrics"].size(), 2u);
}

// The announced version may be a number or a text. 1, "1" and "1.0.0" all lead to unary calls,
// while "1.0.1" and "1.1.0" lead to streamed ones, for collecting and publishing alike.
TEST_P(ClientTest, TheAnnouncedRpcVersionChoosesUnaryOrStreamedCalls) {
  struct Case {
    json announced;
    const char* collect;
    const char* publish;
  };
  const Case cases[] = {
      {"1.0.0", "CollectMetrics", "Publish"},
      {1, "CollectMetrics", "Publish"},
      {"1", "CollectMetrics", "Publish"},
      {"1.0.1", "CollectMetricsAsStream", "PublishAsStream"},
      {"1.1.0", "CollectMetricsAsStream", "PublishAsStream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced.dump());
    // Each case starts with no log, so that entry 0 is its collect and entry 1 its publish. Left
    // in place, the file would keep answering with the first case's entries.
    std::filesystem::remove(CallLog());
    {
      auto plugin = Start({{"type", "collector"}, {"rpc_version", c.announced}, {"metrics", 3}});
      auto got = Collector(plugin)->CollectMetrics(ManyRequested(1));
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), 3u);
    }
    {
      auto plugin = Start({{"type", "publisher"}, {"rpc_version", c.announced}});
      ASSERT_TRUE(Publisher(plugin)->Publish(ManyRequested(3), {}));
    }
    auto calls = Calls(CallLog(), 2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["method"], c.collect);
    EXPECT_EQ(calls[1]["method"], c.publish);
  }
}

// Crosses the two call styles with the two ways to fail. An error carried in a unary reply comes
// through as bare text, a failed call as an RPC status, and the streamed call puts its own prefix
// before either.
TEST_P(ClientTest, CollectFailures) {
  struct Case {
    const char* name;
    json behaviour;
    std::string error;
  };
  // In the first case the error sits in the chunk with index 1, after a full chunk of 100 metrics.
  // The result is still an error alone, with no partial list.
  const Case cases[] = {
      {"an error chunk drops what came before it",
       {{"rpc_version", "1.0.1"},
        {"metrics", 250},
        {"chunk_error", {{"index", 1}, {"text", "boom"}}}},
       "at least one error ocurred during collection: boom"},
      {"a failed stream",
       {{"rpc_version", "1.0.1"}, {"fail", "no data"}},
       "unexpected error when receiving stream chunks: rpc error: code = Unknown desc = no data"},
      {"a unary reply's error text alone",
       {{"rpc_version", "1.0.0"}, {"fail", "no data"}, {"fail_in_reply", true}},
       "no data"},
      {"a failed unary call",
       {{"rpc_version", "1.0.0"}, {"fail", "no data"}},
       "rpc error: code = Unknown desc = no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json behaviour = c.behaviour;
    behaviour["type"] = "collector";
    auto plugin = Start(behaviour);
    auto got = Collector(plugin)->CollectMetrics(ManyRequested(1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST_P(ClientTest, ChunkedPublishSendsAHundredMetricsPerMessageWithTheWholeConfiguration) {
  auto plugin = Start({{"type", "publisher"}, {"rpc_version", "1.0.1"}});
  auto client = Publisher(plugin);
  // One text and one integer value, because the message keeps each type in a map of its own and
  // both must be present in each chunk.
  const core::ctypes::ConfigTable config{{"file", core::ctypes::ConfigValueStr{"/tmp/out"}},
                                         {"n", core::ctypes::ConfigValueInt{3}}};

  ASSERT_TRUE(client->Publish(ManyRequested(250), config));
  auto calls = Calls(CallLog(), 3);
  ASSERT_EQ(calls.size(), 3u);
  std::vector<size_t> sizes;
  // Keeps counting across messages, so the second one must begin with m100 and the third with
  // m200.
  int index = 0;
  for (const auto& call : calls) {
    EXPECT_EQ(call["method"], "PublishAsStream");
    sizes.push_back(call["request"]["Metrics"].size());
    EXPECT_EQ(call["request"]["Config"]["StringMap"]["file"], "/tmp/out");
    // The integer is compared as text because the JSON form of protobuf writes 64-bit integers as
    // strings.
    EXPECT_EQ(call["request"]["Config"]["IntMap"]["n"], "3");
    for (const auto& m : call["request"]["Metrics"]) {
      EXPECT_EQ(m["Namespace"][2]["Value"], "m" + std::to_string(index++));
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Lengths(sink_->WithMessage("Metrics chunks are sent to publisher plugin")),
            (std::vector<int64_t>{100, 100, 50}));

  // A hundred metrics make one message; none make none, and the plugin's reply decides.
  ASSERT_TRUE(client->Publish(ManyRequested(100), config));
  ASSERT_TRUE(client->Publish({}, config));
  // The ping marks the end of the log. Three entries exist already and the hundred metrics add
  // one, so the ping is entry 4 only if the empty publish sent no message and the full one no
  // empty extra.
  ASSERT_TRUE(client->Ping());
  calls = Calls(CallLog(), 5);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[3]["request"]["Metrics"].size(), 100u);
  EXPECT_EQ(calls[4]["method"], "Ping");
}

// The streamed publish puts a prefix before the plugin's error, while the unary one returns the
// text unchanged.
TEST_P(ClientTest, PublishFailures) {
  {
    auto plugin = Start({{"type", "publisher"}, {"rpc_version", "1.0.1"}, {"fail", "disk full"}});
    auto r = Publisher(plugin)->Publish(ManyRequested(120), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "At least one error ocurred during publication: disk full");
    // Nothing is sent as a message here, yet the publish fails, because the client still waits for
    // the plugin's closing reply.
    auto empty = Publisher(plugin)->Publish({}, {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), "At least one error ocurred during publication: disk full");
  }
  {
    auto plugin = Start({{"type", "publisher"}, {"rpc_version", "1.0.0"}, {"fail", "disk full"}});
    auto r = Publisher(plugin)->Publish(ManyRequested(120), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "disk full");
  }
}

TEST_P(ClientTest, ProcessSendsMetricsAndConfiguration) {
  auto plugin = Start({{"type", "processor"}});
  auto client = Processor(plugin);
  auto got = client->Process(ManyRequested(3), {{"scale", core::ctypes::ConfigValueFloat{2.5}}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2]->Namespace().String(), "/zelk/req/m2");
  // The names of processed metrics also reach the log, not only the returned list.
  EXPECT_TRUE(sink_->Contains("/zelk/req/m2"));
  auto calls = Calls(CallLog(), 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "Process");
  EXPECT_EQ(calls[0]["request"]["Config"]["FloatMap"]["scale"], 2.5);

  // Started only after the log was checked, since this plugin writes to the same file.
  auto failing = Start({{"type", "processor"}, {"fail", "bad input"}, {"fail_in_reply", true}});
  auto r = Processor(failing)->Process(ManyRequested(1), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "bad input");
}

TEST_P(ClientTest, PolicyAndMetricTypes) {
  auto plugin = Start({{"type", "collector"},
                       {"metric_types", 4},
                       {"policy", json::parse(R"({"integer_policy": {"zelk.test":
                                    {"rules": {"port": {"required": true}}}}})")}});
  auto client = Collector(plugin);
  auto policy = client->GetConfigPolicy();
  ASSERT_TRUE(policy) << policy.error().Text();
  auto all = (*policy)->GetAll();
  ASSERT_EQ(all.size(), 1u);
  // The policy's dotted key "zelk.test" comes back split into its elements.
  EXPECT_EQ(all[0].Key, (std::vector<std::string>{"zelk", "test"}));
  // The rule was given with "required" alone; its key and its type are filled in from where it
  // stood, under "port" in the integer policy.
  EXPECT_EQ(*all[0].node->MarshalJSON(),
            R"({"rules":{"port":{"key":"port","required":true,"type":"integer"}}})");

  ConfigType config;
  config.AddItem("user", core::ctypes::ConfigValueStr{"u"});
  auto types = client->GetMetricTypes(config);
  ASSERT_TRUE(types) << types.error().Text();
  ASSERT_EQ(types->size(), 4u);
  EXPECT_EQ((*types)[3]->Namespace().String(), "/zelk/test/metric3");
  EXPECT_EQ((*types)[3]->Version().String(), "1.0.0");
  // The policy request was logged first, which makes the metric types call entry 1.
  auto calls = Calls(CallLog(), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["method"], "GetMetricTypes");
  EXPECT_EQ(calls[1]["request"]["config"]["StringMap"]["user"], "u");

  auto failing = Start({{"type", "collector"}, {"fail", "no policy"}, {"fail_in_reply", true}});
  auto failed_client = Collector(failing);
  auto r = failed_client->GetConfigPolicy();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no policy");
  auto t = failed_client->GetMetricTypes(ConfigType());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "no policy");
}

TEST_P(ClientTest, StreamMetricsDeliversBatchesAndErrorsAndClosesItsQueues) {
  auto plugin = Start({{"type", "streaming-collector"},
                       {"stream_errors", {"warming up"}},
                       {"stream_interval_ms", 20},
                       {"stream_end_after", 3}});
  auto client = StreamCollector(plugin);
  // Nothing is open yet: updates do nothing.
  ASSERT_TRUE(client->UpdateMetricsBuffer(5));

  // Only the first metric carries stream settings; the second has none, and the request still
  // shows both values.
  auto first = Requested("a");
  first->Config_ =
      core::cdata::ConfigDataNode::New({{"MaxCollectDuration", core::ctypes::ConfigValueStr{"10s"}},
                                        {"MaxMetricsBuffer", core::ctypes::ConfigValueInt{50}}});
  auto stream = client->StreamMetrics("t-1", {first, Requested("b")});
  ASSERT_TRUE(stream) << stream.error().Text();
  // Has to come before the drain: once the stream has ended, an update returns the stream's error,
  // as the check on `late` shows.
  ASSERT_TRUE(client->UpdateCollectDuration(seconds(5)));

  Drained got = Drain(*stream);
  ASSERT_FALSE(got.timed_out);
  // The plugin's own message arrives first. A stream that ends normally still finishes with one
  // error, "EOF", before its queue closes.
  EXPECT_EQ(got.errors, (std::vector<std::string>{"warming up", "EOF"}));
  ASSERT_EQ(got.batches.size(), 3u);
  for (const auto& batch : got.batches) {
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->Namespace().String(), "/zelk/req/b");
  }

  auto calls = Calls(CallLog(), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "StreamMetrics");
  EXPECT_EQ(calls[0]["metadata"]["task-id"], json::array({"t-1"}));
  // Durations travel as nanoseconds, so "10s" becomes 10 * 1,000,000,000, again written as a
  // string.
  EXPECT_EQ(calls[0]["request"]["MaxCollectDuration"], "10000000000");
  EXPECT_EQ(calls[0]["request"]["MaxMetricsBuffer"], "50");
  EXPECT_EQ(calls[0]["request"]["Metrics_Arg"]["metrics"].size(), 2u);
  // The update is a second message on the same stream and holds nothing but the changed value, so
  // the other settings and the metrics are not sent again.
  EXPECT_EQ(calls[1]["request"], json({{"MaxCollectDuration", "5000000000"}}));

  // The ended stream stays the client's stream, and its connection is closed.
  auto late = client->UpdateMetricsBuffer(7);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "EOF");
  auto ping = client->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // Accepted after the stream has ended, and a second time as well.
  client->Killed();
  client->Killed();
}

TEST_P(ClientTest, StreamMetricsReadsTheCollectDurationOfTheFirstMetric) {
  struct Case {
    std::optional<core::ctypes::ConfigValue> value;
    const char* sent;  // absent from the request when null
    const char* warning;
  };
  // A text is parsed as a duration and an integer is taken as nanoseconds, so 7 is sent as "7". A
  // text that does not parse and a value of another type are left out with a warning, and the
  // stream still opens. With no configuration at all there is no warning either.
  const Case cases[] = {
      {core::ctypes::ConfigValueStr{"10s"}, "10000000000", nullptr},
      {core::ctypes::ConfigValueInt{7}, "7", nullptr},
      {core::ctypes::ConfigValueStr{"ten"}, nullptr, "invalid config value"},
      {core::ctypes::ConfigValueBool{true}, nullptr, "wrong config value type"},
      {std::nullopt, nullptr, nullptr},
  };
  auto plugin = Start({{"type", "streaming-collector"}, {"stream_interval_ms", 20}});
  // One plugin serves all cases, so its log grows by one entry per case; this is the index of the
  // current one and also makes the task id unique.
  size_t line = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent ? c.sent : c.warning ? c.warning : "none");
    // Without this, a warning from an earlier case would count against the expectation of exactly
    // one.
    sink_->Clear();
    auto first = Requested("a");
    if (c.value) {
      first->Config_ = core::cdata::ConfigDataNode::New(
          {{"MaxCollectDuration", *c.value},
           {"MaxMetricsBuffer", core::ctypes::ConfigValueStr{"9"}}});
    }
    auto client = StreamCollector(plugin);
    auto stream = client->StreamMetrics("t-" + std::to_string(line), {first});
    ASSERT_TRUE(stream) << stream.error().Text();
    auto calls = Calls(CallLog(), line + 1);
    ASSERT_EQ(calls.size(), line + 1);
    const json& request = calls[line++]["request"];
    if (c.sent) {
      EXPECT_EQ(request["MaxCollectDuration"], c.sent);
    } else {
      EXPECT_FALSE(request.contains("MaxCollectDuration")) << request.dump();
    }
    // Only an integer buffer size is taken.
    EXPECT_FALSE(request.contains("MaxMetricsBuffer"));
    if (c.warning) {
      auto warnings = sink_->WithMessage(c.warning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, log::Level::kWarning);
      EXPECT_EQ(pkg::value::Sprint(warnings[0].fields.at("config-key")), "MaxCollectDuration");
      EXPECT_EQ(pkg::value::Sprint(warnings[0].fields.at("hint")),
                "value should be a parsable duration (e.g. 5s)");
    }
    // The client goes away with the stream open and the queues unread.
  }
  // The plugin served every stream and still answers.
  auto client = StreamCollector(plugin);
  EXPECT_TRUE(client->Ping());
  // An empty list gives an error in place of a stream.
  auto empty = client->StreamMetrics("t", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "No metrics requested to stream");
}

TEST_P(ClientTest, AFailedStreamEndsWithOneFinalError) {
  {
    auto plugin = Start({{"type", "streaming-collector"},
                         {"stream_interval_ms", 20},
                         {"stream_end_after", 2},
                         {"stream_end_error", "source gone"}});
    auto client = StreamCollector(plugin);
    auto stream = client->StreamMetrics("t-1", {Requested("a")});
    ASSERT_TRUE(stream) << stream.error().Text();
    Drained got = Drain(*stream);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.batches.size(), 2u);
    // The plugin's error takes the place of "EOF"; it is not followed by it.
    EXPECT_EQ(got.errors, std::vector<std::string>{"rpc error: code = Unknown desc = source gone"});
  }
  {
    // The plugin process dies while the stream is open.
    auto plugin = Start({{"type", "streaming-collector"}, {"stream_interval_ms", 20}});
    auto client = StreamCollector(plugin);
    auto stream = client->StreamMetrics("t-2", {Requested("a")});
    ASSERT_TRUE(stream) << stream.error().Text();
    std::optional<Metrics> batch;
    // Waits for a first batch, so that the process is killed with the stream in use and not while
    // it is still opening.
    ASSERT_EQ(pkg::sync::Select().Recv(stream->metrics, &batch).After(seconds(20)).Run(), 0);
    plugin.Kill();
    Drained rest = Drain(*stream);
    ASSERT_FALSE(rest.timed_out);
    ASSERT_EQ(rest.errors.size(), 1u);
    // Only the beginning is compared, because the description after it depends on how the
    // transport noticed the loss.
    EXPECT_TRUE(rest.errors[0].starts_with(
        "connection broken: GRPC error received: rpc error: code = Unavailable desc = "))
        << rest.errors[0];
  }
}

TEST_P(ClientTest, KillEndsThePluginAndAnOpenStream) {
  auto plugin = Start({{"type", "streaming-collector"}, {"stream_interval_ms", 20}});
  auto client = StreamCollector(plugin);
  auto stream = client->StreamMetrics("t-9", {Requested("a")});
  ASSERT_TRUE(stream) << stream.error().Text();
  // The stream is live before the plugin is told to go.
  std::optional<Metrics> batch;
  ASSERT_EQ(pkg::sync::Select().Recv(stream->metrics, &batch).After(seconds(20)).Run(), 0);
  // Needed beside the check above, since a closed queue also makes Run return 0, but with no
  // batch.
  ASSERT_TRUE(batch.has_value());

  // Calling this first does not stop the kill request below from reaching the plugin, as the log
  // confirms.
  client->Killed();
  ASSERT_TRUE(client->Kill("task ended"));
  // An exit status of 0 shows that the plugin ended by itself on the request and was not
  // terminated by a signal.
  EXPECT_EQ(plugin.Wait(seconds(20)), std::optional<int>(0));
  Drained rest = Drain(*stream);
  ASSERT_FALSE(rest.timed_out);
  ASSERT_FALSE(rest.errors.empty());
  // Whichever comes first ends the stream: the plugin closing it as it exits, or the client
  // closing its connection after the kill.
  EXPECT_THAT(rest.errors.back(),
              ::testing::AnyOf("EOF",
                               "rpc error: code = Canceled desc = grpc: the client connection is "
                               "closing"));

  auto calls = Calls(CallLog(), 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["method"], "Kill");
  EXPECT_EQ(calls[1]["request"]["Reason"], "task ended");
  EXPECT_TRUE(sink_->Contains("kill client"));

  // The first kill closed the connection, so a second one fails, and so does Close, which finds
  // nothing left to close.
  auto again = client->Kill("again");
  ASSERT_FALSE(again);
  EXPECT_TRUE(sink_->Contains("unable to kill client"));
  EXPECT_FALSE(client->Close());
}

TEST_P(ClientTest, APluginThatNeverAnswersFailsAtTheDeadline) {
  auto plugin = Start(
      {{"type", "collector"}, {"no_ping", true}, {"delay_ms", 60000}, {"delay_methods", {"Kill"}}});
  auto client = Collector(plugin, milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto ping = client->Ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // The lower bound shows that the client really waited out its 300 ms and did not fail early for
  // some other reason. The clock was read before the call, so a slow machine can only lengthen the
  // result.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));

  // A kill that is never answered fails the same way, and the connection is closed all the same.
  client->SetTimeout(milliseconds(200));
  auto kill = client->Kill("stop");
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().Text(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // The error is now about the closed connection and no longer about the deadline, which shows
  // that the failed kill closed it.
  auto after = client->CollectMetrics(ManyRequested(1));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

TEST_P(ClientTest, CloseEndsCallsInProgressAndLaterCalls) {
  // The version matters here: the delay is set for "CollectMetrics", the unary call. With "1.0.1"
  // the client would call "CollectMetricsAsStream", which is not in the list, and nothing would be
  // in progress to interrupt.
  auto plugin = Start({{"type", "collector"},
                       {"rpc_version", "1.0.0"},
                       {"delay_ms", 60000},
                       {"delay_methods", {"CollectMetrics"}}});
  auto client = Collector(plugin);
  ASSERT_TRUE(client->Ping());
  // Written by the other thread, so it may be read only after the join.
  std::optional<Result<Metrics>> pending;
  // A jthread joins when destroyed. If an assertion leaves the test early, that happens before
  // `pending` and `client`, declared above it, are destroyed.
  std::jthread caller([&] { pending = client->CollectMetrics(ManyRequested(1)); });
  ASSERT_EQ(Calls(CallLog(), 2).size(), 2u);  // the collect has reached the plugin
  // The delay is 60 s and the timeout 50 s, so the "Canceled" error below can come only from this
  // close.
  ASSERT_TRUE(client->Close());
  caller.join();
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().Text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  auto second = client->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "rpc error: code = Canceled desc = grpc: the client connection is closing");
  // Unlike the calls above, this still reports success on a closed client.
  EXPECT_TRUE(client->SetKey());
}

TEST_P(ClientTest, APluginThatIsNotThereFailsTheFirstCall) {
  // Nothing is contacted when the client is made.
  auto client = NewCollectorGrpcClient("127.0.0.1:1", seconds(5), "1.0.1", Security());
  ASSERT_TRUE(client) << client.error().Text();
  auto ping = (*client)->Ping();
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().Text().starts_with("rpc error: code = Unavailable desc = "))
      << ping.error().Text();
  // The announced version selects the streamed call, but the error begins with the RPC status
  // itself, without the prefix for a stream that fails while chunks are received.
  auto collect = (*client)->CollectMetrics(ManyRequested(1));
  ASSERT_FALSE(collect);
  EXPECT_TRUE(collect.error().Text().starts_with("rpc error: code = Unavailable desc = "))
      << collect.error().Text();
}

TEST(ClientConstructionTest, AddressesAndSecurity) {
  struct Case {
    std::string address;
    std::string error;
  };
  // An address with no colon or with several is a bad address. A port is first parsed as a 64-bit
  // number, then limited to 32 bits: 99999999999 passes the first step only, and -2147483649 is
  // one below the 32-bit minimum, while twenty digits already fail the parse. A leading plus sign
  // is accepted.
  const Case cases[] = {
      {"127.0.0.1", "bad address"},
      {"[::1]:5000", "bad address"},
      {"127.0.0.1:99999999999", "port value out of bounds for int type"},
      {"127.0.0.1:-2147483649", "port value out of bounds for int type"},
      {"127.0.0.1:x", R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {"127.0.0.1:", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"127.0.0.1:99999999999999999999",
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {"127.0.0.1:+5000", ""},
  };
  for (const auto& c : cases) {
    auto client = NewPublisherGrpcClient(c.address, seconds(1), "1", common::SecurityTLSOff());
    // An empty expected text stands for success.
    EXPECT_EQ(client ? "" : client.error().Text(), c.error) << c.address;
  }
  // Certificate files that cannot be read fail the construction itself, unlike an unreachable
  // plugin, which shows only at the first call.
  auto missing =
      NewProcessorGrpcClient("127.0.0.1:5000", seconds(1), "1",
                             common::SecurityTLSEnabled("/nonexistent/c.crt", "/nonexistent/c.key",
                                                        common::SecureSide::kClient));
  EXPECT_FALSE(missing);
}

TEST(ClientConstructionTest, AClientWithACertificateOfAnotherAuthorityIsRefused) {
  auto certs = Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  auto plugin = TestPlugin::Start(R"({"type":"collector"})", json{{"TLSEnabled", true},
                                                                  {"CertPath", certs->server.cert},
                                                                  {"KeyPath", certs->server.key},
                                                                  {"RootCertPaths", certs->ca.cert}}
                                                                 .dump());
  ASSERT_TRUE(plugin) << plugin.error().Text();
  // Three mismatches: no TLS at all, a client certificate from another authority, and a proper
  // client certificate with trust in the wrong authority, where it is the client that rejects the
  // plugin.
  const common::GRPCSecurity wrong[] = {
      common::SecurityTLSOff(),
      common::SecurityTLSExtended(certs->other_client.cert, certs->other_client.key,
                                  common::SecureSide::kClient, {certs->ca.cert}),
      common::SecurityTLSExtended(certs->client.cert, certs->client.key,
                                  common::SecureSide::kClient, {certs->other_ca.cert}),
  };
  for (const auto& security : wrong) {
    auto client = NewCollectorGrpcClient(plugin->ListenAddress(), seconds(5), "1.0.1", security);
    // Construction succeeds even with the wrong credentials, because no connection is made yet;
    // the refusal appears at the ping.
    ASSERT_TRUE(client) << client.error().Text();
    auto ping = (*client)->Ping();
    EXPECT_FALSE(ping) << security.TLSEnabled;
  }
  // The counter-check: the same plugin answers the right credentials, so the failures above come
  // from the credentials and not from a plugin that is down.
  auto right = NewCollectorGrpcClient(
      plugin->ListenAddress(), seconds(5), "1.0.1",
      common::SecurityTLSExtended(certs->client.cert, certs->client.key,
                                  common::SecureSide::kClient, {certs->ca.cert}));
  ASSERT_TRUE(right);
  EXPECT_TRUE((*right)->Ping());
}

}  // namespace
}  // namespace zelk::control::v1::plugin::client
