/*
 * Checks the configuration defaults, the path from status page to metric rows, and a collect in
 * which one server answers, one hangs and one cannot be reached. The first two tests work on
 * strings in memory; the last drives ApacheClient against local fake HTTP servers with a shortened
 * wait and records the names passed to AddMetric. The sample page kPage serves both the page test
 * and the fake servers.
 */
#include "plugins/zelk-plugin-collector-apache/v23/apache/apache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "pkg/log/log.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/collect_context.h"

namespace zelk::plugins::apache {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;
using namespace std::chrono_literals;

// The first line has no ": " and is skipped. With Uptime at 0 the metric takes its value from
// ServerUptimeSeconds. The scoreboard holds five slots: two waiting, one sending, one keep-alive
// and one open.
constexpr char kPage[] =
    "127.0.0.1\n"
    "ServerVersion: Apache/2.4.62 (Debian)\n"
    "ServerMPM: event\n"
    "Total Accesses: 12\n"
    "Total kBytes: 7\n"
    "Uptime: 0\n"
    "ServerUptimeSeconds: 3600\n"
    "Load1: 0.5\n"
    "BusyWorkers: 1\n"
    "IdleWorkers: 3\n"
    "Scoreboard: _W_K.\r\n";

// URL and Parsed stay empty because Metrics reads only the name and the two options.
config::WebServerConfig Server(std::string name, bool safe = false, bool renamed = false) {
  return {.URL = "",
          .ServerName = std::move(name),
          .NewNamespaces = renamed,
          .Safe = safe,
          .Parsed = {}};
}

TEST(ConfigTest, DefaultsAndServerNames) {
  pkg::log::CaptureForTest();
  // Three ways to configure no server: no text, no list and an empty list.
  for (const char* raw : {"", "{}", R"({"apache_mod_status_webservers": []})"}) {
    auto cfg = config::Parse(raw);
    ASSERT_TRUE(cfg) << raw;
    ASSERT_EQ(cfg->Webservers.size(), 1u) << raw;
    EXPECT_EQ(cfg->Webservers[0].ServerName, "localhost");
    EXPECT_EQ(cfg->Webservers[0].Parsed.String(), "http://localhost/server-status?auto");
  }
  auto two = config::Parse(R"({"apache_mod_status_webservers": [
      {"url": "http://web1:8080/server-status?auto", "safe": true},
      {"url": "http://web1:8080/server-status?auto"}]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Webservers.size(), 2u);
  // The first entry is decoded over the default one and keeps its name; the second has none, so it
  // is built from the host, web1:8080 without the colon.
  EXPECT_EQ(two->Webservers[0].ServerName, "localhost");
  EXPECT_EQ(two->Webservers[0].Safe, true);
  EXPECT_EQ(two->Webservers[1].ServerName, "web18080");
  EXPECT_EQ(two->Webservers[1].Safe, false);
  EXPECT_FALSE(config::Parse(R"({"apache_mod_status_webservers": [{"url": "not a url"}]})"));
  EXPECT_FALSE(config::Parse(R"({"apache_mod_status_webservers": {"url": "x"}})"));
}

TEST(StatusTest, PageScoreboardAndMetricRows) {
  const pkg::form::Values values = parseMetrics(kPage);
  EXPECT_EQ(values.at("Total_Accesses"), std::vector<std::string>{"12"});
  auto status = NewStatus(values);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ((*status)->Waiting, 2);
  EXPECT_EQ((*status)->Sending, 1);
  EXPECT_EQ((*status)->Keepalive, 1);
  EXPECT_EQ((*status)->Open, 1);
  // Counts cannot be negative, so a sum of 0 proves that each of the three is 0.
  EXPECT_EQ((*status)->Closing + (*status)->Reading + (*status)->Starting, 0);
  EXPECT_EQ((*status)->ServerVersion, "Apache/2.4.62 (Debian)");

  auto all = (*status)->Metrics(Server("web1"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 34u);
  EXPECT_EQ((*all)[0].Namespace, "/apache/web1/workers/Closing");
  EXPECT_NE((*all)[0].Tags, nullptr);
  for (const MetricInfo& m : *all) {
    if (m.Namespace == "/apache/web1/Uptime") {
      EXPECT_EQ(std::get<int64_t>(m.Value), 3600);
    }
    if (m.Namespace == "/apache/web1/Total_kBytes") {
      EXPECT_EQ(std::get<int64_t>(m.Value), 7);
      EXPECT_NE(m.MetricUnit, nullptr);
    }
  }
  auto safe = (*status)->Metrics(Server("web1", true));
  ASSERT_TRUE(safe);
  EXPECT_EQ(safe->size(), 23u);
  for (const MetricInfo& m : *safe) EXPECT_EQ(m.Tags, nullptr) << m.Namespace;
  auto renamed = (*status)->Metrics(Server("web1", false, true));
  ASSERT_TRUE(renamed);
  // Index 11 is the row after the 11 worker states.
  EXPECT_EQ((*renamed)[11].Namespace, "/apache/web1/busy_workers");

  // Without a scoreboard the worker states are missing; without ServerVersion it is "Not Found".
  auto none = NewStatus(parseMetrics("BusyWorkers: 1\n"));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("is required"), std::string::npos);
  auto bare = NewStatus(parseMetrics("Scoreboard: ...\n"));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->ServerVersion, "Not Found");
  EXPECT_EQ((*bare)->Open, 3);
}

// Stores metric names in call order and drops values and modifiers; the lock covers added, also
// when the test reads it.
class Recorder final : public ::zelk::testing::v2plugin::TestCollectContext {
 public:
  Result<void> AddMetric(std::string_view ns, plugin::MetricValue, plugin::Modifiers) override {
    std::lock_guard lock(mu);
    added.emplace_back(ns);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> added;
};

// One server answers, one never does: the answer is added, then the wait ends the collection;
// the late worker drops what it would have handed over and ends.
TEST(CollectTest, TimeOutDropsLateResults) {
  auto sink = pkg::log::CaptureForTest();
  auto good = fakehttp::Server::Start([](const fakehttp::Request&) {
    return fakehttp::Response{.status = 200, .body = kPage, .content_type = "text/plain"};
  });
  // Declared before slow, whose handler refers to it, so it is destroyed after that server object.
  std::atomic<bool> release = false;
  // The handler holds its answer until release is set, or 20 s at most, far beyond the 1 s wait.
  auto slow = fakehttp::Server::Start([&](const fakehttp::Request&) {
    ::zelk::testing::support::Eventually([&] { return release.load(); }, 20s);
    return fakehttp::Response{.status = 200, .body = kPage, .content_type = "text/plain"};
  });
  ASSERT_TRUE(good && slow);
  auto cfg = config::Parse(R"({"apache_mod_status_webservers": [
      {"url": ")" + (*good)->URL() +
                           R"(/server-status?auto", "server_name": "good"},
      {"url": ")" + (*slow)->URL() +
                           R"(/server-status?auto", "server_name": "slow"},
      {"url": "http://127.0.0.1:1/server-status?auto", "server_name": "gone"}]})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  ApacheClient client(std::move(*cfg));
  client.wait = 1s;
  Recorder ctx;
  auto r = client.Collect(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timed out collecting metrics");
  {
    std::lock_guard lock(ctx.mu);
    // Exactly one server's 34 rows: those added before the time-out stay, and slow and gone
    // contributed none.
    EXPECT_EQ(ctx.added.size(), 34u);
  }
  bool gone = false;
  // Collect logs the error text that the worker for gone queued, and that text starts with the
  // server's name.
  for (const auto& rec : sink->Records()) gone |= rec.message.starts_with("webserver gone: ");
  EXPECT_TRUE(gone);
  // Set only after Collect has returned, so whatever the slow worker produces comes after the Hand
  // is abandoned.
  release = true;
  // The slow server's worker ends without adding anything.
  EXPECT_TRUE(
      ::zelk::testing::support::Eventually([&] { return (*slow)->Requests().size() == 1; }, 20s));
  std::lock_guard lock(ctx.mu);
  EXPECT_EQ(ctx.added.size(), 34u);
}

}  // namespace
}  // namespace zelk::plugins::apache
