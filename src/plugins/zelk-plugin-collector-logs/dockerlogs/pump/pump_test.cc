// The container logs source with a real forwarder into a real rsyslogd, against the test
// program's own dockerd (testing/docker) and its busybox image: which containers are read, under
// which tag, and what a rename, a stop and an Engine restart do.
#include "plugins/zelk-plugin-collector-logs/dockerlogs/pump/pump.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-logs/dockerlogs/config/config.h"
#include "plugins/zelk-plugin-collector-logs/syslog/logger.h"
#include "testing/docker/engine.h"
#include "testing/rsyslog/rsyslog.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::collectorlogs::dockerlogs::pump {
namespace {

using namespace std::chrono_literals;
using ::zelk::testing::docker::Engine;
using ::zelk::testing::rsyslog::Rsyslog;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;

// A shell loop that writes "<word> 1", "<word> 2", ... ten times a second.
std::vector<std::string> Loop(const std::string& word) {
  return {"sh", "-c", "i=0; while true; do i=$((i+1)); echo " + word + " $i; sleep 0.1; done"};
}

class ContainerSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Engine::Shared();  // started from the main thread
    dir_ = new TempDir();
    auto rs = Rsyslog::Start(dir_->path());
    ASSERT_TRUE(rs) << rs.error().Text();
    rsyslog_ = rs->release();
  }
  static void TearDownTestSuite() {
    delete rsyslog_;
    delete dir_;
  }

  void SetUp() override {
    if (!Engine::Shared()->usable()) GTEST_SKIP() << Engine::Shared()->why();
    sink_ = pkg::log::CaptureForTest();
    auto lg = syslog::Logger::NewLogger("web01", syslog::APIServiceType::kKandrel, "127.0.0.1",
                                        rsyslog_->tcp_port, "tcp", "", std::nullopt, 5s, 5s, false,
                                        pkg::log::Entry());
    ASSERT_TRUE(lg) << lg.error().Text();
    logger_ = *lg;
    logger_->Start();
  }

  void TearDown() override {
    if (source_) {
      source_->Stop();
      (void)logger_->Close();
      source_->Wait();
    }
    for (const auto& id : containers_) (void)Engine::Shared()->Remove(id);
  }

  void StartSource(const std::string& docker_json, std::chrono::nanoseconds retry = 10s) {
    auto cfg = config::ParseConfiguration(docker_json);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto dl = NewDockerLogs("unix://" + Engine::Shared()->socket(), cfg->Timeout.chrono(), retry,
                            cfg->Logs, logger_);
    ASSERT_TRUE(dl) << dl.error().Text();
    source_ = std::move(*dl);
    source_->run();
    ASSERT_TRUE(sink_->WaitForMessage("Starting main pump", 30s));
  }

  std::string Run(const std::string& name, const Engine::RunOptions& o,
                  const std::vector<std::string>& cmd) {
    auto id = Engine::Shared()->RunWith(name, o, cmd);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return "";
    containers_.push_back(*id);
    return *id;
  }

  // Whether rsyslogd got a line tagged `tag` whose message begins with `word`.
  static bool Got(const std::string& tag, const std::string& word) {
    for (const std::string& l : rsyslog_->PartsLines()) {
      if (l.starts_with(tag + "|") && l.find("|" + word) != std::string::npos) return true;
    }
    return false;
  }
  static bool WaitGot(const std::string& tag, const std::string& word) {
    return Eventually([&] { return Got(tag, word); }, 60s);
  }

  // Whether `message` was logged for the container `id`.
  bool Logged(const std::string& message, const std::string& id) {
    return sink_->WaitFor(
        [&](const std::vector<pkg::log::Record>& recs) {
          for (const auto& r : recs) {
            auto it = r.fields.find("container_id");
            if (r.message == message && it != r.fields.end() &&
                it->second.AsString() == id.substr(0, 12)) {
              return true;
            }
          }
          return false;
        },
        60s);
  }

  static TempDir* dir_;
  static Rsyslog* rsyslog_;
  std::shared_ptr<pkg::log::MemorySink> sink_;
  std::shared_ptr<syslog::Logger> logger_;
  std::unique_ptr<DockerLogs> source_;
  std::vector<std::string> containers_;
};

TempDir* ContainerSourceTest::dir_ = nullptr;
Rsyslog* ContainerSourceTest::rsyslog_ = nullptr;

// A running container is read from the start, one started later as it starts, each tagged with
// its name without the Engine's "/"; a terminal is read only where its entry allows it; LOGS=IGNORE
// and a log driver that keeps nothing are skipped; a rename goes on under the new name; a stop
// closes the pump.
TEST_F(ContainerSourceTest, WhichContainersUnderWhichTag) {
  const std::string web = Run("fwd-web-1", {}, Loop("web"));
  StartSource(R"({"logs": [{"filters": {"name": ["^/fwd-tty-ok$"]}, "allow_tty": true},
                           {"filters": {"name": ["fwd-"]}}]})");
  ASSERT_TRUE(WaitGot("fwd-web-1", "web "));

  const std::string tty_ok = Run("fwd-tty-ok", {.tty = true}, Loop("tty-ok"));
  const std::string tty_no = Run("fwd-tty-no", {.tty = true}, Loop("tty-no"));
  const std::string ignored = Run("fwd-ignored", {.env = {"LOGS=IGNORE"}}, Loop("ignored"));
  const std::string none = Run("fwd-none", {.log_driver = "none"}, Loop("none"));
  ASSERT_TRUE(WaitGot("fwd-tty-ok", "tty-ok "));
  EXPECT_TRUE(Logged("Ignored: tty enabled", tty_no));
  EXPECT_TRUE(Logged("Ignored: environ ignore", ignored));
  EXPECT_TRUE(Logged("Ignored: log driver not supported", none));

  auto renamed = Engine::Shared()->Docker({"rename", "fwd-web-1", "fwd-web-2"});
  ASSERT_TRUE(renamed) << renamed.error().Text();
  ASSERT_TRUE(WaitGot("fwd-web-2", "web "));

  auto stopped = Engine::Shared()->Docker({"stop", "-t", "1", "fwd-web-2"});
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_TRUE(Logged("Closing container pump", web));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& id : source_->logsPump().Pumps()) {
      if (id == web.substr(0, 12)) return false;
    }
    return true;
  }));
  for (const char* word : {"tty-no ", "ignored ", "none "}) {
    for (const std::string& l : rsyslog_->PartsLines()) {
      EXPECT_EQ(l.find("|" + std::string(word)), std::string::npos) << l;
    }
  }
  const auto& st = *logger_->LoggerStats();
  EXPECT_GT(st.LinesTotal.load(), 0);
  EXPECT_EQ(st.LinesTotal.load(), st.LinesForwarded.load());
}

// The Engine going away ends the main pump, which runs again once it is back.
TEST_F(ContainerSourceTest, AnEngineRestartedIsReadAgain) {
  auto* engine = Engine::Shared();
  Run("fwd-before", {}, Loop("before"));
  StartSource("{}", 300ms);
  ASSERT_TRUE(WaitGot("fwd-before", "before "));
  ASSERT_TRUE(engine->StopDaemon());
  const bool ended = sink_->WaitForMessage("Main pump has been ended", 60s);
  auto restarted = engine->StartDaemon();
  ASSERT_TRUE(restarted) << restarted.error().Text();
  ASSERT_TRUE(ended);
  Run("fwd-back", {}, Loop("back"));
  ASSERT_TRUE(WaitGot("fwd-back", "back "));
}

}  // namespace
}  // namespace zelk::plugins::collectorlogs::dockerlogs::pump
