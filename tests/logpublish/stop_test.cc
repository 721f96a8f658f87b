// The daemon's stop with a batch pending and the log service down: the travik example's lines are
// kept in its disk cache and arrive once the daemon runs again and the task is made again.
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/daemon/daemon.h"
#include "testing/logservice/follow.h"
#include "testing/logservice/lines.h"
#include "testing/logservice/logservice.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::logpublish {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::logservice::FollowNewFile;
using ::zelk::testing::logservice::LogService;
using ::zelk::testing::logservice::NoiseLines;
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
    ASSERT_TRUE(FollowNewFile(d, logs, logs + "/a.log", 0)) << d.Log();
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
  // Each once; lines of different publish calls may change places.
  auto got = (*svc)->DeliveredLines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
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
    ASSERT_TRUE(FollowNewFile(d, logs, logs + "/a.log", 0)) << d.Log();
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

// A tmpfs of 512 KiB mounted on `path` for the test (which runs as root), unmounted at the end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string path) : path_(std::move(path)) {
    ::mkdir(path_.c_str(), 0700);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

TEST(LogPublishStop, ADrainedCacheKeepsNoSpaceFromTheNextOutageNorAfterARestart) {
  auto svc = LogService::Start();
  ASSERT_TRUE(svc) << svc.error().Text();
  TempDir dir;
  SmallFileSystem fs(dir.File("small"));
  if (!fs.mounted()) GTEST_SKIP() << "can't mount a tmpfs of 512 KiB: " << fs.error();
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string cache = dir.File("small/cache");
  std::string m = ::zelk::testing::support::ReadAll(
      std::string(ZELK_SOURCE_DIR) + "/examples/tasks/log-files-travik-http-bulk.yaml");
  ReplaceAll(m, "new_file_check_interval: 5s", "new_file_check_interval: 1s");
  ReplaceAll(m, "/var/log/zelk-example/*.log", logs + "/*.log");
  ReplaceAll(m, "https://TRAVIK-LISTENER-HOST/bulk/", (*svc)->URL() + "/bulk/");
  // Batches of 400 lines of 200 bytes: some 60 KB each in the cache, five of them an outage.
  ReplaceAll(m, "bulk_size: 1000", "bulk_size: 400");
  ReplaceAll(m, "bulk_max_time: 10s", "bulk_max_time: 0");
  ReplaceAll(m, "resend_interval: 5s", "resend_interval: 1s");
  ReplaceAll(m, "# max_total_size: 104857600", "max_total_size: 400000");
  ReplaceAll(m, "/var/lib/Quorvel/Zelk/log-cache", cache);
  const std::string task = dir.Write("task.yaml", m);
  const auto env = daemon::Env({"SSL_CERT_FILE=" + (*svc)->CAFile()});
  // A daemon of its own follows a file of its own: one the last one followed is taken up at its
  // end.
  auto start = [&](daemon::Daemon& d, const std::string& file) {
    ASSERT_TRUE(d.Started()) << d.Log();
    auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task});
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_EQ(created->status, 0) << created->out << d.Log();
    ASSERT_TRUE(FollowNewFile(d, logs, file, 0)) << d.Log();
  };
  auto logged = [](daemon::Daemon& d, const std::string& text) {
    const auto lines = d.Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  };
  // Five batches go to the cache while the service is down, and all arrive once it is back.
  auto outage = [&](daemon::Daemon& d, const std::string& file, const std::string& prefix) {
    const size_t failed = logged(d, "Failed to send data");
    (*svc)->SetDown(true);
    const auto lines = NoiseLines(prefix, 2000, 200);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::ofstream(file, std::ios::app) << text;
    ASSERT_TRUE(Eventually([&] { return logged(d, "Failed to send data") >= failed + 5; }, 60s))
        << d.Log();
    (*svc)->SetDown(false);
    std::vector<std::string> got;
    ASSERT_TRUE(Eventually(
        [&] {
          got.clear();
          for (const auto& l : (*svc)->DeliveredLines()) {
            if (l.starts_with(prefix)) got.push_back(l);
          }
          return got.size() >= lines.size();
        },
        60s))
        << prefix << ": " << got.size() << " of " << lines.size() << "\n"
        << d.Log();
    std::sort(got.begin(), got.end());
    auto want = lines;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << prefix;
    EXPECT_EQ(d.Log().find("Failed to cache batch"), std::string::npos) << d.Log();
    // Drained, the queues' files give their space back.
    EXPECT_TRUE(Eventually(
        [&] {
          uint64_t held = 0;
          std::error_code ec;
          for (const auto& e : std::filesystem::directory_iterator(cache, ec)) {
            if (!e.path().filename().string().ends_with("_meta")) held += e.file_size(ec);
          }
          return held == 0;
        },
        10s));
  };

  {
    daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"), env);
    start(d, logs + "/a.log");
    outage(d, logs + "/a.log", "first-");
    outage(d, logs + "/a.log", "second-");
    EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
  }
  // A restart counts no space of what was sent against max_total_size.
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"), env);
  start(d, logs + "/b.log");
  outage(d, logs + "/b.log", "third-");
}

}  // namespace
}  // namespace zelk::tests::logpublish
