// The elasticsearch sub-collector inside tol's multi-collector (run in process by plugin library
// v2's collector context manager) against the fake node of testing/elasticsearch.
#include "plugins/zelk-plugin-collector-elasticsearch/v19/elasticsearch.h"

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-tol/collector.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "testing/certs/certs.h"
#include "testing/elasticsearch/elasticsearch.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/collection.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

namespace zelk::plugins::elasticsearch {
namespace {

namespace internal = plugin_lib::v2::internal;
namespace proxy = internal::plugins::collector::proxy;
using ::testing::HasSubstr;
using testing::elasticsearch::FakeNode;
using testing::support::Eventually;
using namespace std::chrono_literals;
using nlohmann::json;

// Loads the collector the way a task does, as the "elasticsearch" section of a tol configuration,
// so the namespaces and tags checked here have passed through the framework. The task is always
// "t1"; a test that loaded it successfully unloads it before loading again.
class ElasticsearchTest : public ::testing::Test {
 protected:
  // Registered once for the suite, while each test makes its own manager and collector.
  static void SetUpTestSuite() { tol::registerCollector("elasticsearch", NewCreator()); }
  void SetUp() override {
    // The short pause between unload retries keeps the tests quick.
    manager_ = proxy::NewContextManager(
        pkg::sync::Context(),
        internal::NewCollector("tol", "0.0.0", std::make_shared<tol::collector>(false)), nullptr,
        {.clock = nullptr, .unloadRetryPause = 10ms});
  }
  // Waits until the fixture holds the last reference to the manager, so that no request is still
  // using it when the members are destroyed.
  ~ElasticsearchTest() override {
    EXPECT_TRUE(Eventually([&] { return manager_.use_count() == 1; })) << "a request runs";
  }
  // The assertion returns from this helper only, so after a failed start the test itself runs on.
  void StartNode(testing::elasticsearch::Options o = {}) {
    auto n = FakeNode::Start(std::move(o));
    ASSERT_TRUE(n) << n.error().Text();
    node_ = std::move(*n);
  }
  // Fills in the fake node's port unless the case brings its own, so StartNode must come first for
  // a configuration without one.
  Result<void> Load(json cfg) {
    if (!cfg.contains("port")) cfg["port"] = node_->port();
    return manager_->LoadTask("t1", json{{"elasticsearch", cfg}}.dump(), {});
  }

  struct Collected {
    std::map<std::string, std::shared_ptr<internal::Metric>> metrics;
    std::optional<Error> err;
  };
  Collected Collect() {
    auto got = testing::v2plugin::ReadCollection(manager_->RequestCollect("t1"));
    Collected out{.metrics = {}, .err = got.err};
    // Keyed by the full namespace text; a second metric with the same namespace would replace the
    // first here.
    for (auto& m : got.metrics) out.metrics[m->Namespace()->String()] = m;
    return out;
  }
  static std::string Tag(const internal::Metric& m, const std::string& key) {
    return testing::v2plugin::TagOf(m, key);
  }
  // Counts records whose message equals the text exactly; values kept in a record's fields do not
  // take part.
  int Count(const std::string& message) {
    int n = 0;
    for (const auto& r : sink_->Records()) n += r.message == message ? 1 : 0;
    return n;
  }

  // Made with the fixture, before SetUp, so the records of loading are captured too. Members are
  // destroyed in reverse order: the manager goes first, then the node it talks to, then the sink.
  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest();
  std::unique_ptr<FakeNode> node_;
  std::shared_ptr<proxy::ContextManager> manager_;
};

TEST_F(ElasticsearchTest, GroupsAreFlattenedAndTaggedAndTheStatusIsANumber) {
  StartNode();
  // Both cluster answers carry the same "status", to exercise the handling of duplicates, and the
  // null "x" checks that an empty value is still submitted.
  node_->Set("/_cluster/health", R"({"status": "yellow", "number_of_nodes": 1, "x": null})");
  node_->Set("/_cluster/stats", R"({"status": "yellow", "indices": {"count": 2}})");
  node_->Set("/_cat/indices?format=json",
             R"([{"index": "logs", "docs.count": "10"}, {"index": "web", "docs.count": "3"}])");
  node_->Set("/not-json", "<html>oops</html>");
  // In nlohmann's initialiser lists, a list of pairs that each begin with a text becomes an object
  // and any other list an array; this makes an array of two query objects.
  ASSERT_TRUE(Load({{"custom_queries",
                     {{{"query", "/_cat/indices?format=json"}, {"prefix", "indices"}},
                      {{"query", "/not-json"}, {"prefix", "broken"}}}}}));
  auto got = Collect();
  ASSERT_FALSE(got.err) << got.err->Text();
  // A lookup with [] adds an empty pointer for a missing name, which the assertions on it then
  // report.
  auto& m = got.metrics;

  auto status = m["/elasticsearch/cluster/status"];
  ASSERT_TRUE(status);
  // The status is the one integer: yellow maps to 2, and its text survives in the tag.
  EXPECT_EQ(std::get<int64_t>(status->Value()), 2);
  EXPECT_EQ(Tag(*status, "status"), "yellow");
  EXPECT_EQ(Tag(*status, "cluster"), "test-cluster");
  EXPECT_EQ(Tag(*status, "collector_plugin"), "elasticsearch");
  // The cluster statistics' equal "status" was not sent again, and nothing was logged of it.
  EXPECT_EQ(Count("Skipping re-submitting metric with a different value"), 0);

  auto nodes = m["/elasticsearch/cluster/number_of_nodes"];
  ASSERT_TRUE(nodes);
  // JSON numbers arrive as doubles, whole ones included.
  EXPECT_EQ(std::get<double>(nodes->Value()), 1.0);
  for (const auto& [k, v] : std::map<std::string, std::string>{{"cluster", "test-cluster"},
                                                               {"name", "node-1"},
                                                               {"cluster_uuid", "c-uuid-1"},
                                                               {"version", "8.11.3"},
                                                               {"lucene", "9.8.0"},
                                                               {"build_type", "deb"}}) {
    EXPECT_EQ(Tag(*nodes, k), v) << k;
  }
  ASSERT_TRUE(m["/elasticsearch/cluster/x"]);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m["/elasticsearch/cluster/x"]->Value()));
  // The node id becomes the dynamic element node_id.
  auto heap = m["/elasticsearch/nodes/[node_id=ab3def]/jvm/mem/heap_used_in_bytes"];
  ASSERT_TRUE(heap) << "node statistics missing";
  EXPECT_EQ(std::get<double>(heap->Value()), 123456.0);
  // Comes from the root document, whose prefix has no group element after "elasticsearch".
  ASSERT_TRUE(m["/elasticsearch/cluster_name"]);

  // The custom query's array, by position, its columns as texts.
  ASSERT_TRUE(m["/elasticsearch/indices/0/index"]);
  // A dot inside a JSON key stays part of one element and does not split it.
  ASSERT_TRUE(m["/elasticsearch/indices/1/docs.count"]);
  EXPECT_EQ(std::get<std::string>(m["/elasticsearch/indices/0/index"]->Value()), "logs");
  EXPECT_EQ(std::get<std::string>(m["/elasticsearch/indices/1/docs.count"]->Value()), "3");
  // The answer that is not JSON fails its own group alone.
  for (const auto& [ns, _] : m) EXPECT_THAT(ns, ::testing::Not(HasSubstr("/broken")));
  // Five built-in groups and two queries ran, and only the query answered with HTML is logged as
  // failed.
  EXPECT_EQ(Count("Failed to fetch some data from API"), 1);
}

TEST_F(ElasticsearchTest, MasterOnlyOnANonMasterWarnsAndAddsNothing) {
  StartNode();
  // Three rows are needed: with a single row the node would count as master whatever its name.
  node_->Set("/_cat/nodes?format=json&h=name,master,http", FakeNode::ThreeNodes("other"));
  ASSERT_TRUE(Load({{"master_only", true}}));
  // The second round shows that the check is repeated: the warning count grows by one with each
  // collection.
  for (int i = 1; i <= 2; ++i) {
    auto got = Collect();
    ASSERT_FALSE(got.err) << got.err->Text();
    EXPECT_TRUE(got.metrics.empty());
    EXPECT_EQ(Count("Configuration forces to fetch data only from elected master node and I am "
                    "not one. Metrics will NOT be collected."),
              i);
  }
  // Elected now: collected.
  node_->Set("/_cat/nodes?format=json&h=name,master,http", FakeNode::ThreeNodes("node-1"));
  // Still the same loaded task, so the election's result is not remembered from the earlier
  // rounds.
  auto got = Collect();
  ASSERT_FALSE(got.err) << got.err->Text();
  EXPECT_TRUE(got.metrics.contains("/elasticsearch/cluster/status"));
}

TEST_F(ElasticsearchTest, HttpsWithTheTestAuthorityAndBasicAuth) {
  auto certs = testing::certs::Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  StartNode({.cert = certs->server.cert,
             .key = certs->server.key,
             .user = "elastic",
             .password = "pa55-w0rd"});
  // The node's certificate is signed by the test authority, so the client has to be given that
  // authority's file.
  ASSERT_TRUE(Load({{"scheme", "https"},
                    {"user", "elastic"},
                    {"password", "pa55-w0rd"},
                    {"root_ca_path", certs->ca.cert}}));
  auto got = Collect();
  ASSERT_FALSE(got.err) << got.err->Text();
  EXPECT_TRUE(got.metrics.contains("/elasticsearch/cluster/status"));
  // Looks through messages and field values alike, so the password may not slip into the log by
  // either way.
  for (const auto& r : sink_->Records()) {
    EXPECT_THAT(r.message, ::testing::Not(HasSubstr("pa55-w0rd")));
    for (const auto& [k, v] : r.fields) {
      EXPECT_THAT(pkg::value::Sprint(v), ::testing::Not(HasSubstr("pa55-w0rd"))) << k;
    }
  }

  // A wrong password fails every group, and the root document before them.
  ASSERT_TRUE(manager_->UnloadTask("t1"));
  ASSERT_TRUE(Load({{"scheme", "https"},
                    {"user", "elastic"},
                    {"password", "wrong"},
                    {"root_ca_path", certs->ca.cert}}));
  got = Collect();
  ASSERT_TRUE(got.err);
  // Only the status follows the prefix, as the tag request fails before any data group is started.
  EXPECT_THAT(got.err->Text(),
              HasSubstr("generating tags from Version data failed: HTTP status 401"));
}

TEST_F(ElasticsearchTest, LoadFailures) {
  StartNode();
  const std::string empty_ca = ::testing::TempDir() + "/es-empty-ca.pem";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load reads it. The file is readable but has no certificate header, so the content
  // check is the one that fails.
  std::ofstream(empty_ca) << "no certificate here\n";
  struct Case {
    json cfg;
    std::string error;
  };
  // The cases cover the client's creation, the duration codec and a field of the wrong type. The
  // last brings its own port, which keeps Load from filling in a valid one.
  const Case cases[] = {
      {{{"scheme", "https"}, {"root_ca_path", empty_ca}},
       "failed to setup API client: failed to include a custom CA certificate"},
      {{{"timeout", true}}, "invalid duration"},
      {{{"port", "x"}}, "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    // Each case loads "t1" again with no unload between, since a failed load leaves no task
    // behind.
    auto r = Load(c.cfg);
    ASSERT_FALSE(r) << c.cfg.dump();
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.cfg.dump();
  }
}

TEST_F(ElasticsearchTest, ConfigurationDefaultsAndTimeouts) {
  auto c = Parse("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Port, 9200);
  EXPECT_EQ(c->Scheme, "http");
  EXPECT_EQ(c->Timeout.chrono(), 5s);
  // Zero is accepted as input and replaced by the default; it is not an error.
  EXPECT_EQ(Parse(R"({"timeout": 0})")->Timeout.chrono(), 5s);
  EXPECT_EQ(Parse(R"({"timeout": "30s"})")->Timeout.chrono(), 30s);
  // Keys are matched without regard to case: "Custom_Queries" fills custom_queries.
  EXPECT_EQ(Parse(R"({"Custom_Queries": [{"query": "/q"}]})")->CustomQueries.size(), 1u);
}

TEST_F(ElasticsearchTest, BasicAuthOverPlainHttpOffLoopbackWarnsAtLoad) {
  StartNode();
  // Loading sends no request, so a documentation address that nobody answers does not slow the
  // test.
  ASSERT_TRUE(Load({{"host", "192.0.2.1"}, {"user", "u"}, {"password", "p"}}));
  EXPECT_EQ(Count("Basic authentication over plain http: the credentials cross the network "
                  "unencrypted"),
            1);
  ASSERT_TRUE(manager_->UnloadTask("t1"));
  // The default host is loopback, so the same credentials add no second warning and the count
  // stays at 1.
  ASSERT_TRUE(Load({{"user", "u"}, {"password", "p"}}));  // 127.0.0.1
  EXPECT_EQ(Count("Basic authentication over plain http: the credentials cross the network "
                  "unencrypted"),
            1);
}

// Each request is bounded by the configured time-out as well, so a peer that never answers ends
// its request first: that group alone fails and the collection goes on.
TEST_F(ElasticsearchTest, AGroupThatDoesNotAnswerCostsOnlyItself) {
  StartNode();
  node_->Hang("/_nodes/stats");
  // The 300 ms bound both the HTTP request and the collection's wait for each result, so the two
  // may run out close together.
  ASSERT_TRUE(Load({{"timeout", "300ms"}}));
  auto got = Collect();
  if (got.err) {
    // The group's wait is as long as the request's bound; on a loaded machine the wait may end
    // first, and then the collection reports it, as it must.
    EXPECT_THAT(got.err->Text(), HasSubstr("timed out collecting metrics"));
    return;
  }
  // A group that answered is kept, while the one that hung is simply absent from the metrics.
  EXPECT_TRUE(got.metrics.contains("/elasticsearch/cluster/status"));
  EXPECT_FALSE(
      got.metrics.contains("/elasticsearch/nodes/[node_id=ab3def]/jvm/mem/heap_used_in_bytes"));
  bool logged = false;
  for (const auto& r : sink_->Records()) {
    if (r.message != "Failed to fetch some data from API") continue;
    logged = true;
    // The error is built in layers: the collection names the group, the client adds the path, and
    // the transport's own text follows, which is left open here.
    EXPECT_THAT(pkg::value::Sprint(r.fields.at("error")),
                HasSubstr("fetching NodesStats data from API failed: failed to fetch data from "
                          "/_nodes/stats: "));
  }
  EXPECT_TRUE(logged);
}

TEST_F(ElasticsearchTest, DefinesTheCatalogue) {
  // Pins the size of the catalogue, so adding or removing a name has to change this number too.
  EXPECT_EQ(CatalogueNames().size(), 988u);
  EXPECT_TRUE(std::is_sorted(CatalogueNames().begin(), CatalogueNames().end()));
  // Compares neighbours only, which finds every duplicate because the list is sorted.
  EXPECT_EQ(std::adjacent_find(CatalogueNames().begin(), CatalogueNames().end()),
            CatalogueNames().end());
}

}  // namespace
}  // namespace zelk::plugins::elasticsearch
