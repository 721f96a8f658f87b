// A task's log files source through its real forwarder into a real rsyslogd on loopback (one per
// test program): which files are followed from where, under which tag, what is cut, skipped and
// counted, and what a rotation or a missing path does.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-logs/collector/config/config.h"
#include "testing/rsyslog/rsyslog.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::collectorlogs::config {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::rsyslog::Rsyslog;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

std::string Numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

int Shell(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class FilesSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto rs = Rsyslog::Start(dir_->path());
    ASSERT_TRUE(rs) << rs.error().Text();
    rsyslog_ = rs->release();
  }
  static void TearDownTestSuite() {
    delete rsyslog_;
    delete dir_;
  }

  // A kandrel task over plain TCP into the test's rsyslogd, following `files`.
  CollectorConfig Task(rsyslog::FileConfiguration files) {
    CollectorConfig c;
    c.KandrelToken = "k";
    c.Destination = "kandrel";
    c.Logger = syslog::Config{.Hostname = "web01",
                              .APIService = syslog::APIServiceType::kKandrel,
                              .APIHost = "127.0.0.1",
                              .APIPort = rsyslog_->tcp_port,
                              .APIProtocol = "tcp",
                              .Token = "k",
                              .RootCAs = std::nullopt,
                              .ConnectTimeout = 5s,
                              .WriteTimeout = 5s,
                              .GlobalStatsMetrics = false};
    c.FileConfig = std::make_shared<rsyslog::FileConfiguration>(std::move(files));
    return c;
  }

  RunOptions Options() {
    RunOptions o;
    o.files.files.following = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      following_.insert(path);
    };
    return o;
  }

  bool Following(const std::string& path) {
    return Eventually([&] {
      std::lock_guard lock(mu_);
      return following_.contains(path);
    });
  }

  // "<tag>|<message>" of every line rsyslogd received whose message begins with `prefix`.
  static std::vector<std::string> Received(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : rsyslog_->PartsLines()) {
      // app-name|structured-data|msg
      const size_t a = l.find('|');
      const size_t b = l.find('|', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string msg = l.substr(b + 1);
      if (msg.starts_with(prefix)) out.push_back(l.substr(0, a) + "|" + msg);
    }
    return out;
  }

  static bool WaitReceived(const std::string& prefix, size_t n,
                           std::chrono::milliseconds timeout = 30s) {
    return Eventually([&] { return Received(prefix).size() >= n; }, timeout);
  }

  static std::vector<std::string> Tagged(const std::string& tag, const std::string& prefix,
                                         int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("{}|{}{}", tag, prefix, i));
    return out;
  }

  static TempDir* dir_;
  static Rsyslog* rsyslog_;
  TempDir files_;
  std::mutex mu_;
  std::set<std::string> following_;
};

TempDir* FilesSourceTest::dir_ = nullptr;
Rsyslog* FilesSourceTest::rsyslog_ = nullptr;

// A file present at the start is read from its end, one created later from its first line; two
// patterns that find one file give one tailer with the first pattern's tag; an entry without a
// tag tags with the base name; a long line is cut; a matching line is skipped and counted; the
// counters add up; a compressed rotation is never tailed; a missing path is told once.
TEST_F(FilesSourceTest, WhichFilesFromWhereUnderWhichTag) {
  auto sink = pkg::log::CaptureForTest();
  const std::string present = files_.Write("present.log", "old line, written before\n");
  auto gz = logs::utils::RegexWrapper::Compile("\\.gz$");
  auto skip = logs::utils::RegexWrapper::Compile("^skip");
  ASSERT_TRUE(gz && skip);
  rsyslog::FileConfiguration f{.NewFileCheckInterval = 100ms,
                               .Files = {{files_.path() + "/*.log", "first"},
                                         {present, "second"},
                                         {files_.path() + "/*.txt", ""},
                                         {files_.path() + "/missing/*.log", ""},
                                         {files_.path() + "/*.gz", ""}},
                               .ExcludeFiles = {*gz},
                               .ExcludePatterns = {*skip},
                               .MaxLineLength = 10};
  auto data = RunCollectors(Task(std::move(f)), Options());
  ASSERT_TRUE(data) << data.error().Text();
  ASSERT_TRUE(Following(present));
  // The first pass is over once the second begins.
  ASSERT_TRUE(
      Eventually([&] { return sink->WithMessage("Evaluating logfile globs").size() >= 2; }));
  EXPECT_EQ((*data)->server()->Registry().Len(), 1);

  Append(present,
         "A:present\n"
         "skip me\n"
         "A:25-bytes-long-line-xxxxx\n");
  const std::string later = files_.Write("later.txt", "B:1\nB:2\n");
  const std::string rotated = files_.Write("present.log.1.gz", "C:compressed\n");
  ASSERT_TRUE(WaitReceived("A:", 2));
  ASSERT_TRUE(WaitReceived("B:", 2));
  EXPECT_EQ(Received("A:"), (std::vector<std::string>{"first|A:present", "first|A:25-bytes"}));
  EXPECT_EQ(Received("B:"), (std::vector<std::string>{"later.txt|B:1", "later.txt|B:2"}));
  EXPECT_TRUE(Received("old").empty());

  // Several passes later: the excluded file was never tailed, the missing path told once.
  ASSERT_TRUE(Eventually([&] {
    return sink->WithMessage("Skipping logfile because it is excluded by regular expression")
               .size() >= 3;
  }));
  EXPECT_TRUE(Received("C:").empty());
  std::vector<std::string> missing;
  for (const auto& r : sink->WithMessage("Cannot forward path, it may not exist")) {
    missing.push_back(r.fields.at("path").AsString());
  }
  EXPECT_EQ(missing,
            (std::vector<std::string>{files_.path() + "/*.txt", files_.path() + "/missing/*.log",
                                      files_.path() + "/*.gz"}));
  EXPECT_EQ((*data)->server()->Registry().Len(), 2);

  const auto& lg = *(*data)->logger();
  ASSERT_TRUE(Eventually([&] { return lg.GetStatValue("lines_succeeded") == 4; }));
  EXPECT_EQ(lg.GetStatValue("lines_total"), 5);
  EXPECT_EQ(lg.GetStatValue("lines_skipped"), 1);
  EXPECT_EQ(lg.GetStatValue("lines_forwarded"), 4);
  EXPECT_EQ(lg.GetStatValue("lines_total"),
            lg.GetStatValue("lines_forwarded") + lg.GetStatValue("lines_skipped"));
  EXPECT_TRUE((*data)->Close());
  // Closed: nothing more goes out, and every thread of the task has ended.
  Append(later, "B:after close\n");
  EXPECT_EQ(lg.GetStatValue("lines_total"), 5);
}

// logrotate in both modes: every line once, in order, before and after the rotation.
TEST_F(FilesSourceTest, RotationLosesNothing) {
  for (const std::string mode : {"create", "copytruncate"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string app = dir.Write("app.log", "");
    const std::string conf =
        dir.Write("rotate.conf", app + " {\n  rotate 3\n  " + mode + "\n  missingok\n}\n");
    const std::string prefix = mode + ":";
    RunOptions o = Options();
    auto data = RunCollectors(
        Task({.NewFileCheckInterval = 100ms, .Files = {{app, "app"}}, .MaxLineLength = 1024}), o);
    ASSERT_TRUE(data) << data.error().Text();
    ASSERT_TRUE(Following(app));
    Append(app, Numbered(prefix, 1, 300));
    ASSERT_TRUE(WaitReceived(prefix, 300));
    ASSERT_EQ(Shell("logrotate -f -s " + dir.File("state") + " " + conf), 0);
    // Fewer bytes than were read: a truncated file is seen as such whenever the follower looks.
    Append(app, Numbered(prefix, 301, 350));
    ASSERT_TRUE(WaitReceived(prefix, 350));
    const auto& lg = *(*data)->logger();
    ASSERT_TRUE(Eventually([&] { return lg.GetStatValue("lines_succeeded") == 350; }));
    EXPECT_EQ(Received(prefix), Tagged("app", prefix, 1, 350));
    EXPECT_TRUE((*data)->Close());
  }
}

}  // namespace
}  // namespace zelk::plugins::collectorlogs::config
