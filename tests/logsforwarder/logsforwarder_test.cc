// The log forwarder program loaded into the built daemon with the client, running the example
// task (aimed at the test's own rsyslogd over TLS, and a kandrel twin over TCP) into the
// compiled-in file publisher: the ten counters, their tags and units, and how they add up
// against what rsyslogd received.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/rsyslog/rsyslog.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk {
namespace {

using ::zelk::testing::rsyslog::Rsyslog;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;
namespace daemon = ::zelk::testing::daemon;

constexpr char kToken[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::vector<std::string> kCounters = {
    "lines_total",    "lines_forwarded",      "bytes_forwarded", "lines_skipped",
    "lines_failed",   "bytes_failed",         "lines_succeeded", "bytes_succeeded",
    "attempts_total", "failed_attempts_total"};

// The last batch the file publisher wrote to `out`: counter name to its record.
std::map<std::string, nlohmann::json> LastBatch(const std::string& out) {
  std::ifstream in(out);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  std::map<std::string, nlohmann::json> batch;
  auto doc = nlohmann::json::parse(last, nullptr, false);
  if (!doc.is_array()) return batch;
  for (auto& r : doc) {
    const std::string ns = r.value("namespace", "");
    if (ns.starts_with("/logs/")) batch[ns.substr(6)] = r;
  }
  return batch;
}

std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/')); }

int64_t Value(const std::map<std::string, nlohmann::json>& b, const std::string& name) {
  auto it = b.find(name);
  return it == b.end() ? -1 : it->second["data"].get<int64_t>();
}

class LogsForwarderE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto certs = testing::certs::Certs::Make();
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = new testing::certs::Certs(std::move(*certs));
    auto rs = Rsyslog::Start(dir_->path(), {.certs = certs_});
    ASSERT_TRUE(rs) << rs.error().Text();
    rsyslog_ = rs->release();
    // A version-2 task runs the program of its plugin's name in the plugin folder.
    const std::string config = dir_->Write(
        "config.yaml", "control:\n  plugin_path: " + Folder(ZELK_FORWARDER_PATH) + "\n");
    d_ = new daemon::Daemon(
        daemon::PluginArgs(ZELK_TOLZELKD_PATH, dir_->path(), {"--config", config}),
        dir_->File("z.sock"));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }
  static void TearDownTestSuite() {
    if (d_ != nullptr) {
      EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    }
    delete d_;
    delete rsyslog_;
    delete certs_;
    delete dir_;
  }

  // The example task aimed at the test's rsyslogd, following `log`, publishing into `out`.
  static std::string Travik(const std::string& log, const std::string& out) {
    std::string m =
        testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/tasks/logs-files.yaml");
    ReplaceAll(m, "interval: 10s", "interval: 1s");
    ReplaceAll(m, "<your travik token>", kToken);
    ReplaceAll(m, "host: syslog.travik.example", "host: 127.0.0.1");
    ReplaceAll(m, "port: 6514", fmt::format("port: {}", rsyslog_->tls_port));
    ReplaceAll(m, "# ca_certificate_path: /etc/ssl/certs/travik-ca.pem",
               "ca_certificate_path: " + certs_->ca.cert);
    ReplaceAll(m, "# new_file_check_interval: 30000000000", "new_file_check_interval: 1000000000");
    ReplaceAll(m, "- Path: /var/log/syslog\n            - Path: /var/log/messages\n",
               "- Path: " + log + "\n");
    ReplaceAll(m, "# exclude_lines_patterns:\n          #   - .*self-skip-logs-collector.*",
               "exclude_lines_patterns:\n            - .*self-skip-logs-collector.*");
    ReplaceAll(m, "/var/log/Quorvel/Zelk/logs-counters.json", out);
    return m;
  }

  static std::string Create(const std::string& name, const std::string& manifest) {
    const std::string file = dir_->Write(name, manifest);
    auto created =
        d_->Client(ZELK_TOLZELK_PATH, {"--timeout", "60s", "task", "create", "-t", file});
    EXPECT_TRUE(created) << created.error().Text();
    if (!created) return "";
    EXPECT_EQ(created->status, 0) << created->out << d_->Log();
    EXPECT_NE(created->out.find("Task created"), std::string::npos) << created->out;
    return created->out;
  }

  static TempDir* dir_;
  static testing::certs::Certs* certs_;
  static Rsyslog* rsyslog_;
  static daemon::Daemon* d_;
};

TempDir* LogsForwarderE2E::dir_ = nullptr;
testing::certs::Certs* LogsForwarderE2E::certs_ = nullptr;
Rsyslog* LogsForwarderE2E::rsyslog_ = nullptr;
daemon::Daemon* LogsForwarderE2E::d_ = nullptr;

TEST_F(LogsForwarderE2E, TheExampleTaskForwardsLinesAndReportsTheTenCounters) {
  ASSERT_TRUE(d_->LoadPlugins(ZELK_TOLZELK_PATH, {ZELK_FORWARDER_PATH}));

  const std::string log = dir_->File("app.log");
  const std::string travik_out = dir_->File("travik.json");
  const std::string kandrel_out = dir_->File("kandrel.json");
  const std::string v1_out = dir_->File("v1.json");
  const std::string travik = Travik(log, travik_out);
  std::string kandrel = Travik(log, kandrel_out);
  ReplaceAll(kandrel, "        travik:\n", "        kandrel:\n");
  ReplaceAll(kandrel, fmt::format("port: {}", rsyslog_->tls_port),
             fmt::format("port: {}", rsyslog_->tcp_port));
  ReplaceAll(kandrel, "protocol: tls", "protocol: tcp");
  // A legacy task without its legacy table runs nothing and reports nothing.
  std::string v1 = Travik(log, v1_out);
  ReplaceAll(v1, "binary_name: zelk-plugin-collector-logs\n    config:\n",
             "binary_name: zelk-plugin-collector-logs\n    config:\n      use_v1_config: true\n");
  Create("v1.yaml", v1);
  Create("travik.yaml", travik);
  Create("kandrel.yaml", kandrel);

  // The file shows up after both tasks' first pass: both read it from its first line.
  ASSERT_TRUE(Eventually([&] { return LastBatch(kandrel_out).size() == 10; }, 60s)) << d_->Log();
  ASSERT_TRUE(Eventually([&] { return LastBatch(travik_out).size() == 10; }, 60s)) << d_->Log();
  { std::ofstream(log) << "first line\nsecond line\nmy own self-skip-logs-collector= entry\n"; }
  ASSERT_TRUE(Eventually([&] { return rsyslog_->RawLines().size() >= 4; }, 60s))
      << rsyslog_->Output() << d_->Log();

  // Both tasks count in the process's one set: equal values, each under its own destination.
  std::map<std::string, nlohmann::json> t, k;
  ASSERT_TRUE(Eventually(
      [&] {
        t = LastBatch(travik_out);
        k = LastBatch(kandrel_out);
        return Value(t, "lines_succeeded") == 4 && Value(k, "lines_succeeded") == 4;
      },
      60s))
      << d_->Log();
  ASSERT_TRUE(Eventually([&] {
    t = LastBatch(travik_out);
    k = LastBatch(kandrel_out);
    for (const std::string& c : kCounters) {
      if (Value(t, c) != Value(k, c)) return false;
    }
    return true;
  }));
  for (const std::string& c : kCounters) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(t.contains(c));
    EXPECT_EQ(t[c]["tags"]["destination"], "travik");
    EXPECT_EQ(k[c]["tags"]["destination"], "kandrel");
    EXPECT_EQ(t[c]["unit"], c.starts_with("bytes_") ? "B" : "");
  }
  EXPECT_EQ(Value(t, "lines_total"), 6);
  EXPECT_EQ(Value(t, "lines_skipped"), 2);
  EXPECT_EQ(Value(t, "lines_total"), Value(t, "lines_forwarded") + Value(t, "lines_skipped"));
  EXPECT_EQ(Value(t, "lines_failed"), 0);
  EXPECT_EQ(Value(t, "attempts_total"), 4);
  // What rsyslogd received, and a line feed each on TCP and TLS.
  int64_t bytes = 0;
  const auto raw = rsyslog_->RawLines();
  for (const std::string& l : raw) bytes += static_cast<int64_t>(l.size()) + 1;
  EXPECT_EQ(raw.size(), 4u);
  EXPECT_EQ(Value(t, "bytes_succeeded"), bytes);
  EXPECT_EQ(Value(t, "bytes_forwarded"), bytes);

  std::ifstream v1_file(v1_out);
  std::string v1_text((std::istreambuf_iterator<char>(v1_file)), {});
  EXPECT_EQ(v1_text.find("/logs/"), std::string::npos) << v1_text;
}

}  // namespace
}  // namespace zelk
