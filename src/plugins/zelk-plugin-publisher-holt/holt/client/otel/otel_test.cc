/*
 * Runs the OTLP client over real gRPC connections against a fake collector on loopback and checks
 * both ends: what the collector received and what the client logged or returned. A typical test
 * points the CA setting at a file, connects through the fixture, sends the same four-metric batch
 * and then inspects the recorded exports and the captured log. The certificates and the TLS
 * collector are shared by the whole suite, so recorded exports pile up from test to test, while
 * the logger and its sink are new for each test. Further tests cover failed connections, a
 * plaintext collector, and the defaults of the settings.
 */
#include "plugins/zelk-plugin-publisher-holt/holt/client/otel/otel.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "grpchan/status.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "testing/certs/certs.h"
#include "testing/otlp/fake_collector.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugins::holt::client::otel {
namespace {

namespace certs = ::zelk::testing::certs;
namespace otlp = ::zelk::testing::otlp;
namespace internal = ::zelk::plugin_lib::v2::internal;
namespace plugin = ::zelk::plugin_lib::v2::plugin;
namespace sync = ::zelk::pkg::sync;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Metrics from here differ only in their value; the fixed tag lets a test check whether tags
// travel with an export.
std::shared_ptr<plugin::Metric> MakeMetric(plugin::MetricValue value) {
  auto m = std::make_shared<internal::Metric>();
  m->Namespace_ = {{"", "host", ""}, {"", "load", ""}};
  m->Value_ = std::move(value);
  m->AddTags({{"k", "v"}});
  m->Timestamp_ = plugin::TimePoint(std::chrono::seconds(1614834367));
  return m;
}

// One metric of each value kind, with the argument types choosing the kind. A metrics export
// carries just the 3 and the 2.5 and skips the string and the bool, while a logs export carries
// all four.
Metrics Batch() {
  return {MakeMetric(int64_t{3}), MakeMetric(2.5), MakeMetric(std::string("up")), MakeMetric(true)};
}

// Points the CA setting at `path` for the life of the object.
class ScopedCAFile {
 public:
  // The last argument makes setenv replace a value that is already there. The environment belongs
  // to the whole process, so two of these objects must not overlap: the first one destroyed would
  // remove the other's setting.
  explicit ScopedCAFile(const std::string& path) { ::setenv(kCAFileEnv, path.c_str(), 1); }
  ~ScopedCAFile() { ::unsetenv(kCAFileEnv); }
};

// A loopback port nothing listens on: bound, then closed.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel reports the port in network byte order, while Config takes it in host order.
  return ntohs(addr.sin_port);
}

// Fixture that owns the shared collector and gives each test its own captured logger. Tests must
// not assume the collector's record is empty: they compare with an earlier count or look at the
// last export.
class OtelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = certs::Certs::Make();
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = new certs::Certs(std::move(*c));
    // The collector is started under the DNS name that clients must verify, although they dial
    // 127.0.0.1.
    auto fake = otlp::FakeCollector::Start(*certs_, {.dns_name = "metrics-collector"});
    ASSERT_TRUE(fake) << fake.error().Text();
    // Ownership passes from the smart pointer to the static raw pointer, so TearDownTestSuite has
    // to delete it.
    fake_ = fake->release();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the collector was started from the certificates, so it goes
    // first.
    delete fake_;
    delete certs_;
  }
  void SetUp() override {
    logger_ = std::make_shared<pkg::log::Logger>();
    sink_ = pkg::log::CaptureForTest(logger_);
    // An OK status lifts any refusal an earlier test set on the shared collector. Without it, the
    // PERMISSION_DENIED of the refusal test would fail the exports of tests run after it.
    fake_->Refuse(grpc::Status::OK);
  }

  Config CollectorConfig() const {
    // Authority stays empty, and the tests still expect "metrics-collector" at the other end, so
    // the client has to supply that default itself.
    return Config{.Host = "127.0.0.1",
                  .Port = fake_->port(),
                  .Token = "T",
                  .Authority = "",
                  .DisableTLS = false};
  }
  Result<std::shared_ptr<Client>> Connect(const Config& config,
                                          std::chrono::milliseconds wait = 10s) {
    // The context bounds only the making of the connection. It is cancelled before the client is
    // returned, so a client that kept depending on it would fail the sends that follow.
    auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), wait);
    auto client = NewClient(ctx, config, pkg::log::Entry(logger_));
    cancel();
    return client;
  }

  static certs::Certs* certs_;
  static otlp::FakeCollector* fake_;
  std::shared_ptr<pkg::log::Logger> logger_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
};

// Null until SetUpTestSuite fills them; deleting null does nothing, so teardown also works after a
// setup that stopped halfway.
certs::Certs* OtelTest::certs_ = nullptr;
otlp::FakeCollector* OtelTest::fake_ = nullptr;

TEST_F(OtelTest, ExportsMetricsWithTheAuthorityAndTheBearerToken) {
  ScopedCAFile ca(certs_->ca.cert);
  auto client = Connect(CollectorConfig());
  ASSERT_TRUE(client) << client.error().Text();
  // Counted first because the collector may already hold exports of other tests; the send must add
  // exactly one.
  const size_t before = fake_->Metrics().size();
  auto sent = (*client)->Send(sync::Context::Background(), "otel-metrics", Batch());
  ASSERT_TRUE(sent) << sent.error().Text();

  auto exports = fake_->Metrics();
  ASSERT_EQ(exports.size(), before + 1);
  const auto& e = exports.back();
  EXPECT_EQ(e.authority, "metrics-collector");
  // Matches the complete list of authorization values, so a token sent twice would fail as well.
  EXPECT_THAT(e.authorization, ElementsAre("Bearer T"));
  const auto& metrics = e.request.resource_metrics(0).instrumentation_library_metrics(0).metrics();
  // Two of the four metrics remain, in batch order; the string and the bool account for the two
  // skip messages expected below.
  ASSERT_EQ(metrics.size(), 2);
  EXPECT_EQ(metrics[0].gauge().data_points(0).as_int(), 3);
  EXPECT_EQ(metrics[1].gauge().data_points(0).as_double(), 2.5);
  // The metric carries the tag k=v, yet its data point must have no attributes.
  EXPECT_EQ(metrics[0].gauge().data_points(0).attributes_size(), 0);
  EXPECT_EQ(sink_->WithMessage("Skipping non-numeric metric").size(), 2u);
  auto received = sink_->WithMessage("OTEL endpoint response received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(received[0].fields.at("destination")), "otel-metrics");
  EXPECT_TRUE((*client)->Close());
}

// Unlike a metrics export, nothing is skipped here: each value becomes the text body of its own
// record, in batch order, so the bool arrives as "true".
TEST_F(OtelTest, ExportsLogsWithOneRecordPerMetric) {
  ScopedCAFile ca(certs_->ca.cert);
  auto client = Connect(CollectorConfig());
  ASSERT_TRUE(client) << client.error().Text();
  auto sent = (*client)->Send(sync::Context::Background(), "otel-logs", Batch());
  ASSERT_TRUE(sent) << sent.error().Text();
  auto exports = fake_->Logs();
  ASSERT_FALSE(exports.empty());
  EXPECT_EQ(exports.back().authority, "metrics-collector");
  std::vector<std::string> bodies;
  for (const auto& r :
       exports.back().request.resource_logs(0).instrumentation_library_logs(0).log_records()) {
    bodies.push_back(r.body().string_value());
  }
  EXPECT_THAT(bodies, ElementsAre("3", "2.5", "up", "true"));
}

TEST_F(OtelTest, RefusedExportIsLoggedWithItsStatusAndReturned) {
  ScopedCAFile ca(certs_->ca.cert);
  auto client = Connect(CollectorConfig());
  ASSERT_TRUE(client) << client.error().Text();
  // Set after connecting, so the connection succeeds and it is the export that gets refused.
  fake_->Refuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "quota spent"));
  auto sent = (*client)->Send(sync::Context::Background(), "otel-metrics", Batch());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "rpc error: code = PermissionDenied desc = quota spent");
  EXPECT_EQ(grpchan::CodeOf(sent.error()), grpchan::Code::kPermissionDenied);

  auto failed = sink_->WithMessage("Exporting OTEL metrics failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, pkg::log::Level::kError);
  const auto& f = failed[0].fields;
  EXPECT_EQ(pkg::value::Sprint(f.at("error")), sent.error().Text());
  EXPECT_EQ(pkg::value::Sprint(f.at("message")), "quota spent");
  // The log carries the numeric gRPC code, 7 for PERMISSION_DENIED, whereas the error text spells
  // out its name.
  EXPECT_EQ(pkg::value::Sprint(f.at("proto_code")), "7");
  EXPECT_EQ(pkg::value::Sprint(f.at("proto_message")), "quota spent");
  EXPECT_EQ(f.count("details"), 1u);
  EXPECT_EQ(f.count("proto_details"), 1u);
  // A call was made, so the entry has a response field even though it failed; an unknown
  // destination, which makes no call, must log none.
  EXPECT_EQ(f.count("response"), 1u);
  EXPECT_FALSE(sink_->Contains("OTEL endpoint response received"));
}

TEST_F(OtelTest, UnknownDestinationFailsWithoutACall) {
  ScopedCAFile ca(certs_->ca.cert);
  auto client = Connect(CollectorConfig());
  ASSERT_TRUE(client) << client.error().Text();
  // Both counts are taken, since a wrongly routed batch could turn up as either kind of export.
  const size_t metrics = fake_->Metrics().size(), logs = fake_->Logs().size();
  for (const std::string destination : {"", "api-poller"}) {
    // Each round expects exactly one failure entry, so the entry of the previous round has to go
    // first.
    sink_->Clear();
    auto sent = (*client)->Send(sync::Context::Background(), destination, Batch());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "unknown data destination: " + destination);
    auto failed = sink_->WithMessage("Exporting OTEL metrics failed");
    ASSERT_EQ(failed.size(), 1u);
    // Code 2 is gRPC's UNKNOWN: this error arises before any call and so has no status from a
    // server.
    EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("proto_code")), "2");
    EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("message")), sent.error().Text());
    EXPECT_EQ(failed[0].fields.count("response"), 0u);
  }
  EXPECT_EQ(fake_->Metrics().size(), metrics);
  EXPECT_EQ(fake_->Logs().size(), logs);
}

TEST_F(OtelTest, ExportEndsWithTheCallersContext) {
  ScopedCAFile ca(certs_->ca.cert);
  auto client = Connect(CollectorConfig());
  ASSERT_TRUE(client) << client.error().Text();
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  // Cancelled before the send, so the result does not depend on how fast the collector answers.
  cancel();
  auto sent = (*client)->Send(ctx, "otel-logs", Batch());
  ASSERT_FALSE(sent);
  EXPECT_EQ(grpchan::CodeOf(sent.error()), grpchan::Code::kCanceled);
}

// Closing is not idempotent: the first Close succeeds, and after it both another Close and a Send
// report the closing connection.
TEST_F(OtelTest, ClosedClientRefusesExportsAndASecondClose) {
  ScopedCAFile ca(certs_->ca.cert);
  auto client = Connect(CollectorConfig());
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->Close());
  auto again = (*client)->Close();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Text(), HasSubstr("grpc: the client connection is closing"));
  auto sent = (*client)->Send(sync::Context::Background(), "otel-metrics", Batch());
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().Text(), HasSubstr("grpc: the client connection is closing"));
}

// Every way the connection cannot be made, each failing creation with its reason.
TEST_F(OtelTest, CreationFailures) {
  const std::string empty_ca = certs_->dir() + "/empty-ca.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a client reads it.
  std::ofstream(empty_ca) << "not a certificate\n";
  struct Case {
    std::string name;
    std::string ca_file;
    Config config;
    std::string error;
  };
  const std::string prefix = "could not connect to gRPC server: creating connection failed: ";
  Config token_without_tls = CollectorConfig();
  // The config still holds the token "T", and a bearer token is refused on a connection without
  // TLS.
  token_without_tls.DisableTLS = true;
  Config unreachable = CollectorConfig();
  unreachable.Port = ClosedPort();
  // The collector's certificate names "metrics-collector", not this authority.
  Config wrong_name = CollectorConfig();
  wrong_name.Authority = "other-collector";
  // A collector whose certificate another CA signed.
  const std::vector<Case> cases = {
      {"token without TLS", certs_->ca.cert, token_without_tls,
       prefix + "grpc: the credentials require transport level security"},
      {"unreachable", certs_->ca.cert, unreachable, prefix + "context deadline exceeded"},
      {"certificate for another name", certs_->ca.cert, wrong_name,
       prefix + "context deadline exceeded"},
      {"another CA", certs_->other_ca.cert, CollectorConfig(),
       prefix + "context deadline exceeded"},
      {"no CA file", certs_->dir() + "/missing.pem", CollectorConfig(),
       prefix + "could not read the OTLP collector's CA file " + certs_->dir() +
           "/missing.pem (set ZELK_HOLT_OTEL_CA_FILE): No such file or directory"},
      {"CA file without a certificate", empty_ca, CollectorConfig(),
       prefix + "no certificate in the OTLP collector's CA file " + empty_ca},
  };
  for (const auto& c : cases) {
    // Scoped to one round, so every case runs with its own CA file and the setting is gone before
    // the next.
    ScopedCAFile ca(c.ca_file);
    const auto start = std::chrono::steady_clock::now();
    // The unreachable port, the wrong name and the foreign CA all use up this wait, about 2.1 s
    // together. A failed handshake therefore shows as an exceeded deadline, not as a certificate
    // error.
    auto client = Connect(c.config, 700ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().Text(), c.error) << c.name;
    // The wait ends at the caller's deadline, not later.
    EXPECT_LT(took, 5s) << c.name;
  }
}

// Uses a collector of its own, so exactly one export is expected. No CA file is set, as a
// plaintext connection needs none, and the token is empty because a token would be refused without
// TLS.
TEST_F(OtelTest, PlainConnectionWarnsAndStillSetsTheAuthority) {
  auto plain = otlp::FakeCollector::Start(*certs_, {.tls = false});
  ASSERT_TRUE(plain) << plain.error().Text();
  Config config{.Host = "127.0.0.1",
                .Port = (*plain)->port(),
                .Token = "",
                .Authority = "collector-a",
                .DisableTLS = true};
  auto client = Connect(config);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(sink_->Contains("TLS is disabled for the OTEL endpoint: exports travel unencrypted"));
  ASSERT_TRUE((*client)->Send(sync::Context::Background(), "otel-metrics", Batch()));
  auto exports = (*plain)->Metrics();
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0].authority, "collector-a");
  EXPECT_TRUE(exports[0].authorization.empty());
}

// The first case has every field unset and must receive each default; the second has every field
// set and must come back unchanged.
TEST(OtelConfig, FillDefaults) {
  struct Case {
    Config in;
    Config out;
  };
  const std::vector<Case> cases = {
      {{},
       {.Host = "localhost",
        .Port = 443,
        .Token = "",
        .Authority = "metrics-collector",
        .DisableTLS = false}},
      {{.Host = "h", .Port = 4317, .Token = "t", .Authority = "a", .DisableTLS = true},
       {.Host = "h", .Port = 4317, .Token = "t", .Authority = "a", .DisableTLS = true}},
  };
  for (const auto& c : cases) {
    // FillDefaults changes its argument in place, so it works on a copy of the constant case.
    Config got = c.in;
    FillDefaults(got);
    EXPECT_EQ(got.Host, c.out.Host);
    EXPECT_EQ(got.Port, c.out.Port);
    EXPECT_EQ(got.Token, c.out.Token);
    EXPECT_EQ(got.Authority, c.out.Authority);
    EXPECT_EQ(got.DisableTLS, c.out.DisableTLS);
  }
}

// An unset and an empty variable both give the default path. The value is changed between calls,
// so CAFile must read the environment anew each time.
TEST(OtelConfig, CAFileComesFromTheSetting) {
  ::unsetenv(kCAFileEnv);
  EXPECT_EQ(CAFile(), "/opt/Quorvel/Zelk/etc/otel-ca.pem");
  ::setenv(kCAFileEnv, "", 1);
  EXPECT_EQ(CAFile(), "/opt/Quorvel/Zelk/etc/otel-ca.pem");
  ::setenv(kCAFileEnv, "/tmp/ca.pem", 1);
  EXPECT_EQ(CAFile(), "/tmp/ca.pem");
  ::unsetenv(kCAFileEnv);
}

}  // namespace
}  // namespace zelk::plugins::holt::client::otel
