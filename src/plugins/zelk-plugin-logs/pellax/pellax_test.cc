/*
 * Tests the pellax publisher from its parts up to whole processors talking to a local TLS service.
 * The builder, parser and event tests call the code directly, while the Service tests share one
 * EventsService for the suite and build processors from JSON through Make. Since that service
 * keeps its record of calls across tests, they note a count first and judge only what comes after
 * it. The trusted roots are steered through the SSL_CERT_FILE and SSL_CERT_DIR environment
 * variables, which NewClient reads when it is called.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellax_events.pb.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-logs/pellax/builder.h"
#include "plugins/zelk-plugin-logs/pellax/client.h"
#include "plugins/zelk-plugin-logs/pellax/config.h"
#include "testing/pellax/pellax.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/temp_dir.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugins::logs::pellax {
namespace {

using namespace std::chrono_literals;
using testing::pellax::Event;
using testing::pellax::EventsService;
using testing::support::Eventually;
using testing::support::TempDir;
namespace plugin = plugin_lib::v2::plugin;
using batchprocessor::MetricPtr;

// A sample in a form the token check accepts; Parse would reject something like "short".
constexpr std::string_view kToken = "123e4567-e89b-12d3-a456-426614174000";

MetricPtr Line(plugin::MetricValue value, plugin::TagMap tags = {}) {
  auto m = std::make_shared<plugin_lib::v2::internal::Metric>();
  m->Value_ = std::move(value);
  // A line without tags never gets AddTags called, so the builder also meets a metric in that
  // state.
  if (!tags.empty()) m->AddTags(tags);
  return m;
}

// Member order matters: the logger's initializer uses `sink` and the entry's uses `logger`, so
// each must be declared after what it needs.
struct Logs {
  std::shared_ptr<pkg::log::MemorySink> sink = std::make_shared<pkg::log::MemorySink>();
  std::shared_ptr<pkg::log::Logger> logger = [this] {
    auto l = std::make_shared<pkg::log::Logger>();
    l->SetSink(sink);
    // The client reports a successful send at trace level, which a higher level would hide from
    // the tests.
    l->SetLevel(pkg::log::Level::kTrace);
    return l;
  }();
  pkg::log::Entry entry{logger};
};

// Runs the lines through one builder. A failed Done gives an empty list, so callers check the size
// before they index.
std::vector<BatchContent> Build(const std::vector<MetricPtr>& lines) {
  messageBuilderPellaxEvents b;
  for (const auto& m : lines) EXPECT_TRUE(b.WriteMetric(*m));
  auto units = b.Done();
  EXPECT_TRUE(units);
  return units ? *units : std::vector<BatchContent>{};
}

TEST(Builder, SourceMetadataAndTagsOfAGroup) {
  // Kept in a variable because the end of the test looks at what WriteMetric did to its tag table.
  auto m = Line("hello", {{"ip_address", "10.0.0.5"},
                          {"__site", "berlin"},
                          {"file", "/var/log/a.log"},
                          {"collector_plugin", "syslog"}});
  // The second line lacks "collector_plugin" and still has to land in the first one's group.
  auto units = Build(
      {m, Line("again",
               {{"ip_address", "10.0.0.5"}, {"__site", "berlin"}, {"file", "/var/log/a.log"}})});
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].Source, "10.0.0.5");
  EXPECT_EQ(units[0].Metadata, (std::map<std::string, std::string>{{"__site", "berlin"}}));
  // "ip_address" gives the source and stays among the tags as well, unlike the metadata tags.
  EXPECT_EQ(units[0].Tags,
            (std::vector<std::string>{"file./var/log/a.log", "ip_address.10.0.0.5"}));
  EXPECT_EQ(units[0].Messages, (std::vector<std::string>{"hello", "again"}));
  // The metric's own table lost the collector's tag and the metadata tags.
  EXPECT_EQ(*m->Tags(), (plugin::TagMap{{"file", "/var/log/a.log"}, {"ip_address", "10.0.0.5"}}));
}

TEST(Builder, GroupsCountAndEdgeCases) {
  messageBuilderPellaxEvents b;
  ASSERT_TRUE(b.WriteMetric(*Line("a1", {{"file", "a"}})));
  ASSERT_TRUE(b.WriteMetric(*Line("a2", {{"file", "a"}, {"collector_plugin", "log-files"}})));
  ASSERT_TRUE(b.WriteMetric(*Line("b", {{"file", "a"}, {"__site", "x"}})));
  ASSERT_TRUE(b.WriteMetric(*Line("c", {{"file", "a"}, {"__site", "y"}})));
  ASSERT_TRUE(b.WriteMetric(*Line("none")));
  // A number is refused before anything is counted, so the length and the units below are those of
  // the five text lines.
  EXPECT_EQ(b.WriteMetric(*Line(int64_t{3})).error().Text(), "invalid metric type");
  // The largest group holds a1 and a2; the other three hold one line each, and Len is not their
  // sum of five.
  EXPECT_EQ(b.Len(), 2u);
  auto units = b.Done();
  ASSERT_TRUE(units);
  // Lines that differ only in a metadata tag are separate events.
  ASSERT_EQ(units->size(), 4u);
  // Looked up by first message, so the test does not depend on the order of the units.
  std::map<std::string, BatchContent> by_first;
  for (const auto& u : *units) by_first[u.Messages[0]] = u;
  EXPECT_EQ(by_first["a1"].Messages, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(by_first["b"].Metadata.at("__site"), "x");
  EXPECT_EQ(by_first["c"].Metadata.at("__site"), "y");
  EXPECT_EQ(by_first["none"].Source, "localhost");
  EXPECT_TRUE(by_first["none"].Tags.empty());
  for (const auto& u : *units) EXPECT_EQ(u.Source, "localhost");
}

TEST(Builder, SplitsAnEventIntoTwoOfHalfTheMessages) {
  const BatchContent unit{.Source = "10.0.0.5",
                          .Tags = {"file./a"},
                          .Metadata = {{"__site", "berlin"}},
                          .Messages = {"m1", "m2", "m3"}};
  // Three messages halve to 3 / 2 = 1, which puts one in the first part and two in the second.
  auto parts = MessageBuilderPellaxEventsFactory().Split(unit);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Messages, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(parts[1].Messages, (std::vector<std::string>{"m2", "m3"}));
  for (const auto& p : parts) {
    EXPECT_EQ(p.Source, unit.Source);
    EXPECT_EQ(p.Tags, unit.Tags);
    EXPECT_EQ(p.Metadata, unit.Metadata);
  }
  EXPECT_TRUE(MessageBuilderPellaxEventsFactory().Split({.Messages = {"one"}}).empty());
}

TEST(Builder, InvalidUTF8BecomesReplacementPerBadByte) {
  struct Case {
    std::string in, want;
  };
  // The cut sequence "\xE2\x82" gives two replacements, one for each byte, while a U+FFFD already
  // in the text stays single. The long case puts its first bad byte after 16 ASCII ones, past two
  // of the eight-byte steps in ValidPrefix.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"caf\xC3\xA9", "caf\xC3\xA9"},
           {"a\xFF\xFE"
            "b",
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b"},
           {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
           {"\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept"},
           {"0123456789abcdef\xFFtail caf\xC3\xA9 and more text\x80",
            "0123456789abcdef\xEF\xBF\xBDtail caf\xC3\xA9 and more text\xEF\xBF\xBD"},
       }) {
    // The same bytes go in as message, source and tag, since each is cleaned on its own. "file"
    // sorts before "ip_address", so it is Tags[0].
    auto units = Build({Line(c.in, {{"ip_address", c.in}, {"file", c.in}})});
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].Messages[0], c.want);
    EXPECT_EQ(units[0].Source, c.want);
    EXPECT_EQ(units[0].Tags[0], "file." + c.want);
  }
}

TEST(BasicAuth, TokenAloneInPaddedBase64) {
  const std::string token(28, 'k');
  const std::string v = BasicAuthValue(token);
  // 28 bytes are nine groups of three and one byte over, so ten groups of four characters, the
  // last ending in "==".
  ASSERT_EQ(v.size(), 6u + 40u);
  EXPECT_TRUE(v.starts_with("Basic "));
  EXPECT_TRUE(v.ends_with("=="));
  EXPECT_EQ(BasicAuthValue("abc"), "Basic YWJj");
  EXPECT_EQ(BasicAuthValue("ab"), "Basic YWI=");
}

TEST(Parse, ChecksInOrderAndDefaults) {
  // Closes the JSON object, so the cases that append it leave their brace open.
  const std::string tok = ",\"token\":\"" + std::string(kToken) + "\"}";
  struct Case {
    std::string raw, want;  // want: the start of the error, empty for none
  };
  // Several cases hold two errors to pin the order of the checks: bulk size before token, cache
  // before bulk size.
  for (const Case& c : std::vector<Case>{
           {"{\"bulk_size\":0,\"token\":\"bad\"}", "invalid bulk size 0"},
           {"{\"cache\":{\"name\":\"x\"},\"bulk_size\":0" + tok,
            "validation error: dir_path can't be empty"},
           {"{\"cache\":{\"dir_path\":\"/tmp\"}" + tok, "validation error: name can't be empty"},
           {"{\"bulk_size\":-3" + tok, "invalid bulk size -3"},
           {"{\"token\":\"short\"}", "invalid token: "},
           {"{\"timeout\":\"ten\"" + tok, "time: invalid duration"},
           {"{\"bulk_size\":\"many\"" + tok, "json: cannot unmarshal"},
           {"{\"BULK_SIZE\":5,\"prefix_with_tags\":true,\"unknown\":1" + tok, ""},
       }) {
    configManager m;
    auto r = m.Parse(c.raw);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.raw << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_TRUE(r.error().Text().starts_with(c.want)) << c.raw << ": " << r.error().Text();
    }
  }
  // A duration may be a string with a unit or a bare number, which counts as seconds.
  for (std::string t : {"\"3s\"", "3"}) {
    configManager m;
    ASSERT_TRUE(m.Parse("{\"timeout\":" + t + ",\"bulk_max_time\":" + t + tok));
    EXPECT_EQ(m.config().Timeout.chrono(), 3s);
    EXPECT_EQ(m.config().BulkMaxTime.chrono(), 3s);
    EXPECT_EQ(m.config().Endpoint, kDefaultEndpoint);
    EXPECT_EQ(m.config().BulkSize, 1000);
    EXPECT_FALSE(m.config().Cache.has_value());
  }
  auto p = NewPublisher();
  EXPECT_EQ(p->Name(), "tol-logs-pellax-events");
  EXPECT_EQ(p->Version(), "17.4.8");
}

// The service is started once for the suite and owned by the static pointer until
// TearDownTestSuite; the logs are new for each test.
class Service : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = EventsService::Start();
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = s->release();
    // Makes the test authority the trusted root of clients created from here on; without it their
    // handshakes with the service would fail.
    setenv("SSL_CERT_FILE", svc_->CAFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  // Undoes the refusal a previous test may have left switched on.
  void SetUp() override { svc_->SetAccepted(true); }

  // `extra` is pasted in behind the timeout, so it must be empty or start with a comma. Returns
  // null when the processor could not be built, which callers check first.
  std::shared_ptr<batchprocessor::BatchProcessor> Make(const std::string& extra) {
    configManager m;
    auto parsed = m.Parse("{\"endpoint\":\"" + svc_->Endpoint() + "\",\"token\":\"" +
                          std::string(kToken) + "\",\"timeout\":\"5s\"" + extra + "}");
    EXPECT_TRUE(parsed) << parsed.error().Text();
    auto p = m.NewBatchProcessor(logs_.entry);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    (*p)->Start();
    return *p;
  }

  static EventsService* svc_;
  Logs logs_;
};
EventsService* Service::svc_ = nullptr;

TEST_F(Service, ThreeTagGroupsGiveThreeCallsOfOneEventWithBasicAuth) {
  const size_t before = svc_->All().size();
  // Without the timer only the batch size can trigger sending before Close. The fourth line brings
  // group "a" to two, and then all three groups go out, the single lines included.
  auto p = Make(",\"bulk_size\":2,\"bulk_max_time\":0");
  ASSERT_NE(p, nullptr);
  p->Submit({Line("a", {{"file", "a"}, {"ip_address", "10.0.0.5"}, {"__site", "berlin"}}),
             Line("b", {{"file", "b"}}), Line("c", {{"file", "c"}}),
             Line("a2", {{"file", "a"}, {"ip_address", "10.0.0.5"}, {"__site", "berlin"}})});
  ASSERT_TRUE(svc_->WaitForCalls(before + 3, 10s)) << logs_.sink->Lines().size();
  p->Close();
  auto calls = svc_->All();
  // Drops what earlier tests sent, leaving this test's three calls.
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  ASSERT_EQ(calls.size(), 3u);
  std::map<std::string, Event> by_first;
  for (const auto& c : calls) {
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.authorization, BasicAuthValue(kToken));
    by_first[c.events[0].messages[0]] = c.events[0];
  }
  EXPECT_EQ(
      by_first["a"],
      (Event{"10.0.0.5", {{"__site", "berlin"}}, {"a", "a2"}, {"file.a", "ip_address.10.0.0.5"}}));
  EXPECT_EQ(by_first["b"], (Event{"localhost", {}, {"b"}, {"file.b"}}));
  EXPECT_TRUE(
      logs_.sink->Contains("Sending events data to endpoint " + svc_->Endpoint() + " successful"));
}

TEST_F(Service, NotAcceptedIsLoggedOnceCachedAndResentWhenAccepted) {
  TempDir dir;
  svc_->SetAccepted(false);
  const size_t before = svc_->All().size();
  // The short resend interval lets the cached event go out again well within the ten second wait
  // below.
  auto p = Make(",\"bulk_size\":1,\"cache\":{\"dir_path\":\"" + dir.path() +
                "\",\"name\":\"p\",\"resend_interval\":\"200ms\"}");
  ASSERT_NE(p, nullptr);
  p->Submit({Line("kept", {{"file", "k"}})});
  ASSERT_TRUE(svc_->WaitForCalls(before + 1, 10s));
  ASSERT_TRUE(logs_.sink->WaitForMessage("Failed to send data", 5000ms));
  // The first refusal: one warning of the processor, none of the client (no call error).
  EXPECT_EQ(logs_.sink->WithMessage("Failed to send data").size(), 1u);
  EXPECT_EQ(
      pkg::value::Sprint(logs_.sink->WithMessage("Failed to send data")[0].fields.at("error")),
      "could not send events data to endpoint " + svc_->Endpoint());
  // Counted while the service still refuses, so the resend cannot slip in before the count and be
  // missed.
  const size_t accepted = svc_->Accepted().size();
  svc_->SetAccepted(true);
  ASSERT_TRUE(svc_->WaitForAccepted(accepted + 1, 10s));
  p->Close();
  auto events = svc_->AcceptedEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{"localhost", {}, {"kept"}, {"file.k"}}));
}

TEST_F(Service, ServiceStoppedThenStartedLosesNothingWithACache) {
  TempDir dir;
  // The one second timeout also caps grpc's reconnect backoff at one second, so resends reach the
  // restarted service soon.
  auto p = Make(",\"bulk_size\":1,\"timeout\":\"1s\",\"cache\":{\"dir_path\":\"" + dir.path() +
                "\",\"name\":\"p\",\"resend_interval\":\"200ms\"}");
  ASSERT_NE(p, nullptr);
  const size_t before = svc_->AcceptedEvents().size();
  svc_->Stop();
  std::vector<MetricPtr> lines;
  for (int i = 0; i < 20; ++i) lines.push_back(Line("down " + std::to_string(i), {{"n", "1"}}));
  p->Submit(lines);
  // Waits until at least 20 failures are logged, so that sends have really failed before the
  // service returns. More are possible, as resends can fail too.
  ASSERT_TRUE(logs_.sink->WaitFor(
      [](const auto& recs) {
        return std::count_if(recs.begin(), recs.end(), [](const pkg::log::Record& r) {
                 return r.message == "Failed to send data";
               }) >= 20;
      },
      30s));
  ASSERT_TRUE(svc_->Restart());
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually(
      [&] {
        got.clear();
        auto events = svc_->AcceptedEvents();
        for (size_t i = before; i < events.size(); ++i) {
          for (const auto& m : events[i].messages) got.push_back(m);
        }
        return got.size() >= 20;
      },
      30s));
  p->Close();
  std::sort(got.begin(), got.end());
  // A line may arrive more than once, for example when a resend follows a call whose answer was
  // lost. The test asks that none is missing, not that each comes once.
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.size(), 20u);
}

TEST(Event, CarriesTheUnitAndLeavesOutMetadataThatIsNotUTF8) {
  Logs logs;
  EnhancedLogEvent e;
  // Built by hand rather than by the builder, to put a bad byte straight into the metadata.
  BuildEvent(BatchContent{.Source = "10.0.0.5",
                          .Tags = {"file.a", "ip_address.10.0.0.5"},
                          .Metadata = {{"__caption", "ok"}, {"__site", "bad \xFF"}},
                          .Messages = {"one", "two"}},
             logs.entry, &e);
  EXPECT_EQ(e.source(), "10.0.0.5");
  EXPECT_EQ(std::vector<std::string>(e.messages().begin(), e.messages().end()),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(std::vector<std::string>(e.tags().begin(), e.tags().end()),
            (std::vector<std::string>{"file.a", "ip_address.10.0.0.5"}));
  // The bad "__site" value is left out while "__caption", the messages and the tags still go.
  ASSERT_EQ(e.metadata().size(), 1u);
  EXPECT_EQ(e.metadata().at("__caption").string_value(), "ok");
  auto logged = logs.sink->WithMessage("Could not create metadata value for key");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("key")), "__site");
  EXPECT_EQ(logged[0].level, pkg::log::Level::kError);
}

TEST_F(Service, LineThatIsNotUTF8ArrivesWithReplacementCharacters) {
  auto p = Make(",\"bulk_size\":1");
  ASSERT_NE(p, nullptr);
  const size_t before = svc_->Accepted().size();
  // "\xC3" opens a two-byte sequence that "(" cannot continue, so that one byte is replaced and
  // the bracket is kept.
  p->Submit({Line("bad \xC3( end", {{"file", "u"}})});
  ASSERT_TRUE(svc_->WaitForAccepted(before + 1, 10s));
  p->Close();
  EXPECT_EQ(svc_->AcceptedEvents().back().messages,
            (std::vector<std::string>{"bad \xEF\xBF\xBD( end"}));
}

TEST_F(Service, AnotherAuthoritysCertificateFailsTheCallAndNothingArrives) {
  // Only NewClient reads the variable, so it can be set back right after for the tests that
  // follow.
  setenv("SSL_CERT_FILE", svc_->certs().other_ca.cert.c_str(), 1);
  const size_t before = svc_->All().size();
  auto c = NewClient(svc_->Endpoint(), kToken, 2s, logs_.entry);
  setenv("SSL_CERT_FILE", svc_->CAFile().c_str(), 1);
  // The dial succeeds because the other authority's roots are readable; the mismatch appears in
  // the handshake, when Send needs the connection.
  ASSERT_TRUE(c);
  auto r = (*c)->Send(BatchContent{.Source = "localhost", .Messages = {"x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(logs_.sink->Contains("Failed to send data"));
  EXPECT_EQ(svc_->All().size(), before);
  (*c)->Close();
  // After Close the connection is null, and Send fails before it makes any call.
  EXPECT_FALSE((*c)->Send(BatchContent{.Messages = {"y"}}));
}

TEST_F(Service, EndpointOfferingOnlyTLS11IsRefused) {
  const int port = testing::support::FreePort();
  ASSERT_GT(port, 0);
  // Recent OpenSSL allows TLS 1.1 only at security level 0, hence the cipher setting. Merging
  // stderr into the output lets ReadLine see the handshake error as well.
  auto server = testing::process::Process::Spawn(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       svc_->certs().server.cert, "-key", svc_->certs().server.key, "-tls1_1", "-cipher",
       "DEFAULT@SECLEVEL=0", "-www"},
      {.stderr_mode = testing::process::StderrMode::kMerge});
  ASSERT_TRUE(server) << server.error().Text();
  std::optional<std::string> line;
  // s_server prints ACCEPT once it listens; connecting earlier could fail for the wrong reason. An
  // empty result ends the loop, and the check below reports it.
  while ((line = server->ReadLine(10s)) && *line != "ACCEPT") {
  }
  ASSERT_TRUE(line) << "s_server did not start";
  auto c = NewClient("localhost:" + std::to_string(port), kToken, 3s, logs_.entry);
  ASSERT_TRUE(c);
  auto r = (*c)->Send(BatchContent{.Source = "localhost", .Messages = {"x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("rpc error: code = Unavailable")) << r.error().Text();
  // The server saw the handshake and ended it without a common protocol version.
  auto refused = server->ReadLine(10s);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("SSL routines"), std::string::npos) << *refused;
  (*c)->Close();
}

TEST(Client, NoReadableRootsFailTheDial) {
  TempDir dir;
  Logs logs;
  // The file holds no certificate, which sends SystemRootsPEM on to the folder, where this same
  // file is the only entry.
  setenv("SSL_CERT_FILE", dir.Write("empty.pem", "no certificates").c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto c = NewClient("localhost:1", kToken, 1s, logs.entry);
  // Cleared before the assertions, so that a failing one cannot leave the variables set for other
  // tests.
  unsetenv("SSL_CERT_DIR");
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(c);
  EXPECT_TRUE(logs.sink->Contains("could not establish new connection for gRPC communication"));
}

}  // namespace
}  // namespace zelk::plugins::logs::pellax
