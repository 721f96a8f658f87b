// The daemon's stop with a batch pending and the log service down: the travik example's lines are
// kept in its disk cache and arrive once the daemon runs again and the task is made again.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/daemon/daemon.h"
#include "testing/logservice/logservice.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::logpublish {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::logservice::LogService;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "12345678-1234-1234-1234-123456789abc";

TEST(LogPublishStop, SIGTERMWithABatchPendingKeepsItForTheNextRun) {
  auto svc = LogService::Start();
  ASSERT_TRUE(svc) << svc.error().Text();
  TempDir dir;
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  std::string m = ::zelk::testing::support::ReadAll(
      std::string(ZELK_SOURCE_DIR) + "/examples/tasks/log-files-travik-http-bulk.yaml");
  ReplaceAll(m, "new_file_check_interval: 5s", "new_file_check_interval: 1s");
  ReplaceAll(m, "/var/log/zelk-example/*.log", logs + "/*.log");
  ReplaceAll(m, "https://TRAVIK-LISTENER-HOST/bulk/", (*svc)->URL() + "/bulk/");
  ReplaceAll(m, "bulk_size: 1000", "bulk_size: 3");
  ReplaceAll(m, "bulk_max_time: 10s", "bulk_max_time: 0");
  ReplaceAll(m, "resend_interval: 5s", "resend_interval: 1s");
  ReplaceAll(m, "/var/lib/Quorvel/Zelk/log-cache", dir.File("cache"));
  const std::string task = dir.Write("task.yaml", m);
  const auto env = daemon::Env({"SSL_CERT_FILE=" + (*svc)->CAFile()});
  auto create = [&](daemon::Daemon& d) {
    auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << created->out << d.Log();
  };

  {
    daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"), env);
    ASSERT_TRUE(d.Started()) << d.Log();
    create(d);
    ASSERT_TRUE(Eventually(
        [&] {
          std::ofstream(logs + "/a.log", std::ios::app) << "";
          return d.Log().find(logs + "/a.log") != std::string::npos;
        },
        20s))
        << d.Log();
    (*svc)->SetDown(true);
    std::ofstream(logs + "/a.log", std::ios::app) << "p1\np2\np3\np4\n";
    // The full batch failed; the fourth line is pending.
    ASSERT_TRUE((*svc)->WaitForPosts(1, 20s)) << d.Log();
    EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
    EXPECT_EQ(d.Log().find("Failed to cache batch"), std::string::npos) << d.Log();
  }
  EXPECT_TRUE((*svc)->Delivered().empty());
  (*svc)->SetDown(false);

  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"), env);
  ASSERT_TRUE(d.Started()) << d.Log();
  create(d);
  const std::string path = "/bulk//" + std::string(kToken) + "/tag/source.a.log";
  ASSERT_TRUE(Eventually([&] { return (*svc)->DeliveredLines().size() >= 4; }, 30s)) << d.Log();
  EXPECT_EQ((*svc)->DeliveredLines(), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  for (const auto& p : (*svc)->Delivered()) EXPECT_EQ(p.path, path);
}

TEST(LogPublishStop, SIGKILLWhileAResendIsHeldLosesNothing) {
  auto svc = LogService::Start();
  ASSERT_TRUE(svc) << svc.error().Text();
  TempDir dir;
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  std::string m = ::zelk::testing::support::ReadAll(
      std::string(ZELK_SOURCE_DIR) + "/examples/tasks/log-files-travik-http-bulk.yaml");
  ReplaceAll(m, "new_file_check_interval: 5s", "new_file_check_interval: 1s");
  ReplaceAll(m, "/var/log/zelk-example/*.log", logs + "/*.log");
  ReplaceAll(m, "https://TRAVIK-LISTENER-HOST/bulk/", (*svc)->URL() + "/bulk/");
  ReplaceAll(m, "bulk_size: 1000", "bulk_size: 2");
  ReplaceAll(m, "bulk_max_time: 10s", "bulk_max_time: 0");
  ReplaceAll(m, "timeout: 10s", "timeout: 60s");
  ReplaceAll(m, "resend_interval: 5s", "resend_interval: 1s");
  ReplaceAll(m, "/var/lib/Quorvel/Zelk/log-cache", dir.File("cache"));
  const std::string task = dir.Write("task.yaml", m);
  const auto env = daemon::Env({"SSL_CERT_FILE=" + (*svc)->CAFile()});
  auto create = [&](daemon::Daemon& d) {
    auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << created->out << d.Log();
  };

  {
    daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"), env);
    ASSERT_TRUE(d.Started()) << d.Log();
    create(d);
    ASSERT_TRUE(Eventually(
        [&] {
          std::ofstream(logs + "/a.log", std::ios::app) << "";
          return d.Log().find(logs + "/a.log") != std::string::npos;
        },
        20s))
        << d.Log();
    (*svc)->SetDown(true);
    std::ofstream(logs + "/a.log", std::ios::app) << "k1\nk2\nk3\nk4\n";
    // Both batches failed their first send and went to the cache: a batch still on its first
    // send lives in memory only, like one being filled, and a kill would take it.
    ASSERT_TRUE(Eventually(
        [&] {
          const auto lines = d.Lines();
          return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                   return l.find("Failed to send data") != std::string::npos;
                 }) >= 2;
        },
        20s))
        << d.Log();
    // The next resend is held by the service; the daemon dies in the middle of it.
    const size_t seen = (*svc)->All().size();
    (*svc)->SetDown(false);
    (*svc)->SetHold(true);
    ASSERT_TRUE((*svc)->WaitForPosts(seen + 1, 20s)) << d.Log();
    d.Kill();
  }
  (*svc)->SetHold(false);

  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"), env);
  ASSERT_TRUE(d.Started()) << d.Log();
  create(d);
  auto all_there = [&] {
    auto lines = (*svc)->DeliveredLines();
    for (std::string want : {"k1", "k2", "k3", "k4"}) {
      if (std::find(lines.begin(), lines.end(), want) == lines.end()) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(all_there, 30s)) << [&] {
    std::string seen;
    for (const auto& p : (*svc)->All()) seen += std::to_string(p.status) + " " + p.body + "|";
    return seen;
  }() << d.Log();
  // At most the held block comes twice.
  EXPECT_LE((*svc)->DeliveredLines().size(), 6u);
}

}  // namespace
}  // namespace zelk::tests::logpublish
