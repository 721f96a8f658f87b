// The kubernetes sub-collector inside tol's multi-collector (run in process by plugin library v2's
// collector context manager) against the fake API server of testing/k8sapi over HTTPS with a
// bearer token, configured by a kubeconfig file the test writes.
#include "plugins/zelk-plugin-collector-kubernetes/v26/kubernetes.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-tol/collector.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "testing/certs/certs.h"
#include "testing/k8sapi/k8sapi.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/collection.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

namespace zelk::plugins::kubernetes {
namespace {

namespace internal = plugin_lib::v2::internal;
namespace proxy = internal::plugins::collector::proxy;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::k8sapi::FakeAPI;
using testing::support::Eventually;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken[] = "k8s-t0ken";

json Meta(const std::string& ns, const std::string& name, json labels) {
  json m = {{"name", name}, {"labels", std::move(labels)}};
  if (!ns.empty()) m["namespace"] = ns;
  return m;
}

json Nodes() {
  return json::array(
      {{{"metadata", Meta("", "n1", {{"zone", "a"}, {"tier", "node"}})},
        {"spec", {{"unschedulable", true}}},
        {"status",
         {{"capacity", {{"cpu", "4"}, {"memory", "8Gi"}, {"pods", "110"}}},
          {"allocatable", {{"cpu", "3500m"}, {"memory", "7Gi"}, {"pods", "100"}}},
          {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}},
                                      {{"type", "DiskPressure"}, {"status", "True"}}})}}}}});
}

json Pods() {
  json web = {{"metadata", Meta("default", "web-5d8f7c9b6-x2x4z",
                                {{"app", "web"}, {"tier", "pod"}, {"own", "pod"}})},
              {"spec",
               {{"nodeName", "n1"},
                {"containers", json::array({{{"name", "app"},
                                             {"resources",
                                              {{"requests", {{"cpu", "500m"}, {"memory", "128Mi"}}},
                                               {"limits", {{"limits.memory", "256Mi"}}}}}},
                                            {{"name", "side"}}})}}},
              {"status",
               {{"phase", "Running"},
                {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}},
                                            {{"type", "PodScheduled"}, {"status", "True"}}})},
                {"containerStatuses", json::array({{{"name", "app"},
                                                    {"restartCount", 3},
                                                    {"ready", true},
                                                    {"state", {{"running", json::object()}}}}})}}}};
  // The same name in another namespace, where no deployment "web" lives.
  json twin = web;
  twin["metadata"] = Meta("staging", "web-5d8f7c9b6-x2x4z", {{"app", "twin"}});
  json pending = {{"metadata", Meta("other", "pending-1", {{"app", "p"}})},
                  {"spec", {{"containers", json::array()}}},
                  {"status", {{"phase", "Pending"}}}};
  return json::array({web, twin, pending});
}

json Deployments() {
  return json::array(
      {{{"metadata",
         {{"namespace", "default"},
          {"name", "web"},
          {"generation", 5},
          {"labels", {{"app", "web-deploy"}, {"tier", "deploy"}}}}},
        {"spec", {{"replicas", 3}, {"paused", false}}},
        {"status",
         {{"observedGeneration", 4},
          {"replicas", 3},
          {"availableReplicas", 2},
          {"unavailableReplicas", 1},
          {"updatedReplicas", 3}}}},
       {{"metadata", {{"namespace", "default"}, {"name", "nospec"}, {"generation", 2}}},
        {"spec", json::object()},
        {"status", {{"observedGeneration", 2}}}}});
}

class KubernetesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tol::registerCollector("kubernetes", NewCreator());
    auto c = testing::certs::Certs::Make();
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = new testing::certs::Certs(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    auto a =
        FakeAPI::Start({.cert = certs_->server.cert, .key = certs_->server.key, .token = kToken});
    ASSERT_TRUE(a) << a.error().Text();
    api_ = std::move(*a);
    api_->SetList("nodes", Nodes());
    api_->SetList("pods", Pods());
    api_->SetList("deployments", Deployments());
    manager_ = proxy::NewContextManager(
        pkg::sync::Context(),
        internal::NewCollector("tol", "0.0.0", std::make_shared<tol::collector>(false)), nullptr,
        {.clock = nullptr, .unloadRetryPause = 10ms});
  }
  ~KubernetesTest() override {
    if (manager_) {
      EXPECT_TRUE(Eventually([&] { return manager_.use_count() == 1; })) << "a request runs";
    }
  }

  std::string Kubeconfig(const std::string& user) {
    const std::string path = certs_->dir() + "/kubeconfig-" + std::to_string(++n_);
    std::ofstream(path) << "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
                           "contexts:\n- name: test\n  context: {cluster: c, user: u}\n"
                           "clusters:\n- name: c\n  cluster:\n    server: "
                        << api_->URL() << "\n    certificate-authority: " << certs_->ca.cert
                        << "\nusers:\n- name: u\n  user:\n"
                        << user;
    return path;
  }
  std::string TaskConfig() {
    return json{{"kubernetes",
                 {{"kubeconfigpath", Kubeconfig(std::string("    token: ") + kToken + "\n")}}}}
        .dump();
  }

  // One collection: its metrics by namespace, or its error.
  struct Collected {
    std::map<std::string, std::shared_ptr<internal::Metric>> metrics;
    std::optional<Error> err;
  };
  Collected Collect() {
    auto got = testing::v2plugin::ReadCollection(manager_->RequestCollect("t1"));
    Collected out{.metrics = {}, .err = got.err};
    for (auto& m : got.metrics) out.metrics[m->Namespace()->String()] = m;
    return out;
  }
  static std::string Tag(const internal::Metric& m, const std::string& key) {
    return testing::v2plugin::TagOf(m, key);
  }

  static inline testing::certs::Certs* certs_ = nullptr;
  std::unique_ptr<FakeAPI> api_;
  std::shared_ptr<proxy::ContextManager> manager_;
  int n_ = 0;
};

template <typename T>
T As(const std::shared_ptr<internal::Metric>& m) {
  EXPECT_TRUE(m) << "metric missing";
  if (!m) return T{};
  EXPECT_TRUE(std::holds_alternative<T>(m->Value())) << m->String();
  return std::holds_alternative<T>(m->Value()) ? std::get<T>(m->Value()) : T{};
}

TEST_F(KubernetesTest, ReportsNodesPodsContainersAndDeploymentsWithTheirTags) {
  ASSERT_TRUE(manager_->LoadTask("t1", TaskConfig(), {}));
  auto got = Collect();
  ASSERT_FALSE(got.err) << got.err->Text();
  auto& m = got.metrics;
  auto at = [&](const std::string& ns) {
    auto it = m.find(ns);
    EXPECT_NE(it, m.end()) << ns;
    return it == m.end() ? nullptr : it->second;
  };

  const std::string node = "/kubernetes/node/[node=n1]/";
  EXPECT_EQ(As<int64_t>(at(node + "spec/unschedulable")), 1);
  EXPECT_EQ(As<int64_t>(at(node + "status/outofdisk")), 1);
  EXPECT_EQ(As<double>(at(node + "status/capacity/cpu/cores")), 4.0);
  EXPECT_EQ(As<double>(at(node + "status/allocatable/cpu/cores")), 3.5);
  EXPECT_EQ(As<double>(at(node + "status/capacity/memory/bytes")), 8589934592.0);
  EXPECT_EQ(at(node + "status/capacity/memory/bytes")->Unit(), "B");
  EXPECT_EQ(As<double>(at(node + "status/allocatable/pods")), 100.0);
  EXPECT_EQ(Tag(*at(node + "status/outofdisk"), "zone"), "a");
  EXPECT_EQ(Tag(*at(node + "status/outofdisk"), "collector_plugin"), "kubernetes");

  // Deployment over node over pod; the node's own label stays.
  const std::string pod =
      "/kubernetes/pod/[namespace=default]/[node=n1]/[pod=web-5d8f7c9b6-x2x4z]/";
  auto running = at(pod + "status/phase/Running");
  EXPECT_EQ(As<int64_t>(running), 1);
  EXPECT_EQ(As<int64_t>(at(pod + "status/phase/Pending")), 0);
  EXPECT_EQ(As<int64_t>(at(pod + "status/condition/ready")), 1);
  EXPECT_EQ(As<int64_t>(at(pod + "status/condition/scheduled")), 1);
  EXPECT_EQ(Tag(*running, "tier"), "deploy");
  EXPECT_EQ(Tag(*running, "app"), "web-deploy");
  EXPECT_EQ(Tag(*running, "zone"), "a");
  EXPECT_EQ(Tag(*running, "own"), "pod");

  // The same pod name in another namespace is its own pod and gets no deployment of "default".
  auto twin =
      at("/kubernetes/pod/[namespace=staging]/[node=n1]/[pod=web-5d8f7c9b6-x2x4z]/"
         "status/phase/Running");
  EXPECT_EQ(Tag(*twin, "app"), "twin");
  EXPECT_EQ(Tag(*twin, "tier"), "node");

  // A pod not on a node yet: the node element is there with the empty value, no node's labels.
  auto pending =
      at("/kubernetes/pod/[namespace=other]/[node=]/[pod=pending-1]/status/phase/Pending");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(As<int64_t>(pending), 1);
  EXPECT_EQ(Tag(*pending, "app"), "p");
  EXPECT_EQ(Tag(*pending, "collector_plugin"), "kubernetes");
  EXPECT_EQ(Tag(*pending, "zone"), "<none>");
  EXPECT_EQ(pending->Namespace()->At(3).Name(), "node");
  EXPECT_EQ(pending->Namespace()->At(3).Value(), "");
  EXPECT_EQ(As<int64_t>(at("/kubernetes/pod/[namespace=other]/[node=]/[pod=pending-1]/"
                           "status/condition/scheduled")),
            0);

  const std::string app =
      "/kubernetes/container/[namespace=default]/[node=n1]/[pod=web-5d8f7c9b6-x2x4z]/"
      "[container=app]/";
  auto restarts = at(app + "status/restarts");
  EXPECT_EQ(As<int64_t>(restarts), 3);
  EXPECT_EQ(restarts->Type(), plugin::MetricType::kSum);
  EXPECT_EQ(Tag(*restarts, "tier"), "pod");  // the pod's labels alone
  EXPECT_EQ(As<int64_t>(at(app + "status/ready")), 1);
  EXPECT_EQ(As<int64_t>(at(app + "status/running")), 1);
  EXPECT_EQ(As<int64_t>(at(app + "status/waiting")), 0);
  EXPECT_EQ(As<double>(at(app + "requested/cpu/cores")), 0.5);
  EXPECT_EQ(As<double>(at(app + "requested/memory/bytes")), 134217728.0);
  EXPECT_EQ(As<double>(at(app + "limits/memory/bytes")), 268435456.0);  // from limits.memory
  EXPECT_EQ(As<double>(at(app + "limits/cpu/cores")), 0.0);
  const std::string side =
      "/kubernetes/container/[namespace=default]/[node=n1]/[pod=web-5d8f7c9b6-x2x4z]/"
      "[container=side]/";
  EXPECT_EQ(As<double>(at(side + "limits/memory/bytes")), 0.0);
  EXPECT_FALSE(m.contains(side + "status/restarts"));

  const std::string web = "/kubernetes/deployment/[namespace=default]/[deployment=web]/";
  EXPECT_EQ(As<int64_t>(at(web + "metadata/generation")), 5);
  EXPECT_EQ(As<int64_t>(at(web + "status/observedgeneration")), 4);
  EXPECT_EQ(As<int64_t>(at(web + "status/deploynotfinished")), 1);
  EXPECT_EQ(As<int64_t>(at(web + "spec/desiredreplicas")), 3);
  EXPECT_EQ(As<int64_t>(at(web + "status/unavailablereplicas")), 1);
  EXPECT_EQ(Tag(*at(web + "spec/paused"), "tier"), "deploy");
  const std::string nospec = "/kubernetes/deployment/[namespace=default]/[deployment=nospec]/";
  EXPECT_EQ(As<int64_t>(at(nospec + "status/deploynotfinished")), 0);
  EXPECT_FALSE(m.contains(nospec + "spec/desiredreplicas"));

  // Every request carried the token.
  for (const auto& r : api_->Requests())
    EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + kToken);
}

TEST_F(KubernetesTest, OneFailingListIsDroppedTwoFailTheCollection) {
  ASSERT_TRUE(manager_->LoadTask("t1", TaskConfig(), {}));
  api_->FailList("deployments", 500);
  auto got = Collect();
  ASSERT_FALSE(got.err) << got.err->Text();
  EXPECT_TRUE(got.metrics.contains("/kubernetes/node/[node=n1]/spec/unschedulable"));
  EXPECT_TRUE(
      got.metrics.contains("/kubernetes/pod/[namespace=default]/[node=n1]/"
                           "[pod=web-5d8f7c9b6-x2x4z]/status/phase/Running"));
  for (const auto& [ns, _] : got.metrics)
    EXPECT_THAT(ns, ::testing::Not(HasSubstr("/deployment/")));

  api_->FailList("pods", 503);
  got = Collect();
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err->Text(),
              HasSubstr("collect error: collect error: fetch error: [the server answered"));
  EXPECT_THAT(got.err->Text(), HasSubstr("the pods list is in trouble"));
  EXPECT_THAT(got.err->Text(), HasSubstr("the deployments list is in trouble"));
  EXPECT_TRUE(got.metrics.empty());
}

TEST_F(KubernetesTest, LoadFailures) {
  struct Case {
    std::string config;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kubernetes": {}})", "invalid client configuration: kubeConfigPath is empty"},
      {R"({"kubernetes": {"Incluster": "yes"}})",
       "invalid task configuration: json: cannot unmarshal"},
      {json{{"kubernetes", {{"KubeConfigPath", certs_->dir() + "/missing"}}}}.dump(),
       "invalid client configuration: failed to read the Kubernetes api client config: "},
      {json{{"kubernetes",
             {{"KubeConfigPath", Kubeconfig("    exec:\n      command: /bin/true\n")}}}}
           .dump(),
       "exec credential plugins are not supported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = manager_->LoadTask("t" + std::to_string(++n), c.config, {});
    ASSERT_FALSE(r) << c.config;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error)) << c.config;
  }
}

TEST_F(KubernetesTest, InClusterSettingsComeFromTheServiceAccountAndTheVariables) {
  const std::string dir = certs_->dir() + "/serviceaccount";
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  std::ofstream(dir + "/token") << kToken;
  std::ifstream ca(certs_->ca.cert);
  std::ofstream(dir + "/ca.crt") << ca.rdbuf();
  const std::string url = api_->URL();  // https://127.0.0.1:<port>
  const auto colon = url.rfind(':');
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", url.substr(colon + 1).c_str(), 1);
  auto w = APIWrapper::New(true, "/the/path/is/ignored", dir);
  ASSERT_TRUE(w) << w.error().Text();
  auto nodes = (*w)->GetNodes(pkg::sync::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Text();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0]["metadata"]["name"], "n1");

  auto none = APIWrapper::New(true, "", certs_->dir() + "/no-such-folder");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), StartsWith("failed to read the Kubernetes api client config: "));
}

TEST_F(KubernetesTest, DefinesTheCatalogue) {
  auto defaults = manager_->ListDefaultMetrics();
  EXPECT_THAT(defaults, ::testing::Contains("/tol/kubernetes/node/[node]/spec/unschedulable"));
  EXPECT_THAT(
      defaults,
      ::testing::Contains(
          "/tol/kubernetes/container/[namespace]/[node]/[pod]/[container]/status/restarts"));
  EXPECT_THAT(defaults,
              ::testing::Not(::testing::Contains(
                  "/tol/kubernetes/deployment/[namespace]/[deployment]/status/deploynotfinished")));
  EXPECT_EQ(defaults.size(), 31u);  // 33 definitions, two of them not default
}

}  // namespace
}  // namespace zelk::plugins::kubernetes
