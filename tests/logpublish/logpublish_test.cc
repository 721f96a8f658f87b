// The examples' log-files tasks through the built daemon and client, started once for the
// program with the fake log service's authority in SSL_CERT_FILE: lines appended to files in the
// test's folder are tailed by log-files and posted by the HTTP log publishers to the fake.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/logservice/follow.h"
#include "testing/logservice/lines.h"
#include "testing/logservice/logservice.h"
#include "testing/support/eventually.h"
#include "testing/support/memory.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::logpublish {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::logservice::FollowNewFile;
using ::zelk::testing::logservice::LogService;
using ::zelk::testing::logservice::NoiseLines;
using ::zelk::testing::logservice::Post;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
namespace support = ::zelk::testing::support;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "12345678-1234-1234-1234-123456789abc";

// Replaces every `from` in `text`, when there is one.
void ReplaceAny(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class LogPublishE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = LogService::Start();
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = s->release();
    dir_ = new TempDir();
    d_ = new daemon::Daemon(
        daemon::Args(ZELK_TOLZELKD_PATH, dir_->path()), dir_->File("z.sock"),
        daemon::Env({"SSL_CERT_FILE=" + svc_->CAFile(), support::SmallQuarantineEnv()}));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    }
    delete d_;
    delete dir_;
    delete svc_;
  }

  // The example task `example`, tailing `logs`/*.log, posting to `endpoint`, with short timers
  // and its cache (when it has one) in the test's folder.
  static std::string Manifest(const std::string& example, const std::string& logs,
                              const std::string& endpoint_placeholder,
                              const std::string& endpoint) {
    std::string m = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                      "/examples/tasks/" + example);
    ReplaceAll(m, "new_file_check_interval: 5s", "new_file_check_interval: 1s");
    ReplaceAll(m, "/var/log/zelk-example/*.log", logs + "/*.log");
    ReplaceAll(m, endpoint_placeholder, endpoint);
    ReplaceAny(m, "bulk_max_time: 10s", "bulk_max_time: 1s");
    ReplaceAny(m, "resend_interval: 5s", "resend_interval: 1s");
    ReplaceAny(m, "/var/lib/Quorvel/Zelk/log-cache", logs + "-cache");
    return m;
  }

  // Creates the task; returns its id.
  static std::string Create(const std::string& name, const std::string& manifest) {
    const std::string file = dir_->Write(name + ".yaml", manifest);
    auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", file});
    EXPECT_TRUE(created) << created.error().Text();
    if (!created) return "";
    EXPECT_EQ(created->status, 0) << created->out << d_->Log();
    const size_t at = created->out.find("ID: ");
    if (at == std::string::npos) return "";
    std::string id = created->out.substr(at + 4);
    return id.substr(0, id.find('\n'));
  }

  static std::string Client(std::vector<std::string> args) {
    auto r = d_->Client(ZELK_TOLZELK_PATH, std::move(args));
    return r ? r->out : r.error().Text();
  }

  static std::string Logs(const std::string& name) {
    const std::string logs = dir_->File(name);
    EXPECT_EQ(::mkdir(logs.c_str(), 0755), 0);
    return logs;
  }

  static void Append(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::app) << text;
  }

  static void AppendLines(const std::string& file, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    Append(file, text);
  }

  // Makes `file`, in a folder new to the daemon, once the task's log-files has looked at the
  // folder, and waits until it follows the file from its first line.
  static bool Followed(const std::string& file) {
    return FollowNewFile(*d_, file.substr(0, file.rfind('/')), file, 0);
  }

  // The lines of the daemon's log that hold `text`.
  static size_t Logged(const std::string& text) {
    const auto lines = d_->Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  // The delivered posts whose path starts with `prefix`.
  static std::vector<Post> DeliveredTo(const std::string& prefix) {
    std::vector<Post> out;
    for (auto& p : svc_->Delivered()) {
      if (p.path.rfind(prefix, 0) == 0) out.push_back(std::move(p));
    }
    return out;
  }

  static std::vector<std::string> LinesTo(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& p : DeliveredTo(prefix)) {
      size_t start = 0;
      for (;;) {
        size_t nl = p.body.find('\n', start);
        out.push_back(p.body.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    return out;
  }

  static LogService* svc_;
  static TempDir* dir_;
  static daemon::Daemon* d_;
};

LogService* LogPublishE2E::svc_ = nullptr;
TempDir* LogPublishE2E::dir_ = nullptr;
daemon::Daemon* LogPublishE2E::d_ = nullptr;

TEST_F(LogPublishE2E, TravikBulkExamplePostsGroupsUnderTokenAndRouteAndResendsFromItsCache) {
  const std::string logs = Logs("travik");
  Create("travik", Manifest("log-files-travik-http-bulk.yaml", logs,
                            "https://TRAVIK-LISTENER-HOST/bulk/", svc_->URL() + "/travik/bulk/"));
  const std::string path = "/travik/bulk//" + std::string(kToken) + "/tag/source.a.log";
  // A file that appears after the task starts is read from its first line.
  ASSERT_TRUE(Followed(logs + "/a.log")) << d_->Log();
  Append(logs + "/a.log", "one\ntwo\n");
  ASSERT_TRUE(Eventually([&] { return LinesTo(path).size() >= 2; }, 20s)) << d_->Log();
  auto posts = DeliveredTo("/travik/");
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].path, path);
  EXPECT_EQ(posts[0].body, "one\ntwo");
  EXPECT_EQ(posts[0].Header("Content-Type"), "text/plain");
  for (const auto& p : posts) {
    EXPECT_EQ(p.path.find("collector_plugin"), std::string::npos);
    EXPECT_EQ(p.body.find("collector_plugin"), std::string::npos);
  }

  // The service goes down while lines pass: they wait in the cache and arrive once it is back,
  // each line once.
  svc_->SetDown(true);
  const size_t seen = svc_->All().size();
  std::string more;
  std::vector<std::string> want = {"one", "two"};
  for (int i = 0; i < 100; ++i) {
    more += "line " + std::to_string(i) + "\n";
    want.push_back("line " + std::to_string(i));
  }
  Append(logs + "/a.log", more);
  ASSERT_TRUE(svc_->WaitForPosts(seen + 2, 20s)) << d_->Log();  // a send and a resend failed
  ASSERT_TRUE(d_->WaitForLog("Failed to send data", 10s));
  svc_->SetStatus(500);
  svc_->SetDown(false);
  ASSERT_TRUE(svc_->WaitForPosts(svc_->All().size() + 1, 20s));  // a 500 keeps it too
  svc_->SetStatus(200);
  ASSERT_TRUE(Eventually([&] { return LinesTo(path).size() >= want.size(); }, 30s)) << d_->Log();
  auto got = LinesTo(path);
  // Each once; lines of different publish calls may change places.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(LogPublishE2E, TolLogsBulkExamplePostsGzipWithTokenHeaderAndTagPrefixes) {
  const std::string logs = Logs("tollogs");
  Create("tollogs", Manifest("log-files-tol-logs-http-bulk.yaml", logs,
                             "https://TOL-LOGS-HOST:443/v1/logs", svc_->URL() + "/tol/v1/logs"));
  ASSERT_TRUE(Followed(logs + "/app.log")) << d_->Log();
  Append(logs + "/app.log", "hello\nworld\n");
  ASSERT_TRUE(Eventually([&] { return LinesTo("/tol/v1/logs/").size() >= 2; }, 20s)) << d_->Log();
  auto posts = DeliveredTo("/tol/v1/logs/");
  EXPECT_EQ(posts[0].path, "/tol/v1/logs/");
  EXPECT_TRUE(posts[0].gzipped);
  EXPECT_FALSE(posts[0].gunzip_failed);
  EXPECT_EQ(posts[0].Header("QuorvelToken"), kToken);
  EXPECT_EQ(posts[0].Header("Content-Encoding"), "gzip");
  // Header names go out in their canonical form.
  const std::vector<std::string>& names = posts[0].header_names;
  EXPECT_NE(std::find(names.begin(), names.end(), "Quorveltoken"), names.end())
      << ::testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), "Content-Encoding"), names.end())
      << ::testing::PrintToString(names);
  EXPECT_EQ(LinesTo("/tol/v1/logs/"),
            (std::vector<std::string>{"[source.app.log] hello", "[source.app.log] world"}));
}

TEST_F(LogPublishE2E, TolLogsJSONPostsEachLineWrapped) {
  const std::string logs = Logs("toljson");
  std::string m = Manifest("log-files-tol-logs-http-bulk.yaml", logs,
                           "https://TOL-LOGS-HOST:443/v1/logs", svc_->URL() + "/json/v1/log");
  ReplaceAll(m, "plugin_name: tol-logs-http-bulk", "plugin_name: tol-logs-http");
  ReplaceAll(m, "          bulk_size: 1000\n", "          content_type: json\n");
  Create("toljson", m);
  ASSERT_TRUE(Followed(logs + "/j.log")) << d_->Log();
  Append(logs + "/j.log", "{\"level\":\"info\"}\nnot json\n");
  ASSERT_TRUE(Eventually([&] { return DeliveredTo("/json/v1/log/").size() >= 2; }, 20s))
      << d_->Log();
  auto posts = DeliveredTo("/json/v1/log/");
  ASSERT_EQ(posts.size(), 2u);
  // A line a post: lines of two publish calls may go out in either order.
  std::vector<nlohmann::json> bodies;
  for (const auto& p : posts) {
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    bodies.push_back(nlohmann::json::parse(p.body));
    ASSERT_EQ(bodies.back().size(), 1u) << p.body;
  }
  if (bodies[0][0]["message"] == "not json") std::swap(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[0][0]["message"], nlohmann::json::parse(R"({"level":"info"})"));
  EXPECT_EQ(bodies[0][0]["tags"], nlohmann::json::parse(R"({"source":"j.log"})"));
  EXPECT_TRUE(bodies[0][0]["timestamp"].is_string());
  EXPECT_EQ(bodies[1][0]["message"], "not json");
}

TEST_F(LogPublishE2E, AnotherAuthoritysCertificateFailsTheSendAndTheUnitIsCached) {
  auto foreign = LogService::Start(true);
  ASSERT_TRUE(foreign) << foreign.error().Text();
  const std::string logs = Logs("foreign");
  Create("foreign", Manifest("log-files-travik-http-bulk.yaml", logs,
                             "https://TRAVIK-LISTENER-HOST/bulk/", (*foreign)->URL() + "/bulk/"));
  ASSERT_TRUE(Followed(logs + "/f.log")) << d_->Log();
  Append(logs + "/f.log", "kept\n");
  // The cache's main queue file gets the unit.
  ASSERT_TRUE(Eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs + "-cache", ec)) {
          if (e.path().filename().string().rfind("travik-http-bulk_", 0) == 0 &&
              std::filesystem::file_size(e.path(), ec) > 0) {
            return true;
          }
        }
        return false;
      },
      20s))
      << d_->Log();
  EXPECT_TRUE((*foreign)->All().empty());
}

TEST_F(LogPublishE2E, StoppingTheTaskKeepsThePendingBatchInTheCacheUntilItRunsAgain) {
  const std::string logs = Logs("unload");
  std::string m = Manifest("log-files-travik-http-bulk.yaml", logs,
                           "https://TRAVIK-LISTENER-HOST/bulk/", svc_->URL() + "/unload/bulk/");
  ReplaceAll(m, "bulk_size: 1000", "bulk_size: 3");
  ReplaceAll(m, "bulk_max_time: 1s", "bulk_max_time: 0");
  const std::string id = Create("unload", m);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Followed(logs + "/u.log")) << d_->Log();
  svc_->SetDown(true);
  const size_t seen = svc_->All().size();
  // Three lines fill a batch, whose send fails; the fourth waits in the next batch.
  Append(logs + "/u.log", "p1\np2\np3\np4\n");
  ASSERT_TRUE(svc_->WaitForPosts(seen + 1, 20s)) << d_->Log();
  const size_t closed = Logged("caches closed successfully");
  EXPECT_EQ(Client({"task", "stop", id}), "Task stopped\n");
  // The stop's answer does not wait for the publisher to wind down: its last send (of p4) and
  // the store of what failed end with its cache. Were the service back before that, p4 would
  // simply be delivered then.
  ASSERT_TRUE(Eventually([&] { return Logged("caches closed successfully") > closed; }, 30s))
      << d_->Log();
  svc_->SetDown(false);
  EXPECT_TRUE(LinesTo("/unload/").empty());
  EXPECT_EQ(Client({"task", "remove", id}), "Task removed\n");
  // The same task made again opens the same cache and sends what it holds.
  ASSERT_FALSE(Create("unload-again", m).empty());
  const std::string path = "/unload/bulk//" + std::string(kToken) + "/tag/source.u.log";
  ASSERT_TRUE(Eventually([&] { return LinesTo(path).size() >= 4; }, 30s)) << d_->Log();
  // Each once; the order of lines that came in different publish calls is not kept.
  auto got = LinesTo(path);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p2", "p3", "p4"})) << d_->Log();
}

TEST_F(LogPublishE2E, AFullCacheRefusesTheBatchAndTheDaemonGoesOn) {
  const std::string logs = Logs("full");
  std::string m = Manifest("log-files-travik-http-bulk.yaml", logs,
                           "https://TRAVIK-LISTENER-HOST/bulk/", svc_->URL() + "/full/bulk/");
  ReplaceAll(m, "# max_total_size: 104857600", "max_total_size: 64");
  ReplaceAll(m, "bulk_size: 1000", "bulk_size: 1");
  Create("full", m);
  ASSERT_TRUE(Followed(logs + "/f.log")) << d_->Log();
  svc_->SetDown(true);
  // A line that stays above 64 bytes gzipped.
  Append(logs + "/f.log", NoiseLines("full-", 1, 200)[0] + "\n");
  ASSERT_TRUE(d_->WaitForLog("can't add more elements to cache", 20s)) << d_->Log();
  EXPECT_TRUE(d_->WaitForLog("Failed to cache batch", 5s));
  svc_->SetDown(false);
  // The task goes on: the next line is sent.
  Append(logs + "/f.log", "after\n");
  ASSERT_TRUE(Eventually([&] { return !LinesTo("/full/").empty(); }, 20s)) << d_->Log();
  EXPECT_EQ(LinesTo("/full/"), std::vector<std::string>{"after"});
}

TEST_F(LogPublishE2E, FullBatchesOfLongLinesOutlastAnOutageInBothExamplesCaches) {
  struct Case {
    std::string name, example, placeholder;
    size_t length;
  };
  for (const Case& c : std::vector<Case>{
           {"travik110", "log-files-travik-http-bulk.yaml", "https://TRAVIK-LISTENER-HOST/bulk/",
            110},
           {"travik200", "log-files-travik-http-bulk.yaml", "https://TRAVIK-LISTENER-HOST/bulk/",
            200},
           {"tollogs110", "log-files-tol-logs-http-bulk.yaml", "https://TOL-LOGS-HOST:443/v1/logs",
            110},
           {"tollogs200", "log-files-tol-logs-http-bulk.yaml", "https://TOL-LOGS-HOST:443/v1/logs",
            200},
       }) {
    SCOPED_TRACE(c.name);
    const std::string logs = Logs(c.name);
    const std::string endpoint = svc_->URL() + "/" + c.name + "/";
    std::string m = Manifest(c.example, logs, c.placeholder, endpoint);
    // Only full batches of the shipped 1000 lines; the tol-logs example with its cache on.
    ReplaceAll(m, "bulk_max_time: 1s", "bulk_max_time: 0");
    ReplaceAny(
        m,
        "          # cache:\n          #   dir_path: " + logs +
            "-cache\n          #   name: tol-logs-http-bulk\n",
        "          cache:\n            dir_path: " + logs +
            "-cache\n            name: tol-logs-http-bulk\n            resend_interval: 1s\n");
    ASSERT_NE(m.find("\n          cache:\n"), std::string::npos) << m;
    const std::string id = Create(c.name, m);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Followed(logs + "/a.log")) << d_->Log();

    // Three full batches while the service is down.
    svc_->SetDown(true);
    const size_t failed = Logged("Failed to send data");
    const auto lines = NoiseLines(c.name + "-", 3000, c.length);
    AppendLines(logs + "/a.log", lines);
    ASSERT_TRUE(Eventually([&] { return Logged("Failed to send data") >= failed + 3; }, 60s))
        << d_->Log();
    svc_->SetDown(false);

    std::vector<std::string> got;
    ASSERT_TRUE(Eventually(
        [&] {
          got = LinesTo("/" + c.name + "/");
          return got.size() >= lines.size();
        },
        60s))
        << got.size() << " of " << lines.size() << "\n"
        << d_->Log();
    for (auto& l : got) {
      if (l.starts_with("[source.a.log] ")) l.erase(0, std::string_view("[source.a.log] ").size());
    }
    std::sort(got.begin(), got.end());
    auto want = lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(d_->Log().find("Failed to cache batch"), std::string::npos) << d_->Log();
    EXPECT_EQ(Client({"task", "remove", id}), "Task removed\n");
  }
}

TEST_F(LogPublishE2E, ABatchTheServiceRefusesIsDroppedAfterItsTriesAndHoldsNoOther) {
  const std::string logs = Logs("poison");
  std::string m = Manifest("log-files-travik-http-bulk.yaml", logs,
                           "https://TRAVIK-LISTENER-HOST/bulk/", svc_->URL() + "/poison/bulk/");
  ReplaceAll(m, "bulk_size: 1000", "bulk_size: 10");
  ReplaceAll(m, "bulk_max_time: 1s", "bulk_max_time: 0");
  Create("poison", m);
  ASSERT_TRUE(Followed(logs + "/p.log")) << d_->Log();
  // A batch the service will refuse, then twenty good ones, all in the cache.
  svc_->SetDown(true);
  const size_t failed = Logged("Failed to send data");
  const auto bad = NoiseLines("poison-", 10, 60);
  const auto good = NoiseLines("good-", 200, 60);
  AppendLines(logs + "/p.log", bad);
  AppendLines(logs + "/p.log", good);
  ASSERT_TRUE(Eventually([&] { return Logged("Failed to send data") >= failed + 21; }, 60s))
      << d_->Log();
  svc_->RefuseBodiesWith("poison-", 400);
  svc_->SetDown(false);

  std::vector<std::string> got;
  ASSERT_TRUE(Eventually(
      [&] {
        got = LinesTo("/poison/");
        return got.size() >= good.size();
      },
      60s))
      << got.size() << " of " << good.size() << "\n"
      << d_->Log();
  std::sort(got.begin(), got.end());
  auto want = good;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Given up after three refusals, with an error naming the batch and the answer.
  ASSERT_TRUE(d_->WaitForLog("Dropping an element the service refused every time", 30s))
      << d_->Log();
  std::string dropped;
  for (const auto& l : d_->Lines()) {
    if (l.find("Dropping an element the service refused every time") != std::string::npos) {
      dropped += l;
    }
  }
  EXPECT_NE(dropped.find("level=error"), std::string::npos) << dropped;
  EXPECT_NE(dropped.find("a batch of 10 line(s) (609 bytes) was refused: received non-OK status "
                         "from POST: 400"),
            std::string::npos)
      << dropped;
  size_t refusals = 0;
  for (const auto& p : svc_->All()) refusals += p.status == 400;
  EXPECT_EQ(refusals, 3u);
  svc_->RefuseBodiesWith("", 0);
}

TEST_F(LogPublishE2E, ResendsWaitWhatTheServicesRetryAfterAsks) {
  const std::string logs = Logs("slow");
  std::string m = Manifest("log-files-travik-http-bulk.yaml", logs,
                           "https://TRAVIK-LISTENER-HOST/bulk/", svc_->URL() + "/slow/bulk/");
  ReplaceAll(m, "bulk_size: 1000", "bulk_size: 1");
  Create("slow", m);
  ASSERT_TRUE(Followed(logs + "/s.log")) << d_->Log();
  svc_->SetStatus(429, "3");
  Append(logs + "/s.log", "slow line\n");
  auto posts = [&] {
    std::vector<Post> out;
    for (auto& p : svc_->All()) {
      if (p.path.starts_with("/slow/")) out.push_back(std::move(p));
    }
    return out;
  };
  // The first send and three resends, each resend answered 429 with Retry-After: 3.
  ASSERT_TRUE(Eventually([&] { return posts().size() >= 4; }, 60s)) << d_->Log();
  svc_->SetStatus(200);
  const auto seen = posts();
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_GE(seen[i].at - seen[i - 1].at, 3s) << i;
  }
  ASSERT_TRUE(Eventually([&] { return LinesTo("/slow/").size() == 1; }, 30s)) << d_->Log();
  EXPECT_EQ(LinesTo("/slow/"), std::vector<std::string>{"slow line"});
}

// The service holds every request without answering for 40 s while lines come at 5,000 a
// second: each held batch ends at the client's time limit and goes to the cache, the
// publisher's intake fills and its publish calls wait, so the task is held back and the daemon's
// memory stays bounded. Once the service answers again every line is delivered once.
TEST_F(LogPublishE2E, AServiceThatHangsHoldsTheTaskBackAndGetsEveryLineOnceItAnswers) {
  const std::string logs = Logs("hang");
  std::string m = Manifest("log-files-tol-logs-http-bulk.yaml", logs,
                           "https://TOL-LOGS-HOST:443/v1/logs", svc_->URL() + "/hang/");
  ReplaceAll(m, "timeout: 10s", "timeout: 2s");
  ReplaceAny(m,
             "          # cache:\n          #   dir_path: " + logs +
                 "-cache\n          #   name: tol-logs-http-bulk\n",
             "          cache:\n            dir_path: " + logs +
                 "-cache\n            name: tol-logs-http-bulk\n            resend_interval: 1s\n");
  ASSERT_NE(m.find("\n          cache:\n"), std::string::npos) << m;
  ASSERT_FALSE(Create("hang", m).empty());
  const std::string file = logs + "/h.log";
  ASSERT_TRUE(Followed(file)) << d_->Log();
  Append(file, "hang-probe\n");
  ASSERT_TRUE(Eventually([&] { return !LinesTo("/hang/").empty(); }, 30s)) << d_->Log();
  const size_t idle_rss = support::ResidentBytes(d_->pid());
  ASSERT_GT(idle_rss, 0u);

  svc_->SetHold(true);
  constexpr int kRate = 5000;
  constexpr auto kHang = 40s;
  const std::string padding(60, 'x');
  std::vector<std::string> want{"hang-probe"};
  size_t max_rss = idle_rss;
  const auto start = std::chrono::steady_clock::now();
  for (auto tick = start; tick < start + kHang; tick += 10ms) {
    std::this_thread::sleep_until(tick);  // pacing the writer at its rate, not a wait on a result
    std::string text;
    for (int i = 0; i < kRate / 100; ++i) {
      want.push_back(fmt::format("hang {} seq {}", padding, want.size()));
      text += want.back() + "\n";
    }
    Append(file, text);
    if (want.size() % kRate == 1) max_rss = std::max(max_rss, support::ResidentBytes(d_->pid()));
  }
  // Held all along: nothing was delivered meanwhile, and batches went to the cache.
  EXPECT_EQ(LinesTo("/hang/").size(), 1u);
  EXPECT_GT(Logged("Failed to send data"), 0u);
  svc_->SetHold(false);

  std::vector<std::string> got;
  EXPECT_TRUE(Eventually(
      [&] {
        max_rss = std::max(max_rss, support::ResidentBytes(d_->pid()));
        got = LinesTo("/hang/");
        return got.size() >= want.size();
      },
      240s))
      << got.size() << " of " << want.size() << " delivered\n"
      << d_->Log();
  for (auto& l : got) {
    if (l.starts_with("[source.h.log] ")) l.erase(0, std::string_view("[source.h.log] ").size());
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want) << got.size() << " delivered for " << want.size() << " written";
  EXPECT_LT(max_rss, idle_rss + support::kFloodAddedBytes)
      << "idle " << (idle_rss >> 20) << " MiB, at most " << (max_rss >> 20) << " MiB";
  std::cout << "RSS idle " << (idle_rss >> 20) << " MiB, at most " << (max_rss >> 20)
            << " MiB, after " << (support::ResidentBytes(d_->pid()) >> 20) << " MiB\n";
}

}  // namespace
}  // namespace zelk::tests::logpublish
