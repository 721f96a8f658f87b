// k8s-events run in process as the daemon runs it (plugin library v2's runner, its collect context
// and the in-process channel) against the fake Kubernetes API server over HTTPS; its
// configuration and the event's JSON.
#include "plugins/zelk-plugin-logs/k8sevents/k8sevents.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "testing/certs/certs.h"
#include "testing/k8sapi/k8sapi.h"
#include "testing/v2inprocess/inprocess.h"
#include "testing/v2plugin/collect_context.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::plugins::logs::k8sevents {
namespace {

using namespace std::chrono_literals;
namespace rpc = plugin_lib::v2::pluginrpc;
using InProcessRun = zelk::testing::v2inprocess::Run;
using nlohmann::json;
using zelk::testing::k8sapi::FakeAPI;

// The defaults hold one filter, and the input's first filter is laid over it while later ones
// start empty. Below, the first filter names no watch_only and gives just a labelSelector, yet
// comes out with WatchOnly true and type=Normal kept beside its own selector; the second has
// WatchOnly false and no Options.
TEST(ParseConfiguration, DefaultsOverridesAndSelectors) {
  auto d = ParseConfiguration("{}");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->InCluster);
  EXPECT_EQ(d->KubeConfigPath, "~/.kube/config");
  ASSERT_EQ(d->Filters.size(), 1u);
  EXPECT_EQ(d->Filters[0].Namespace, "default");
  EXPECT_TRUE(d->Filters[0].WatchOnly);
  EXPECT_EQ(*d->Filters[0].Options, (json{{"fieldSelector", "type=Normal"}}));

  // The mixed case of "InCluster" and "Options" is deliberate input: keys must match whatever
  // their case.
  auto c = ParseConfiguration(
      R"x({"InCluster": true, "filters": [{"namespace": "kube-system",
          "Options": {"labelSelector": "app in (web,db)"}}, {"namespace": "apps"}]})x");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->InCluster);
  ASSERT_EQ(c->Filters.size(), 2u);
  EXPECT_EQ(c->Filters[0].Namespace, "kube-system");
  EXPECT_TRUE(c->Filters[0].WatchOnly);
  EXPECT_EQ(*c->Filters[0].Options,
            (json{{"fieldSelector", "type=Normal"}, {"labelSelector", "app in (web,db)"}}));
  EXPECT_EQ(c->Filters[1].Namespace, "apps");
  EXPECT_FALSE(c->Filters[1].WatchOnly);
  EXPECT_FALSE(c->Filters[1].Options);

  // An empty list and a null both remove the default filter, unlike a missing key, which keeps it.
  // A task configured this way watches nothing.
  for (const char* none : {R"({"filters": []})", R"({"filters": null})"}) {
    auto n = ParseConfiguration(none);
    ASSERT_TRUE(n) << none;
    EXPECT_TRUE(n->Filters.empty()) << none;
  }
  EXPECT_TRUE(
      ParseConfiguration(R"({"filters": [{"options": {"fieldSelector": "type==Warning"}}]})"));

  // Input of the wrong shape or type fails in decoding; a selector text that decodes but does not
  // read fails in validation, with the other prefix. The second case has a good first filter, so
  // it also shows that checking goes on past the first. The non-numeric limit shows that list
  // options are type-checked while decoding.
  struct Case {
    const char* raw;
    const char* prefix;
  } bad[] = {
      {R"({"filters": [{"options": {"labelSelector": "a in (b"}}]})",
       "wrong k8s filter configuration: "},
      {R"({"filters": [{}, {"options": {"fieldSelector": "type"}}]})",
       "wrong k8s filter configuration: "},
      {R"({"filters": 7})", "can't unmarshal k8s events configuration: "},
      {R"({"filters": [{"options": {"limit": "x"}}]})",
       "can't unmarshal k8s events configuration: "},
      {"{", "can't unmarshal k8s events configuration: "},
  };
  for (const auto& b : bad) {
    auto r = ParseConfiguration(b.raw);
    ASSERT_FALSE(r) << b.raw;
    EXPECT_TRUE(r.error().Text().starts_with(b.prefix)) << r.error().Text();
  }
}

TEST(EncodeEvent, FieldsInTheEventsOrderEmptyOnesLeftOut) {
  json e = FakeAPI::MakeEvent("kube-system", "e1", "Warning", "a <b> & c");
  e["metadata"]["resourceVersion"] = "7";
  e["metadata"]["labels"] = {{"z", "1"}, {"a", "2"}};
  auto text = EncodeEvent(e);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(
      *text,
      R"({"metadata":{"name":"e1","namespace":"kube-system","uid":"uid-e1","resourceVersion":"7",)"
      R"("creationTimestamp":"2026-12-19T10:00:00Z","labels":{"a":"2","z":"1"}},)"
      R"("involvedObject":{"kind":"Pod","namespace":"kube-system","name":"web-1","apiVersion":"v1"},)"
      R"("reason":"Started","message":"a \u003cb\u003e \u0026 c",)"
      R"("source":{"component":"kubelet","host":"node-1"},)"
      R"("firstTimestamp":"2026-12-19T10:00:00Z","lastTimestamp":"2026-12-19T10:00:01Z",)"
      R"("count":1,"type":"Warning","reportingComponent":"","reportingInstance":"",)"
      R"("kind":"Event","apiVersion":"v1"})");
}

// One received metric in flat form: the namespace elements joined to a path, the string value (the
// event's JSON) and the tags.
struct Got {
  std::string ns;
  std::string value;
  std::map<std::string, std::string> tags;
};

// Counts this process's collection threads by the names the kernel reports under /proc. Tests take
// the number before loading and compare with it afterwards, so threads that were there already do
// not matter. A thread that ends between the directory read and the opening of its comm file is
// simply not counted.
int TaskThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && (name.starts_with("k8s-events") || name == "k8s-watch")) ++n;
  }
  ::closedir(d);
  return n;
}

// Polls every 10 ms until the predicate holds or the timeout passes. The predicate runs many
// times, so it must not change what it looks at.
template <typename F>
bool Eventually(F pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

// Each test gets its own fake server, kubeconfig and plugin run; the certificates are shared by
// the suite. The collection's stream is read on collect_, which fills got_ and end_ under mu_
// while the test thread polls through GotSoFar, End and ended_.
class K8sEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testing::certs::Certs::Make();
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = new testing::certs::Certs(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    sink_ = pkg::log::CaptureForTest();
    auto a = FakeAPI::Start(
        {.cert = certs_->server.cert, .key = certs_->server.key, .token = "t0ken", .hold = 200ms});
    ASSERT_TRUE(a) << a.error().Text();
    api_ = std::move(*a);
    // The directory is shared by the whole suite, so the test's name keeps the kubeconfigs apart.
    // The server has to be started first, because its URL is written into the file.
    kubeconfig_ = certs_->dir() + "/kubeconfig-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ofstream(kubeconfig_) << "apiVersion: v1\ncurrent-context: t\n"
                                  "contexts:\n- name: t\n  context: {cluster: c, user: u}\n"
                                  "clusters:\n- name: c\n  cluster:\n    server: "
                               << api_->URL() << "\n    certificate-authority: " << certs_->ca.cert
                               << "\nusers:\n- name: u\n  user:\n    token: t0ken\n";
    // The service account of a pod, for "incluster".
    const std::string sa = certs_->dir() + "/sa";
    ::mkdir(sa.c_str(), 0700);
    // The token file ends in a newline, as the collector must cope with:
    // InClusterUsesTheServiceAccountsToken expects the header to be exactly "Bearer t0ken".
    std::ofstream(sa + "/token") << "t0ken\n";
    std::ofstream(sa + "/ca.crt") << std::ifstream(certs_->ca.cert).rdbuf();
    ProxyOptions options{.service_account_dir = sa,
                         .in_cluster_host_port = api_->URL().substr(8),
                         .reopen_pause = 50ms,
                         .reopen_for = 2s};
    auto run = InProcessRun::Start(std::make_shared<Collector>(options), kPluginName,
                                   kPluginVersion, {.log_level = pkg::log::Level::kTrace});
    ASSERT_TRUE(run) << run.error().Text();
    run_ = std::move(*run);
    client_ = rpc::NewCollectorChannelClient(run_->Channel());
  }
  // The order matters. Unload ends a collection still running, which ends the stream, so that the
  // join can return; the plugin is killed after that and must exit with 0. Destroying collect_
  // while it is joinable would end the whole test process.
  void TearDown() override {
    if (running_) (void)Unload();
    if (collect_.joinable()) collect_.join();
    if (run_) {
      auto controller = rpc::NewControllerChannelClient(run_->Channel());
      EXPECT_TRUE(controller->Kill(Deadline(), {}, {}));
      EXPECT_EQ(run_->Wait(20s), 0);
    }
  }
  // Gives every call a fresh 120 s limit, so a hung call fails instead of blocking the run. The
  // cancel functions are kept until the process ends and none is called. The lock is needed
  // because the test thread and the collecting thread both come here.
  static pkg::sync::Context Deadline() {
    static auto* mu = new std::mutex();
    static auto* keep = new std::vector<pkg::sync::CancelFunc>();
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), 120s);
    std::lock_guard lock(*mu);
    keep->push_back(cancel);
    return ctx;
  }
  // An empty argument leaves the "filters" key out, so the default filter applies; "[]" writes an
  // explicit empty list, which means no filter at all.
  std::string Config(const std::string& filters) {
    return R"({"kubeconfigpath": ")" + kubeconfig_ + "\"" +
           (filters.empty() ? "" : ", \"filters\": " + filters) + "}";
  }
  // The task id "t" is the same in Load, Collect and Unload; it ties the three calls to one task.
  Result<void> Load(const std::string& config) {
    rpc::LoadCollectorRequest req;
    req.set_task_id("t");
    req.set_json_config(config);
    auto r = client_->Load(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  Result<void> Unload() {
    rpc::UnloadCollectorRequest req;
    req.set_task_id("t");
    // Cleared before the call, so TearDown does not unload a second time even when this one fails.
    running_ = false;
    auto r = client_->Unload(Deadline(), req, {});
    if (!r) return Unexpected(r.error());
    return {};
  }
  // Opens the stream on its own thread and returns at once. Before a second call in one test the
  // earlier thread must be joined, since assigning to a joinable std::thread terminates the
  // process, and ended_ must be set back to false.
  void Collect() {
    running_ = true;
    collect_ = std::thread([this] {
      rpc::CollectRequest req;
      req.set_task_id("t");
      auto stream = client_->Collect(Deadline(), req, {});
      if (!stream) {
        std::lock_guard lock(mu_);
        end_ = stream.error().Text();
      } else {
        // Recv's error is the way out, for a plain stop as well as for a failure; its text is kept
        // for End().
        while (true) {
          auto msg = (*stream)->Recv();
          if (!msg) {
            std::lock_guard lock(mu_);
            end_ = msg.error().Text();
            break;
          }
          // Locked after Recv has returned, so a test can read the results while the stream is
          // idle.
          std::lock_guard lock(mu_);
          for (const auto& m : msg->metric_set()) {
            Got g;
            for (const auto& e : m.namespace_()) {
              // A static element gives "/k8s-events", a named one "/[namespace=default]"; joined
              // they read "/k8s-events/[namespace=default]/string_line".
              g.ns += e.name().empty() ? "/" + e.value() : "/[" + e.name() + "=" + e.value() + "]";
            }
            g.value = m.value().v_string();
            g.tags = {m.tags().begin(), m.tags().end()};
            got_.push_back(std::move(g));
          }
        }
      }
      // Set last, after end_ is written, so a test that has seen ended_ finds the final text in
      // End().
      ended_ = true;
    });
  }
  std::vector<Got> GotSoFar() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::string End() {
    std::lock_guard lock(mu_);
    return end_;
  }
  // The names in order of arrival, duplicates kept: tests compare both the order and the number of
  // times an event came.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Got& g : GotSoFar()) out.push_back(json::parse(g.value)["metadata"]["name"]);
    return out;
  }
  // Waits for at least n metrics. An exact count has to be checked separately, as more may follow.
  bool WaitGot(size_t n) {
    return Eventually([&] { return GotSoFar().size() >= n; });
  }
  // Counts the watch requests the server has received since it started, reopened ones included,
  // not the watches open now.
  bool WaitWatches(size_t n, const std::string& prefix = "/api/v1/") {
    return Eventually([&] { return api_->Requests(prefix, true).size() >= n; });
  }

  static testing::certs::Certs* certs_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::unique_ptr<FakeAPI> api_;
  std::string kubeconfig_;
  std::unique_ptr<InProcessRun> run_;
  std::unique_ptr<rpc::CollectorClient> client_;
  // True from Collect until Unload, even if the collection has ended by itself in between; it
  // tells TearDown whether an Unload is still due.
  bool running_ = false;
  std::thread collect_;
  std::atomic<bool> ended_{false};
  // Guards got_ and end_.
  std::mutex mu_;
  std::vector<Got> got_;
  std::string end_;
};
testing::certs::Certs* K8sEventsTest::certs_ = nullptr;

TEST_F(K8sEventsTest, DefaultFilterListsThenWatchesEveryChange) {
  const int before = TaskThreads();
  api_->Add(FakeAPI::MakeEvent("default", "before-start", "Normal"));
  ASSERT_TRUE(Load(Config("")));
  Collect();
  // The events below must come after the watch is open. One added earlier would be part of the
  // list, like "before-start", and would not be forwarded: the watch starts at the list's version,
  // 101.
  ASSERT_TRUE(WaitWatches(1));
  auto lists = api_->Requests("/api/v1/", false);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].target, "/api/v1/namespaces/default/events?fieldSelector=type%3DNormal");
  EXPECT_EQ(lists[0].Header("authorization"), "Bearer t0ken");
  EXPECT_EQ(api_->Requests("/api/v1/", true)[0].target,
            "/api/v1/namespaces/default/events?fieldSelector=type%3DNormal&resourceVersion=101&"
            "watch=true");

  json e = FakeAPI::MakeEvent("default", "e1", "Normal");
  api_->Add(e);
  // The changed count tells the modification from the addition, which has the same name; it is
  // looked for in got[1] below.
  e["count"] = 2;
  api_->Modify(e);
  // A Status with a code other than 410 is logged and skipped. The three metrics expected below
  // are the addition, the change and the deletion, with nothing for either Status.
  api_->PushStatus({{"kind", "Status"},
                    {"apiVersion", "v1"},
                    {"status", "Failure"},
                    {"message", "internal error"},
                    {"code", 500}});
  // Members of unexpected types are only not what they should be: the watch goes on.
  api_->PushStatus({{"kind", 7}, {"code", "410"}, {"message", 5}});
  api_->Delete("default", "e1");
  // The deletion was sent after both Status objects, so its arrival proves that the watch survived
  // them.
  ASSERT_TRUE(WaitGot(3));
  EXPECT_EQ(Names(), (std::vector<std::string>{"e1", "e1", "e1"}));
  auto got = GotSoFar();
  EXPECT_EQ(got[0].ns, "/k8s-events/[namespace=default]/string_line");
  EXPECT_EQ(got[0].tags.at("source"), "k8s-events");
  EXPECT_EQ(json::parse(got[1].value)["count"], 2);
  EXPECT_TRUE(
      Eventually([&] { return !sink_->WithMessage("Could not cast object to event").empty(); }));
  // The watcher, the closer, the forwarder and the transfer of the watch (between two of the fake's
  // answers there is none for a moment).
  EXPECT_TRUE(Eventually([&] { return TaskThreads() - before == 4; }));

  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
  EXPECT_TRUE(Eventually([&] { return TaskThreads() == before; }));
  EXPECT_FALSE(sink_->WithMessage("Closed k8s events pump").empty());
}

// Covers both ways to resume: from the last version seen when a stream just closes, and from a new
// list when that version is answered with 410.
TEST_F(K8sEventsTest, ClosedWatchesAndGoneLoseNoEvent) {
  // Every namespace, and a second filter without options (watched with empty options).
  ASSERT_TRUE(Load(Config(R"([{"namespace": "", "watch_only": true, "options": {}},
                             {"namespace": "apps"}])")));
  Collect();
  ASSERT_TRUE(WaitWatches(2));
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    // Each round adds one event before the close and one right after it, when the watch may not be
    // open again yet. Three rounds give k0 to k5, the six waited for below.
    api_->Add(FakeAPI::MakeEvent("kube-system", "k" + std::to_string(n++), "Normal"));
    api_->CloseWatches();
    api_->Add(FakeAPI::MakeEvent("kube-system", "k" + std::to_string(n++), "Normal"));
  }
  ASSERT_TRUE(WaitGot(6));
  // An old resource version now gets 410: the watch-only filter lists again and goes on.
  api_->Compact();
  // The first list request is the one made at the start, so a second shows that the 410 was met
  // and answered with a new list.
  ASSERT_TRUE(Eventually([&] { return api_->Requests("/api/v1/events", false).size() >= 2; }));
  api_->Add(FakeAPI::MakeEvent("kube-system", "after-gone", "Normal"));
  api_->Add(FakeAPI::MakeEvent("kube-system", "last", "Normal"));
  api_->Add(FakeAPI::MakeEvent("apps", "in-apps", "Normal"));
  ASSERT_TRUE(Eventually([&] {
    auto names = Names();
    return std::count(names.begin(), names.end(), "last") == 1 &&
           std::count(names.begin(), names.end(), "after-gone") == 1 &&
           std::count(names.begin(), names.end(), "in-apps") == 2;  // both filters see it
  }));
  auto names = Names();
  // Checked after "last" has arrived, so an event replayed by a reopened watch would show here as
  // a count of 2.
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(std::count(names.begin(), names.end(), "k" + std::to_string(i)), 1) << i;
  }
  for (const Got& g : GotSoFar()) {
    const std::string ns = json::parse(g.value)["metadata"]["namespace"];
    EXPECT_EQ(g.ns, "/k8s-events/[namespace=" + ns + "]/string_line");
  }
  auto apps = api_->Requests("/api/v1/namespaces/apps/", true);
  ASSERT_FALSE(apps.empty());
  // A filter that is not watch-only makes no list first, so its first watch carries no resource
  // version, and empty options add nothing to the query.
  EXPECT_EQ(apps[0].target, "/api/v1/namespaces/apps/events?watch=true");
  EXPECT_FALSE(ended_.load());
}

TEST_F(K8sEventsTest, AWatchThatCannotBeReopenedEndsTheCollection) {
  const int before = TaskThreads();
  ASSERT_TRUE(Load(Config(R"([{"namespace": "default"}, {"namespace": "other", "options": {}}])")));
  Collect();
  // Both filters must be past their first opening before the server goes; otherwise the failure
  // would be one of starting, with a different error.
  ASSERT_TRUE(
      Eventually([&] { return sink_->WithMessage("Starting k8s events pump").size() == 2; }));
  api_.reset();  // the server goes: open watches end and cannot be reopened
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
  // The text stops before the namespace because either filter's watch may be the first to run out
  // of time.
  EXPECT_NE(End().find("event collection ended because k8s events channel for namespace "),
            std::string::npos)
      << End();
  EXPECT_TRUE(Eventually([&] { return TaskThreads() == before; }));
}

TEST_F(K8sEventsTest, AServerInTroubleIsTriedAgainForAWhileThenGivenUp) {
  const int before = TaskThreads();
  ASSERT_TRUE(Load(Config("")));
  Collect();
  ASSERT_TRUE(WaitWatches(1));
  // Back within the while: the watch goes on from the last version seen.
  api_->SetFailing(503);
  // The second message comes after about 0.5 s and announces a pause of 1 s, so the next try falls
  // at about 1.5 s, still within the two seconds of reopen_for. The server has to be back by then.
  ASSERT_TRUE(Eventually([&] {
    return sink_->WithMessage("k8s events watch not reopened; trying again").size() >= 2;
  }));
  api_->SetFailing(0);
  api_->Add(FakeAPI::MakeEvent("default", "back", "Normal"));
  ASSERT_TRUE(WaitGot(1));
  EXPECT_EQ(Names(), std::vector<std::string>{"back"});
  // In trouble for longer than the while (two seconds here): the collection ends, after tries
  // with pauses that grow.
  sink_->Clear();
  api_->SetFailing(500);
  const auto t0 = std::chrono::steady_clock::now();
  // Needs more room than the usual 10 s, as the collection first uses up its two seconds of tries.
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_NE(End().find("event collection ended because k8s events channel for namespace default "
                       "is closed"),
            std::string::npos)
      << End();
  const auto tries = sink_->WithMessage("k8s events watch not reopened; trying again");
  ASSERT_GE(tries.size(), 2u);
  // After the successful reopening the pauses begin again at 500 ms and double, rather than going
  // on from the earlier trouble. The log was cleared above so that the first entry belongs to this
  // one.
  EXPECT_EQ(tries[0].fields.at("retry_in").AsString(), "500ms");
  EXPECT_EQ(tries[1].fields.at("retry_in").AsString(), "1s");
  EXPECT_TRUE(Eventually([&] { return TaskThreads() == before; }));
}

TEST_F(K8sEventsTest, FailuresAtStart) {
  // A watch that cannot be opened.
  ASSERT_TRUE(Load(R"({"kubeconfigpath": ")" + kubeconfig_ +
                   R"(", "filters": [{"namespace": "x", "watch_only": true}]})"));
  // The wrong token: the list is refused.
  std::ofstream(kubeconfig_, std::ios::app) << "";
  {
    // The token is changed after Load has succeeded, and the collection still meets the wrong one:
    // the kubeconfig is read when collecting starts. The text is read completely before the file
    // is opened for writing, which empties it; 12 is the length of "token: t0ken".
    std::string text;
    std::ifstream in(kubeconfig_);
    text.assign(std::istreambuf_iterator<char>(in), {});
    text.replace(text.find("token: t0ken"), 12, "token: wrong");
    std::ofstream(kubeconfig_) << text;
  }
  Collect();
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
  EXPECT_NE(End().find("unable to create events watcher for namespace x"), std::string::npos)
      << End();
  // Joined and reset so that Collect can be used again in this test.
  collect_.join();
  ended_ = false;

  // A kubeconfig that is not there.
  ASSERT_TRUE(Unload());
  // Load accepts a path that does not exist; the failure appears when the collection creates its
  // client.
  ASSERT_TRUE(Load(R"({"kubeconfigpath": "/nonexistent/config"})"));
  Collect();
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
  EXPECT_FALSE(sink_->WithMessage("can't create k8s client").empty());
  collect_.join();

  ASSERT_TRUE(Unload());
  // A bad selector, in contrast, is refused by Load itself, before anything is collected.
  auto bad = Load(R"({"filters": [{"options": {"labelSelector": "a in (b"}}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find(
                "can't unmarshal provided configuration: wrong k8s filter configuration: "),
            std::string::npos)
      << bad.error().Text();
}

TEST_F(K8sEventsTest, InClusterUsesTheServiceAccountsToken) {
  // The kubeconfig path leads nowhere, so a collection that works must have taken its settings
  // from the service account.
  ASSERT_TRUE(Load(R"({"incluster": true, "kubeconfigpath": "/nonexistent"})"));
  Collect();
  ASSERT_TRUE(WaitWatches(1)) << End();
  for (const auto& r : api_->Requests()) EXPECT_EQ(r.Header("authorization"), "Bearer t0ken");
  api_->Add(FakeAPI::MakeEvent("default", "pod-seen", "Normal"));
  ASSERT_TRUE(WaitGot(1));
  EXPECT_EQ(Names(), std::vector<std::string>{"pod-seen"});
}

TEST_F(K8sEventsTest, UnloadEndsACollectionWhoseServerNeverAnswers) {
  const int before = TaskThreads();
  api_->SetSilent(true);
  // The first filter inherits watch-only from the default and waits on its list, the second waits
  // on its watch: two requests in flight, one of each kind.
  ASSERT_TRUE(Load(Config(R"([{"namespace": "a", "options": {}}, {"namespace": "b"}])")));
  Collect();
  ASSERT_TRUE(Eventually([&] { return api_->Requests().size() == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
  // The calls have a far longer limit, so ending within 5 s means that the stop cancelled the
  // requests instead of waiting for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(Eventually([&] { return TaskThreads() == before; }));
}

TEST_F(K8sEventsTest, NoFilterWatchesNothingUntilUnload) {
  const int before = TaskThreads();
  ASSERT_TRUE(Load(Config("[]")));
  Collect();
  api_->Add(FakeAPI::MakeEvent("default", "e", "Normal"));
  std::this_thread::sleep_for(300ms);  // nothing may happen; there is no event to wait for
  EXPECT_TRUE(api_->Requests().empty());
  EXPECT_FALSE(ended_.load());
  ASSERT_TRUE(Unload());
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
  EXPECT_TRUE(GotSoFar().empty());
  // Compared at once, without polling: StreamingCollect returns after its threads have ended, and
  // the stream's end comes after that.
  EXPECT_EQ(TaskThreads(), before);
}

// A watch whose events the test hands in, one at a time as the client does.
class HandedWatch final : public pkg::k8s::Watch {
 public:
  // The channel has no buffer, so a Send returns when the watcher has taken the event. The copy
  // handed out here must lead to the same channel as out_, or the feeders would wait for ever.
  pkg::sync::Channel<pkg::k8s::WatchEvent> ResultChan() const override { return out_; }
  void Stop() override { out_.Close(); }
  std::string EndReason() const override { return ""; }
  pkg::sync::Channel<pkg::k8s::WatchEvent> out_ = pkg::sync::Channel<pkg::k8s::WatchEvent>(0);
};

// Hands out the prepared watch of a namespace and ignores options and listing. An unknown
// namespace throws from at(), so the map must be filled before Start.
class HandedProxy final : public KubernetesAPIProxy {
 public:
  Result<std::shared_ptr<pkg::k8s::Watch>> GetEventsWatcher(const std::string& ns, json*, bool,
                                                            std::vector<json>*) override {
    return watches.at(ns);
  }
  std::map<std::string, std::shared_ptr<HandedWatch>> watches;
};

// A task's collect context whose metric path is slow; it keeps the values added.
class SlowContext final : public ::zelk::testing::v2plugin::TestCollectContext {
 public:
  Result<void> AddMetric(std::string_view ns, plugin::MetricValue value,
                         plugin::Modifiers) override {
    // Slept before taking the lock, so the feeders' calls to Added() are not slowed as well.
    std::this_thread::sleep_for(100us);  // the slow path
    std::lock_guard lock(mu);
    added.push_back({std::string(ns), std::get<std::string>(value)});
    return {};
  }

  size_t Added() {
    std::lock_guard lock(mu);
    return added.size();
  }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> added;
};

TEST(KubernetesEvents, ASlowMetricPathHoldsTheWatchesBackAndGetsEveryEventOnceInOrder) {
  constexpr int kEvents = 4000;
  auto proxy = std::make_shared<HandedProxy>();
  auto config = std::make_shared<Configuration>();
  for (const char* ns : {"a", "b"}) {
    proxy->watches[ns] = std::make_shared<HandedWatch>();
    config->Filters.push_back(
        Filter{.Namespace = ns, .WatchOnly = false, .Options = json::object()});
  }
  SlowContext ctx;
  auto events = std::make_unique<KubernetesEvents>(config, ctx, proxy);
  // Start blocks until the context ends, hence a thread of its own; the object stays with the test
  // so that its wake-ups can be read meanwhile.
  std::thread collect([&] { EXPECT_TRUE(events->Start()); });
  // What the watches gave and the metric path has not taken: what the forwarder took last and
  // what the queue holds (each at most its bound and one batch beyond it), and what each watcher
  // gathers.
  const size_t bound = 2 * (kEventQueue.items + kWatchBatch) + 2 * (kWatchBatch + 1);
  std::atomic<size_t> fed = 0, most_ahead = 0;
  std::vector<std::thread> feeders;
  for (const char* ns : {"a", "b"}) {
    feeders.emplace_back([&, ns] {
      for (int i = 0; i < kEvents; ++i) {
        json ev = FakeAPI::MakeEvent(ns, std::string(ns) + std::to_string(i), "Normal");
        if (!proxy->watches[ns]->out_.Send({"ADDED", std::move(ev)})) return;
        const size_t ahead = ++fed - ctx.Added();
        // Raises the shared maximum without a lock. A failed exchange loads the current value into
        // m, so the loop ends when this value is stored or another feeder has stored one at least
        // as large.
        for (size_t m = most_ahead; ahead > m && !most_ahead.compare_exchange_weak(m, ahead);) {
        }
      }
    });
  }
  for (auto& f : feeders) f.join();
  ASSERT_TRUE(Eventually([&] { return ctx.Added() == 2 * kEvents; }, 60s)) << ctx.Added();
  EXPECT_LE(most_ahead.load(), bound) << "events read ahead of the metric path";
  // Each watch's events in the order the watch gave them, once each.
  std::map<std::string, int> next;
  // The two watches may interleave freely; within one, the names must run a0, a1, a2 and so on. A
  // lost, repeated or swapped event breaks the match at once.
  for (const auto& [ns, value] : ctx.added) {
    const json ev = json::parse(value);
    const std::string watch = ev["metadata"]["namespace"];
    EXPECT_EQ(ns, "/k8s-events/[namespace=" + watch + "]/string_line");
    ASSERT_EQ(ev["metadata"]["name"], watch + std::to_string(next[watch]++));
  }
  // The forwarder takes what waits at once: far fewer wake-ups than events.
  EXPECT_LE(events->ForwarderWakeups(), size_t{2 * kEvents / 8}) << events->ForwarderWakeups();
  // Closing done ends the task's context, so Start returns without error; the join must come
  // before the reset, because the thread is still using the object.
  ctx.done.Close();
  collect.join();
  events.reset();
}

}  // namespace
}  // namespace zelk::plugins::logs::k8sevents
