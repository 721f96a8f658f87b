// The program zelk-plugin-collector-rabbitmq under the built daemon: loaded with the client, its
// catalogue listed, and the example task (publishing through the test file publisher instead of
// the metrics service) streaming a private rabbitmq-server's statistics: a queue filled through
// the management API, the system exchanges left out unless asked for, a broker application that
// stops and starts again mid-stream, and a wrong password.
#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/timefmt/timefmt.h"
#include "testing/daemon/daemon.h"
#include "testing/plugins/plugin_process.h"
#include "testing/process/process.h"
#include "testing/rabbitmq/rabbitmq.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::rabbitmq {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::rabbitmq::Broker;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

constexpr auto kWait = 120s;

// The publishes written so far: each a map from namespace to metric.
std::vector<std::map<std::string, nlohmann::json>> Publishes(const std::string& out) {
  std::vector<std::map<std::string, nlohmann::json>> all;
  for (const nlohmann::json& j : testing::support::JsonLines(testing::support::ReadAll(out))) {
    if (!j.is_object() || !j.contains("metrics")) continue;
    std::map<std::string, nlohmann::json> by_ns;
    for (const auto& m : j["metrics"]) by_ns[m.value("namespace", "")] = m;
    all.push_back(std::move(by_ns));
  }
  return all;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A daemon on `dir` with the collector and the test file publisher loaded.
std::unique_ptr<daemon::Daemon> StartDaemon(TempDir& dir) {
  auto d = std::make_unique<daemon::Daemon>(daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir.path()),
                                            dir.File("z.sock"));
  EXPECT_TRUE(d->Started()) << d->Log();
  EXPECT_TRUE(d->LoadPlugins(ZELK_TOLZELK_PATH,
                             {ZELK_RABBITMQ_PATH, testing::plugins::FilePublisherPath()}));
  return d;
}

// The example task against `broker` as `user`, every 2 s, into the file `out`, with `extra`
// settings after the interval.
std::string ExampleTask(const Broker& broker, const std::string& user, const std::string& password,
                        const std::string& out, const std::string& extra = "") {
  std::string task =
      testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/rabbitmq.yaml");
  ReplaceAll(task, "url: http://localhost:15672", "url: " + broker.ManagementURL());
  ReplaceAll(task, "user: zelk", "user: " + user);
  ReplaceAll(task, "password: YOUR-PASSWORD", "password: " + password);
  ReplaceAll(task, "        interval: 60s\n", "        interval: 2s\n" + extra);
  daemon::PublishToFile(task, out);
  return task;
}

// A user of the monitoring tag with the right to read "/".
void AddWatcher(const Broker& b, const std::string& user, const std::string& password) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add_user", user, password},
        std::vector<std::string>{"set_user_tags", user, "monitoring"},
        std::vector<std::string>{"set_permissions", "-p", "/", user, ".*", ".*", ".*"}}) {
    auto r = b.Ctl(args);
    ASSERT_TRUE(r) << r.error().Text();
  }
}

TEST(RabbitMQProgram, HelpNamesTheConfiguration) {
  auto r = testing::process::Run({ZELK_RABBITMQ_PATH, "--help"}, {}, 30s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0);
  for (const char* key : {"url", "user", "password", "autorecover", "collect-system-exchanges",
                          "interval", "DEFAULT_DB_PASSWORD", "default.env"}) {
    EXPECT_NE(r->out.find(key), std::string::npos) << key << "\n" << r->out;
  }
}

TEST(RabbitMQProgram, ExampleTaskStreamsTheBrokerAndOutlivesAStoppedApplication) {
  if (!Broker::Program()) GTEST_SKIP() << "rabbitmq-server is not installed";
  auto broker = Broker::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  Broker& b = **broker;
  const std::string password = "pw-" + std::to_string(b.management_port());
  AddWatcher(b, "watcher", password);
  // A durable queue "orders" in "/" with five persistent messages, through amq.direct; a
  // user's exchange "shop" that routes nothing.
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/api/queues/%2F/orders", R"({"durable":true})"},
           {"POST", "/api/bindings/%2F/e/amq.direct/q/orders", R"({"routing_key":"orders"})"},
           {"PUT", "/api/exchanges/%2F/shop", R"({"type":"direct","durable":true})"}}) {
    auto r = b.Api(method, path, body);
    ASSERT_TRUE(r) << r.error().Text();
  }
  for (int i = 0; i < 5; ++i) {
    for (const char* exchange : {"amq.direct", "shop"}) {
      auto r = b.Api("POST", fmt::format("/api/exchanges/%2F/{}/publish", exchange),
                     R"({"properties":{"delivery_mode":2},"routing_key":"orders",)"
                     R"("payload":"o","payload_encoding":"string"})");
      ASSERT_TRUE(r) << r.error().Text();
    }
  }
  auto cluster = b.Api("GET", "/api/cluster-name");
  ASSERT_TRUE(cluster);
  const std::string cluster_name = nlohmann::json::parse(*cluster).value("name", "");

  TempDir dir;
  auto d = StartDaemon(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto listed = d->Client(ZELK_TOLZELK_PATH, {"metric", "list"});
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(Count(listed->out, "/rabbitmq/"), 102u) << listed->out;

  const std::string out = dir.File("published.out");
  const std::string task = ExampleTask(b, "watcher", password, out);
  const std::string id = d->CreateTask(ZELK_TOLZELK_PATH, dir.File("r.yaml"), task);
  ASSERT_NE(id, "");

  const std::string orders = "/rabbitmq/queues/default/orders/messages";
  std::vector<std::map<std::string, nlohmann::json>> seen;
  ASSERT_TRUE(Eventually(
      [&] {
        seen = Publishes(out);
        int with_five = 0;
        for (const auto& p : seen) {
          if (p.contains(orders) && p.at(orders).value("data", 0.0) == 5.0) ++with_five;
        }
        return with_five >= 4;
      },
      kWait))
      << testing::support::ReadAll(out) << d->Log();
  const auto& batch = seen.back();
  const nlohmann::json& m = batch.at(orders);
  EXPECT_EQ(m.value("data_type", ""), "float64") << m;
  EXPECT_EQ(m["tags"].value("cluster_name", ""), cluster_name) << m;
  EXPECT_EQ(m["tags"].value("master_node", ""), b.node()) << m;
  EXPECT_TRUE(batch.contains("/rabbitmq/exchanges/default/shop/message_stats/publish_in"));
  EXPECT_TRUE(batch.contains("/rabbitmq/vhosts/default/messages"));
  for (const auto& [ns, metric] : batch) {
    EXPECT_EQ(ns.find("/amq_"), std::string::npos) << ns;
  }
  // The cycles come every interval. Each figure is stamped when its cycle's documents have
  // arrived, which varies with the fetch, so the mean of three gaps or more is what is checked.
  std::vector<pkg::timefmt::TimePoint> stamps;
  for (const auto& p : seen) {
    if (!p.contains(orders)) continue;
    auto t = pkg::timefmt::ParseRFC3339Nano(p.at(orders).value("timestamp", ""));
    ASSERT_TRUE(t) << p.at(orders);
    stamps.push_back(*t);
  }
  ASSERT_GE(stamps.size(), 4u);
  const auto mean = (stamps.back() - stamps.front()) / (stamps.size() - 1);
  EXPECT_GE(mean, 1700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(mean).count();

  // The system exchanges come with collect-system-exchanges.
  const std::string all_out = dir.File("all.out");
  ASSERT_NE(d->CreateTask(ZELK_TOLZELK_PATH, dir.File("all.yaml"),
                          ExampleTask(b, "watcher", password, all_out,
                                      "        collect-system-exchanges: true\n")),
            "");
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& p : Publishes(all_out)) {
          if (p.contains("/rabbitmq/exchanges/default/amq_direct/message_stats/publish_in")) {
            return true;
          }
        }
        return false;
      },
      kWait))
      << testing::support::ReadAll(all_out) << d->Log();

  // The broker's application stops: cycles fail, the task goes on, and they succeed again once
  // it is back.
  ASSERT_TRUE(b.Ctl({"stop_app"}));
  ASSERT_TRUE(d->WaitForLog("RabbitMq plugin was unable to gather metrics", kWait)) << d->Log();
  const size_t before = Publishes(out).size();
  EXPECT_EQ(d->TaskState(id), "Running");
  ASSERT_TRUE(b.Ctl({"start_app"}));
  ASSERT_TRUE(Eventually(
      [&] {
        auto now = Publishes(out);
        return now.size() > before + 1 && now.back().contains(orders);
      },
      kWait))
      << testing::support::ReadAll(out) << d->Log();
  EXPECT_EQ(d->TaskState(id), "Running");

  EXPECT_EQ(d->Log().find(password), std::string::npos);
}

TEST(RabbitMQProgram, AWrongPasswordFailsEveryCycleAndIsShownNowhere) {
  if (!Broker::Program()) GTEST_SKIP() << "rabbitmq-server is not installed";
  auto broker = Broker::Start();
  ASSERT_TRUE(broker) << broker.error().Text();
  Broker& b = **broker;
  AddWatcher(b, "watcher", "the-right-one");

  TempDir dir;
  auto d = StartDaemon(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string wrong = "wrong-" + std::to_string(b.management_port());
  const std::string out = dir.File("published.out");
  const std::string id =
      d->CreateTask(ZELK_TOLZELK_PATH, dir.File("r.yaml"), ExampleTask(b, "watcher", wrong, out));
  ASSERT_NE(id, "");

  const std::string cause = "can't obtain node list due to: API Request [" + b.ManagementURL() +
                            "/api/nodes] returned status code different than OK(200) [401]";
  ASSERT_TRUE(d->WaitFor(
      [&](const std::vector<std::string>& lines) {
        size_t failed = 0;
        bool caused = false;
        for (const std::string& l : lines) {
          failed += l.find("RabbitMq plugin was unable to gather metrics") != std::string::npos;
          caused = caused || l.find(cause) != std::string::npos;
        }
        return failed >= 4 && caused;
      },
      kWait))
      << d->Log();
  EXPECT_TRUE(Publishes(out).empty()) << testing::support::ReadAll(out);
  for (const std::string& answer :
       {d->Log(), d->Do("GET", "/v3/tasks").body, d->Do("GET", "/v3/tasks/" + id).body,
        d->Do("GET", "/v1/tasks/" + id).body, d->Do("GET", "/v2/tasks/" + id).body}) {
    EXPECT_EQ(answer.find(wrong), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace zelk::tests::rabbitmq
