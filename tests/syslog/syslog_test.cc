// The syslog collector through the built daemon and client: the examples' task and tasks of our
// own receive what logger sends over UDP, TCP and a unix socket, and the records appear in the
// output file of the compiled-in publisher file.
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::syslog {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::FreePort;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// The records of a file publisher's output so far.
std::vector<nlohmann::json> Records(const std::string& out) {
  std::vector<nlohmann::json> records;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_array()) continue;
    for (auto& r : doc) records.push_back(r);
  }
  return records;
}

// Runs logger with `args`; its output, empty when it succeeded quietly.
std::string Logger(std::vector<std::string> args) {
  args.insert(args.begin(), "logger");
  auto r = testing::process::Run(args);
  if (!r) return r.error().Text();
  return r->status == 0 ? r->out : "status " + std::to_string(r->status) + ": " + r->out;
}

std::string ThisHost() {
  char name[256] = {0};
  gethostname(name, sizeof name - 1);
  return name;
}

// A streaming task of the syslog collector with `config` into the file publisher's `out`.
std::string Task(const std::string& config, const std::string& out) {
  return "---\nversion: 2\nschedule:\n  type: streaming\nplugins:\n  - plugin_name: syslog\n"
         "    config: " +
         config +
         "\n    publish:\n      - plugin_name: file\n        config:\n          file: " + out +
         "\n";
}

// Creates a task from `manifest` and waits until its server listens (the `n`th of the program).
void Create(daemon::Daemon& d, TempDir& dir, const std::string& name, const std::string& manifest,
            size_t n) {
  const std::string file = dir.Write(name, manifest);
  auto created = d.Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d.Log();
  ASSERT_TRUE(d.WaitFor(
      [&](const std::vector<std::string>& lines) {
        size_t seen = 0;
        for (const auto& l : lines) seen += l.find("Starting syslog server") != std::string::npos;
        return seen >= n;
      },
      20s))
      << d.Log();
}

class SyslogE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    d_ = new daemon::Daemon(daemon::Args(ZELK_TOLZELKD_PATH, dir_->path()), dir_->File("z.sock"));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    }
    delete d_;
    delete dir_;
  }

  static TempDir* dir_;
  static daemon::Daemon* d_;
  static size_t tasks_;
};

TempDir* SyslogE2E::dir_ = nullptr;
daemon::Daemon* SyslogE2E::d_ = nullptr;
size_t SyslogE2E::tasks_ = 0;

TEST_F(SyslogE2E, TheExampleTaskWritesLoggersMessageAndThePluginIsListed) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string out = dir_->File("syslog.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/syslog-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/syslog.json", out);
  ReplaceAll(manifest, "port: 4514", "port: " + std::to_string(port));
  Create(*d_, *dir_, "example.yaml", manifest, ++tasks_);

  ASSERT_EQ(Logger({"--udp", "-n", "127.0.0.1", "-P", std::to_string(port), "--rfc5424", "hello"}),
            "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d_->Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 1u);
  const nlohmann::json& r = records[0];
  const std::string host = ThisHost();
  EXPECT_EQ(r["namespace"], "/syslog/[ip_address=127.0.0.1]/[hostname=" + host + "]/string_line")
      << r;
  const std::string data = r["data"];
  EXPECT_TRUE(data.starts_with("<13>1 ")) << data;
  EXPECT_TRUE(data.ends_with(" hello")) << data;
  EXPECT_EQ(r["tags"]["source"], "syslog") << r;
  EXPECT_EQ(r["tags"]["ip_address"], "127.0.0.1") << r;
  EXPECT_EQ(r["tags"]["hostname"], host) << r;
  EXPECT_TRUE(r["tags"].contains("collector_plugin")) << r;

  auto plugins = nlohmann::json::parse(d_->Do("GET", "/v3/plugins").body, nullptr, false);
  bool listed = false;
  for (const auto& p : plugins) {
    listed = listed || (p.value("name", "") == "syslog" && p.value("version", "") == "17.4.8" &&
                        p.value("runtime", "") == "embedded");
  }
  EXPECT_TRUE(listed) << plugins;
}

TEST_F(SyslogE2E, OctetCountedTcpWithASeverityFloor) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string out = dir_->File("tcp.json");
  Create(*d_, *dir_, "tcp.yaml",
         Task(R"({"server": {"protocol": "tcp", "port": )" + std::to_string(port) +
                  R"(}, "syslog": {"format": "rfc6587", "min_severity": 4}})",
              out),
         ++tasks_);
  const std::vector<std::string> tcp = {
      "--tcp", "--octet-count", "--rfc5424", "-n", "127.0.0.1", "-P", std::to_string(port)};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = tcp;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  ASSERT_EQ(Logger(with({"-p", "user.err", "dropped"})), "");
  ASSERT_EQ(Logger(with({"-p", "user.warning", "kept"})), "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d_->Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 1u) << records.size();
  const std::string data = records[0]["data"];
  EXPECT_TRUE(data.starts_with("<12>1 ")) << data;  // user.warning
  EXPECT_TRUE(data.ends_with(" kept")) << data;
}

TEST_F(SyslogE2E, UnixSocketMessagesComeFromLoopback) {
  const std::string out = dir_->File("unix.json");
  const std::string host = dir_->File("log");
  Create(*d_, *dir_, "unix.yaml",
         Task(R"({"server": {"protocol": "unix", "host": ")" + host +
                  R"(", "port": 1}, "syslog": {"format": "auto"}})",
              out),
         ++tasks_);
  ASSERT_EQ(Logger({"-u", host + ":1", "over unix"}), "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d_->Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 1u);
  const std::string data = records[0]["data"];
  EXPECT_TRUE(data.ends_with("over unix")) << data;
  EXPECT_EQ(records[0]["tags"]["ip_address"], "127.0.0.1") << records[0];
}

// A daemon killed with SIGKILL leaves its unix socket behind; the next daemon's task replaces it.
TEST(SyslogAfterKill, ANewDaemonBindsTheSameSocketPath) {
  TempDir keep;
  const std::string host = keep.File("log");
  const std::string out = keep.File("after.json");
  const auto task = Task(R"({"server": {"protocol": "unix", "host": ")" + host +
                             R"(", "port": 2}, "syslog": {"format": "auto"}})",
                         out);
  {
    TempDir dir;
    daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
    ASSERT_TRUE(d.Started()) << d.Log();
    Create(d, dir, "task.yaml", task, 1);
    d.Kill();
  }
  ASSERT_EQ(access((host + ":2").c_str(), F_OK), 0) << "the killed daemon's socket is gone";
  TempDir dir;
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"));
  ASSERT_TRUE(d.Started()) << d.Log();
  Create(d, dir, "task.yaml", task, 1);
  ASSERT_EQ(Logger({"-u", host + ":2", "after kill"}), "");
  ASSERT_TRUE(Eventually([&] { return !Records(out).empty(); }, 10s)) << d.Log();
  EXPECT_EQ(d.Stop(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace zelk::tests::syslog
