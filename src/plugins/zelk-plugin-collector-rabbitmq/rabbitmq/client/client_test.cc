#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/client/client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/fakehttp/fakehttp.h"

namespace zelk::plugins::rabbitmq::client {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;

// One node of a fake cluster: the management API's documents, a switch that makes every request
// fail with 503, and a password it checks.
class FakeNode {
 public:
  explicit FakeNode(std::string nodes_json = R"([{"name":"rabbit@a","running":true}])")
      : nodes_(std::move(nodes_json)) {
    auto s = fakehttp::Server::Start([this](const fakehttp::Request& r) { return Answer(r); });
    EXPECT_TRUE(s) << s.error().Text();
    if (s) server_ = std::move(*s);
  }

  std::string URL() const { return server_->URL(); }
  int port() const { return server_->port(); }
  void SetDown(bool down) { down_ = down; }
  void SetOverview(std::string overview) {
    std::lock_guard lock(mu_);
    overview_ = std::move(overview);
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_->Requests()) out.push_back(r.target);
    return out;
  }
  size_t Requests() const { return server_->Requests().size(); }

 private:
  fakehttp::Response Answer(const fakehttp::Request& r) {
    if (down_) return {.status = 503, .body = "down"};
    // "watcher:pw"
    if (r.Header("authorization") != "Basic d2F0Y2hlcjpwdw==") return {.status = 401};
    if (r.path == "/api/nodes") return {.body = nodes_};
    if (r.path.starts_with("/api/nodes/")) {
      return {.body = fmt::format(R"({{"name":"{}","mem_used":1}})", r.path.substr(11))};
    }
    if (r.path == "/api/overview") {
      std::lock_guard lock(mu_);
      return {.body = overview_};
    }
    if (r.path == "/api/cluster-name") return {.body = R"({"name":"c1"})"};
    if (r.path == "/api/exchanges") return {.body = R"([{"name":"x","vhost":"/"}])"};
    if (r.path == "/api/queues") return {.body = R"([{"name":"q","vhost":"/","messages":5}])"};
    if (r.path == "/api/vhosts") return {.body = R"([{"name":"/"}])"};
    return {.status = 404};
  }

  std::string nodes_;
  std::atomic<bool> down_{false};
  std::mutex mu_;
  std::string overview_ = R"({"contexts":[]})";
  std::unique_ptr<fakehttp::Server> server_;
};

std::string Overview(const std::vector<const FakeNode*>& nodes) {
  std::string contexts;
  for (const FakeNode* n : nodes) {
    if (!contexts.empty()) contexts += ",";
    contexts += fmt::format(
        R"({{"description":"RabbitMQ Management","node":"rabbit@127.0.0.1","port":"{}"}})",
        n->port());
  }
  return R"({"contexts":[)" + contexts + "]}";
}

ManagerAPI NewManager() { return ManagerAPI(std::make_shared<APIClientFactory>()); }

TEST(ResolveReference, RequestPathsAgainstTheBasePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"http://h:15672", "api/overview", "http://h:15672/api/overview"},
      {"http://h:15672/", "api/overview", "http://h:15672/api/overview"},
      {"http://h:15672/rabbit/", "api/overview", "http://h:15672/rabbit/api/overview"},
      {"http://h:15672/rabbit", "api/overview", "http://h:15672/api/overview"},
      {"https://u:secret@h/x/?a=1", "api/nodes/rabbit@n%2F1?memory=true",
       "https://h/x/api/nodes/rabbit@n%2F1?memory=true"},
  };
  for (const Case& c : cases) {
    auto base = pkg::netutil::Parse(c.base);
    ASSERT_TRUE(base) << c.base;
    EXPECT_EQ(ResolveReference(*base, c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(APIClient, RunningNodesAreReadOneByOneInListOrder) {
  FakeNode node(R"([{"name":"rabbit@a","running":true},{"name":"rabbit@b","running":false},
                    {"name":"rabbit@c/x","running":true},{"name":"rabbit@d","running":true}])");
  auto c = APIClientFactory().NewClient(node.URL(), "watcher", "pw");
  ASSERT_TRUE(c) << c.error().Text();
  auto names = (*c)->NodeList();
  ASSERT_TRUE(names) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{"rabbit@a", "rabbit@c/x", "rabbit@d"}));
  auto doc = (*c)->Nodes(*names);
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(*doc, R"([ {"name":"rabbit@a","mem_used":1},{"name":"rabbit@c%2Fx","mem_used":1},)"
                  R"({"name":"rabbit@d","mem_used":1} ])");
  const auto targets = node.Targets();
  EXPECT_EQ(std::vector<std::string>(targets.begin() + 1, targets.end()),
            (std::vector<std::string>{"/api/nodes/rabbit@a?memory=true",
                                      "/api/nodes/rabbit@c%2Fx?memory=true",
                                      "/api/nodes/rabbit@d?memory=true"}));
}

TEST(APIClient, ManagementNodesOfTheOverview) {
  auto sink = pkg::log::CaptureForTest();
  FakeNode node;
  node.SetOverview(R"({"contexts":[
      {"description":"RabbitMQ Management","node":"rabbit@host-a","port":"15672"},
      {"description":"RabbitMQ Prometheus","node":"rabbit@host-b","port":15692},
      {"description":"RabbitMQ Management","node":"host-c","port":15672},
      {"description":"RabbitMQ Management","node":"a@b@c","port":15672},
      {"description":"RabbitMQ Management","node":"rabbit@host-d","port":15673}]})");
  auto c = APIClientFactory().NewClient(node.URL(), "watcher", "pw");
  ASSERT_TRUE(c);
  auto urls = (*c)->ManagementNodeList();
  ASSERT_TRUE(urls) << urls.error().Text();
  EXPECT_EQ(*urls, (std::vector<std::string>{"http://host-a:15672", "http://host-d:15673"}));
  EXPECT_TRUE(sink->Contains("couldn't parse node name (assumed 'rabbit@hostname', got 'host-c')"));
  EXPECT_TRUE(sink->Contains("couldn't parse node name (assumed 'rabbit@hostname', got 'a@b@c')"));

  node.SetOverview(
      R"({"contexts":[{"description":"RabbitMQ Management","node":"r@h","port":[1]}]})");
  EXPECT_FALSE((*c)->ManagementNodeList());
  node.SetOverview("not json");
  EXPECT_FALSE((*c)->ManagementNodeList());
}

TEST(APIClient, InfoAndErrorsHideThePassword) {
  FakeNode node;
  const std::string url = "http://watcher:hunter2@127.0.0.1:" + std::to_string(node.port());
  auto c = APIClientFactory().NewClient(url, "watcher", "pw");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Info().find("hunter2"), std::string::npos) << (*c)->Info();
  EXPECT_NE((*c)->Info().find("username=watcher"), std::string::npos) << (*c)->Info();
  EXPECT_TRUE((*c)->Ping());
  auto bad = APIClientFactory().NewClient("http://u:hunter2@h/%zz", "u", "p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("hunter2"), std::string::npos) << bad.error().Text();
}

TEST(ManagerAPI, AWrongPasswordFailsTheFirstRequest) {
  auto sink = pkg::log::CaptureForTest();
  FakeNode node;
  ManagerAPI m = NewManager();
  auto r = m.GatherInfo(node.URL(), "watcher", "wrong", false);
  ASSERT_FALSE(r);
  // The cycle fails at once; without autorecover it says so, the cause goes to the log.
  EXPECT_EQ(r.error().Text(),
            "error when gathering full information, configuration forbids to switch to other "
            "nodes");
  EXPECT_EQ(node.Requests(), 1u);
  const auto warned = sink->WithMessage("couldn't obtain full information from node");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at("error").AsString(),
            "can't obtain node list due to: API Request [" + node.URL() +
                "/api/nodes] returned status code different than OK(200) [401]");
}

TEST(ManagerAPI, OneCycleFetchesEveryDocument) {
  auto sink = pkg::log::CaptureForTest();
  FakeNode node;
  ManagerAPI m = NewManager();
  auto r = m.GatherInfo(node.URL(), "watcher", "pw", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ClusterName, R"({"name":"c1"})");
  EXPECT_EQ(r->Nodes, R"([ {"name":"rabbit@a","mem_used":1} ])");
  EXPECT_EQ(r->Queues, R"([{"name":"q","vhost":"/","messages":5}])");
  EXPECT_EQ(r->Exchanges, R"([{"name":"x","vhost":"/"}])");
  EXPECT_EQ(r->Vhosts, R"([{"name":"/"}])");
  EXPECT_EQ(node.Targets(),
            (std::vector<std::string>{"/api/nodes", "/api/overview", "/api/cluster-name",
                                      "/api/exchanges", "/api/nodes/rabbit@a?memory=true",
                                      "/api/queues", "/api/vhosts"}));
  const auto connected = sink->WithMessage("connected to main node defined in configuration");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].fields.at("component").AsString(), "manager");
  EXPECT_EQ(connected[0].fields.at("function").AsString(), "Gather");
}

TEST(ManagerAPI, WithoutAutorecoverTheSameNodeIsAskedAgain) {
  FakeNode a, b;
  a.SetOverview(Overview({&a, &b}));
  ManagerAPI m = NewManager();
  ASSERT_TRUE(m.GatherInfo(a.URL(), "watcher", "pw", false));
  a.SetDown(true);
  for (int i = 0; i < 2; ++i) {
    auto r = m.GatherInfo(a.URL(), "watcher", "pw", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(),
              "error when gathering full information, configuration forbids to switch to other "
              "nodes");
  }
  EXPECT_EQ(b.Requests(), 0u);
  a.SetDown(false);
  EXPECT_TRUE(m.GatherInfo(a.URL(), "watcher", "pw", false));
}

TEST(ManagerAPI, WithAutorecoverAFailedNodeIsReplacedByTheFirstThatAnswers) {
  auto sink = pkg::log::CaptureForTest();
  FakeNode a, b, c;
  a.SetOverview(Overview({&a, &b, &c}));
  b.SetOverview(Overview({&a, &b, &c}));
  ManagerAPI m = NewManager();
  ASSERT_TRUE(m.GatherInfo(a.URL(), "watcher", "pw", true));
  a.SetDown(true);
  auto r = m.GatherInfo(a.URL(), "watcher", "pw", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(sink->Contains("trying to receive info from different node"));
  EXPECT_TRUE(sink->Contains("connected to new node"));
  const size_t b_after_failover = b.Requests();
  EXPECT_EQ(b_after_failover, 8u);  // the ping and one cycle
  // B stays in use, also once A is back.
  a.SetDown(false);
  const size_t a_before = a.Requests();
  ASSERT_TRUE(m.GatherInfo(a.URL(), "watcher", "pw", true));
  EXPECT_EQ(a.Requests(), a_before);
  EXPECT_EQ(b.Requests(), b_after_failover + 7);
  EXPECT_EQ(c.Requests(), 0u);
}

TEST(ManagerAPI, AFailureBeforeAnyGoodCycleHasNoNodeToTurnTo) {
  FakeNode a, b;
  a.SetOverview(Overview({&a, &b}));
  a.SetDown(true);
  ManagerAPI m = NewManager();
  auto r = m.GatherInfo(a.URL(), "watcher", "pw", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "couldn't connect to any known cluster node with management api [couldn't connect to "
            "any management api in cluster]");
  EXPECT_EQ(b.Requests(), 0u);
  // With no client left, the next cycle starts again at the configured node.
  a.SetDown(false);
  EXPECT_TRUE(m.GatherInfo(a.URL(), "watcher", "pw", true));
}

TEST(ManagerAPI, AFailoverNodeThatFailsLeavesNoClient) {
  FakeNode a, b;
  a.SetOverview(Overview({&b}));
  ManagerAPI m = NewManager();
  ASSERT_TRUE(m.GatherInfo(a.URL(), "watcher", "pw", true));
  a.SetDown(true);
  // B answers the ping but lists no nodes it can read.
  b.SetOverview("not json");
  auto r = m.GatherInfo(a.URL(), "watcher", "pw", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      "error when gathering full information from other node [can't obtain management node list "
      "due to: "))
      << r.error().Text();
  a.SetDown(false);
  EXPECT_TRUE(m.GatherInfo(a.URL(), "watcher", "pw", true));
}

}  // namespace
}  // namespace zelk::plugins::rabbitmq::client
