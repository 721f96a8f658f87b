// holtc through the built daemon: the certificate record on standard input, testing/holt's fake
// service on loopback, configuration records turned into running tasks, failures reported back as
// jex messages, the message stream, and the daemon's stop, restart and faults.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/paths/paths.h"
#include "pkg/yaml/yaml.h"
#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/holt/fake_holt.h"
#include "testing/plugins/v2/paths.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::holtc {
namespace {

using namespace std::chrono_literals;
namespace fake = ::zelk::testing::holt;
namespace certs = ::zelk::testing::certs;
namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;

constexpr auto kDeadline = daemon::kDeadline;
constexpr char kTypeHeader[] = "qv-vornclient-plugin-configuration-type";
constexpr char kRecordHeader[] = "qv-vornclient-plugin-configuration-record-id";
constexpr char kToken[] = "ket-token-5f1c9a";

std::string Header(const fake::plugins::Message& m, const char* name) {
  auto it = m.headers().find(name);
  if (it == m.headers().end()) return "<absent>";
  return it->second.values_size() == 1 ? it->second.values(0) : "<values>";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard Base64 with "=" fill, as holtc hands the certificates to templates.
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The lines of a log that hold every one of `needles`.
size_t CountLines(const std::vector<std::string>& lines, std::vector<std::string> needles) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return std::all_of(needles.begin(), needles.end(),
                       [&](const std::string& n) { return l.find(n) != std::string::npos; });
  });
}

// The threads of a process (the "Threads:" line of /proc/<pid>/status); -1 when unreadable.
int ThreadCount(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The names of a process's threads with how many have each: "grpc_global_tim×1 holtc main×1".
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names)
    out += fmt::format("{}{}×{}", out.empty() ? "" : " ", name, n);
  return out;
}

// The most threads a process had while the watch ran, sampled every few milliseconds.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid)
      : sampler_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const int n = ThreadCount(pid);
            int seen = most_.load();
            while (n > seen && !most_.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  int most() const { return most_.load(); }

 private:
  std::atomic<int> most_{-1};
  std::jthread sampler_;
};

// The fake service with certificates made for this program, and the daemon's configuration.
class Service {
 public:
  Service() {
    auto c = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    EXPECT_TRUE(c) << c.error().Text();
    certs_ = std::make_unique<certs::Certs>(std::move(*c));
    auto f = fake::FakeHolt::Start(*certs_);
    EXPECT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    fake::plugins::GetKetParamsResponse params;
    params.set_access_token(kToken);
    params.set_id_token("jwt-token");
    fake_->SetKetParams(params);
    fake_->SetSync(fake::SyncScript::Partial(0, "", {}));
  }

  fake::FakeHolt& fake() { return *fake_; }
  const certs::Certs& certs() const { return *certs_; }

  // The daemon on `dir` with holtc's section pointing at the fake.
  std::vector<std::string> Args(const TempDir& dir, const std::string& holtc_settings) const {
    const std::string config =
        dir.Write("config.yaml",
                  fmt::format("control:\n  plugin_path: {}\n"
                              "  plugins_healthcheck_frequency: 1s\n"
                              "holtc:\n  port: {}\n{}",
                              pkg::paths::Dir(::zelk::testing::plugins::v2::MockCollectorPath()),
                              fake_->port(), holtc_settings));
    return daemon::Args(ZELK_TOLZELKD_PATH, dir.path(), {"--config", config});
  }
  // The certificate record on the daemon's standard input.
  ::zelk::testing::process::Options WithCerts() const {
    auto o = daemon::Env();
    o.stdin_mode = ::zelk::testing::process::StdinMode::kData;
    o.stdin_data = fake::CertificateDataJSON(*certs_, certs_->client);
    return o;
  }

  // What the daemon reported, as "<type>|<record>|<payload>".
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    for (const auto& m : fake_->Sent()) {
      out.push_back(Header(m.message, kTypeHeader) + "|" + Header(m.message, kRecordHeader) + "|" +
                    m.message.payload());
    }
    return out;
  }
  bool WaitForReport(const std::function<bool(const std::string&)>& pred, size_t times = 1) {
    return fake_->WaitFor(
        [&] {
          auto r = Reports();
          return static_cast<size_t>(std::count_if(r.begin(), r.end(), pred)) >= times;
        },
        kDeadline);
  }
  void SyncNow() {
    fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"sync-configuration"}}}));
  }
  size_t GetMessagesCalls() const {
    auto calls = fake_->Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const fake::Call& c) { return c.method == "GetMessages"; });
  }

 private:
  std::unique_ptr<certs::Certs> certs_;
  std::unique_ptr<fake::FakeHolt> fake_;
};

TEST(HoltcStartTest, WithoutAPortThereIsNoModuleAndStandardInputIsNotRead) {
  TempDir dir;
  auto o = daemon::Env();
  o.stdin_mode = ::zelk::testing::process::StdinMode::kOpen;  // never written, never closed
  daemon::Daemon d(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), dir.File("z.sock"), o);
  ASSERT_TRUE(d.Started()) << d.Log();
  EXPECT_EQ(d.Log().find("holtc-client"), std::string::npos) << d.Log();
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
}

TEST(HoltcStartTest, AnOpenSilentStandardInputEndsTheDaemonAfterFifteenSeconds) {
  Service s;
  TempDir dir;
  auto o = daemon::Env();
  o.stdin_mode = ::zelk::testing::process::StdinMode::kOpen;
  const auto began = std::chrono::steady_clock::now();
  auto r = ::zelk::testing::process::Run(s.Args(dir, ""), o, kDeadline);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 1) << r->out;
  EXPECT_GE(std::chrono::steady_clock::now() - began, 15s);
  // The log's redaction takes the word after "credentials:" for a secret.
  EXPECT_NE(r->out.find("can't connect to HOLTC client: failed to read cert credentials: "),
            std::string::npos)
      << r->out;
  EXPECT_NE(r->out.find("out waiting for certificates"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("service started"), std::string::npos) << r->out;
}

TEST(HoltcStartTest, ConnectsLastSyncsFromZeroThenEachIntervalAndStopsFirst) {
  Service s;
  TempDir dir;
  daemon::Daemon d(s.Args(dir, "  max_sync_interval: 1s\n"), dir.File("z.sock"), s.WithCerts());
  ASSERT_TRUE(d.Started()) << d.Log();
  EXPECT_NE(d.Log().find("Connected to HOLTC"), std::string::npos);
  ASSERT_TRUE(s.fake().WaitFor([&] { return s.fake().SyncRevisions().size() >= 3; }, kDeadline));
  EXPECT_EQ(s.fake().SyncRevisions()[0], 0);

  EXPECT_EQ(d.Stop(), std::optional<int>(0));
  const auto lines = d.Lines();
  std::vector<std::string> started, stopping;
  for (const std::string& l : lines) {
    const auto at = l.find("zelk-module=");
    if (at == std::string::npos) continue;
    const std::string module = l.substr(at, l.find(' ', at) - at);
    if (l.find("module started") != std::string::npos) started.push_back(module);
    if (l.find("stopping module") != std::string::npos) stopping.push_back(module);
  }
  ASSERT_FALSE(started.empty()) << d.Log();
  ASSERT_FALSE(stopping.empty()) << d.Log();
  EXPECT_EQ(started.back(), "zelk-module=holtc-client") << d.Log();
  EXPECT_EQ(stopping.front(), "zelk-module=holtc-client") << d.Log();
}

// One daemon for the records, reports and messages: syncs only when asked, quick retries.
class HoltcDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service();
    dir_ = new TempDir();
    daemon_ = new daemon::Daemon(service_->Args(*dir_,
                                                "  max_sync_interval: 1h\n"
                                                "  apply_record_retry_interval: 1s\n"
                                                "  get_messages_retry_interval: 1s\n"),
                                 dir_->File("z.sock"), service_->WithCerts());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
    delete service_;
  }
  void SetUp() override {
    ASSERT_TRUE(daemon_->Started()) << daemon_->Log();
    ASSERT_TRUE(service_->fake().WaitFor([] { return service_->fake().OpenStreams().size() == 1; },
                                         kDeadline));
  }

  // The example record: the v2 test collector into the holt publisher, back to the service.
  static std::string Example() {
    return ReadAll(std::string(ZELK_SOURCE_DIR) + "/examples/holtc/task-record.yaml");
  }
  // A manifest of the v2 test collector publishing into the file `out` (which may hold template
  // actions), with more lines of the collector's configuration.
  static std::string Payload(const std::string& out, const std::string& collector_config = "") {
    return "version: 2\n"
           "schedule: {type: simple, interval: 1s}\n"
           "plugins:\n"
           "  - plugin_name: mock-v2\n"
           "    binary_name: zelk-test-v2-collector-mock\n"
           "    config:\n"
           "      count: 2\n" +
           collector_config +
           "    publish:\n"
           "      - plugin_name: file\n"
           "        config: {file: \"" +
           out + "\"}\n";
  }
  // The batches the holt publisher sent for the api-poller.
  static size_t Batches() {
    size_t n = 0;
    for (const auto& m : service_->fake().Sent()) {
      n += Header(m.message, "qv-jex-message-destination") == "api-poller";
    }
    return n;
  }
  // Pushes `records` with the next sync and asks for it.
  static void Push(std::vector<fake::Record> records) {
    const int64_t revision = records.empty() ? 0 : records.back().revision;
    service_->fake().SetSync(fake::SyncScript::Partial(revision, "h", std::move(records)));
    service_->SyncNow();
  }
  static nlohmann::json Tasks() {
    auto j = nlohmann::json::parse(daemon_->Do("GET", "/v3/tasks").body, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
  }
  // The listed tasks whose name starts with "HOLTC-".
  static std::vector<nlohmann::json> HoltcTasks() {
    std::vector<nlohmann::json> out;
    for (const auto& t : Tasks()) {
      if (t.value("name", "").starts_with("HOLTC-")) out.push_back(t);
    }
    return out;
  }
  static size_t Lines(const std::string& file) {
    std::ifstream in(file);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  static Service* service_;
  static TempDir* dir_;
  static daemon::Daemon* daemon_;
};
Service* HoltcDaemonTest::service_ = nullptr;
TempDir* HoltcDaemonTest::dir_ = nullptr;
daemon::Daemon* HoltcDaemonTest::daemon_ = nullptr;

TEST_F(HoltcDaemonTest, ATaskRecordRunsAsAHoltcTaskIsReplacedAndRemoved) {
  const std::string key = "5b7e2a10-4c3d-4e8f-9a01-23456789abcd";
  // The example: its batches reach the service through the holt publisher, which the template
  // gave holtc's endpoint and certificates.
  const size_t batches = Batches();
  Push({{key, "task", Example(), 3}});
  ASSERT_TRUE(Eventually([&] { return HoltcTasks().size() == 1; }, kDeadline)) << Tasks().dump();
  const auto task = HoltcTasks()[0];
  const std::string id = task.value("id", "");
  EXPECT_EQ(task.value("name", ""), "HOLTC-" + id.substr(0, id.find('-')) + "-00");
  ASSERT_TRUE(service_->fake().WaitFor([&] { return Batches() >= batches + 2; }, kDeadline))
      << daemon_->Log();

  // A newer record replaces the task; the template fills in the file's name.
  const std::string second = dir_->File("second-{{.HOLTClient.Endpoint}}.json");
  const std::string second_file =
      dir_->File(fmt::format("second-127.0.0.1:{}.json", service_->fake().port()));
  Push({{key, "task", Payload(second), 4}});
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = HoltcTasks();
        return t.size() == 1 && t[0].value("id", "") != id;
      },
      kDeadline))
      << Tasks().dump();
  ASSERT_TRUE(Eventually([&] { return Lines(second_file) >= 1; }, kDeadline)) << daemon_->Log();

  // An empty payload removes it; again, every attempt is reported.
  Push({{key, "task", "", 5}});
  ASSERT_TRUE(Eventually([&] { return HoltcTasks().empty(); }, kDeadline)) << Tasks().dump();
  Push({{key, "task", "", 6}});
  const std::string again = "task|" + key + R"(|{"message":"cannot remove, task does not exist"})";
  ASSERT_TRUE(service_->WaitForReport([&](const std::string& r) { return r == again; }, 2));
  // Replaced by a record of another kind for the same key: the removal's worker goes on until
  // then, the new one fails with its type.
  Push({{key, "bogus", "x", 7}});
  ASSERT_TRUE(service_->WaitForReport([&](const std::string& r) {
    return r == "bogus|" + key + R"(|{"message":"unknown record type: bogus"})";
  }));
  // The task worker's removal succeeds once there is a task again.
  Push({{key, "task", Payload(dir_->File("third.json")), 8}});
  ASSERT_TRUE(Eventually([&] { return HoltcTasks().size() == 1; }, kDeadline)) << Tasks().dump();
  Push({{key, "task", "", 9}});
  ASSERT_TRUE(Eventually([&] { return HoltcTasks().empty(); }, kDeadline)) << Tasks().dump();
}

TEST_F(HoltcDaemonTest, TheNextSyncStartsAtTheLastRecordsRevision) {
  Push({{"r5", "main", "", 5}, {"r9", "main", "", 9}, {"r7", "main", "", 7}});
  // Every later sync asks from 7, the last record's revision.
  ASSERT_TRUE(service_->fake().WaitFor(
      [] {
        auto r = service_->fake().SyncRevisions();
        if (!r.empty() && r.back() == 7) return true;
        service_->SyncNow();
        return false;
      },
      kDeadline));
  service_->fake().SetSync(fake::SyncScript::Partial(7, "h", {}));
}

TEST_F(HoltcDaemonTest, AFailedRenderMakesNoTaskAndIsReported) {
  const size_t before = Tasks().size();
  Push({{"tpl", "task", "version: 2\nname: {{.Token.X}}\n", 20}});
  ASSERT_TRUE(service_->WaitForReport([](const std::string& r) {
    return r.starts_with("task|tpl|") && r.find("holtc-inject") != std::string::npos;
  }));
  EXPECT_EQ(Tasks().size(), before);
  // Replaced by a removal that finds nothing, so the worker stops rendering.
  Push({{"tpl", "task", "", 21}});
}

TEST_F(HoltcDaemonTest, ATaskErrorIsReportedUnderItsRecordARestTasksWithEmptyHeaders) {
  Push(
      {{"failing", "task", Payload(dir_->File("failing.json"), "      fail_collect: boom\n"), 30}});
  ASSERT_TRUE(service_->WaitForReport([](const std::string& r) {
    return r.starts_with("task|failing|{\"message\":") && r.find("boom") != std::string::npos;
  })) << daemon_->Log();

  // The same collector in a task made over REST: its errors name no record.
  auto manifest =
      pkg::yaml::ToJSONText(Payload(dir_->File("rest.json"), "      fail_collect: rest-boom\n"));
  ASSERT_TRUE(manifest) << manifest.error().Text();
  auto created = daemon_->Do("POST", "/v3/tasks", *manifest);
  ASSERT_EQ(created.status, 201) << created.body;
  ASSERT_TRUE(service_->WaitForReport([](const std::string& r) {
    return r.starts_with("||{\"message\":") && r.find("rest-boom") != std::string::npos;
  })) << daemon_->Log();
  const auto made = nlohmann::json::parse(created.body, nullptr, false);
  ASSERT_TRUE(made.is_array() && !made.empty()) << created.body;
  const std::string rest_id = made[0].value("id", "");
  EXPECT_EQ(daemon_->Do("DELETE", "/v3/tasks/" + rest_id).status, 200) << created.body;
  Push({{"failing", "task", "", 31}});
  ASSERT_TRUE(Eventually([&] { return HoltcTasks().empty(); }, kDeadline));
}

TEST_F(HoltcDaemonTest, OnlyASingleSyncConfigurationValueAsksForASync) {
  const size_t syncs = service_->fake().SyncRevisions().size();
  service_->fake().Deliver(
      fake::MakeMessage({{"qv-jex-content-type", {"sync-configuration", "sync-configuration"}}}));
  service_->fake().Deliver(fake::MakeMessage({{"qv-jex-content-type", {"health"}}}));
  service_->SyncNow();
  ASSERT_TRUE(service_->fake().WaitFor(
      [&] { return service_->fake().SyncRevisions().size() > syncs; }, kDeadline));
  // The stream hands messages on in order: the two before the last asked for nothing.
  EXPECT_EQ(service_->fake().SyncRevisions().size(), syncs + 1);
}

TEST_F(HoltcDaemonTest, AnEndedStreamIsReportedAndReopened) {
  const size_t calls = service_->GetMessagesCalls();
  service_->fake().EndMessageStreams();
  ASSERT_TRUE(service_->WaitForReport(
      [](const std::string& r) { return r == R"(||{"message":"channel closed"})"; }));
  ASSERT_TRUE(
      service_->fake().WaitFor([&] { return service_->GetMessagesCalls() > calls; }, kDeadline));
  // The reopened stream carries the next sync request.
  const size_t syncs = service_->fake().SyncRevisions().size();
  ASSERT_TRUE(service_->fake().WaitFor(
      [&] {
        if (service_->fake().OpenStreams().size() == 1) service_->SyncNow();
        return service_->fake().SyncRevisions().size() > syncs;
      },
      kDeadline));
}

TEST_F(HoltcDaemonTest, TheFakeRestartedStreamAndSyncsResume) {
  service_->fake().Stop();
  ASSERT_TRUE(daemon_->WaitForLog("GetMessages stream ended")) << daemon_->Log();
  ASSERT_TRUE(service_->fake().Restart());
  ASSERT_TRUE(service_->fake().WaitFor([] { return service_->fake().OpenStreams().size() == 1; },
                                       kDeadline));
  const size_t syncs = service_->fake().SyncRevisions().size();
  service_->SyncNow();
  ASSERT_TRUE(service_->fake().WaitFor(
      [&] { return service_->fake().SyncRevisions().size() > syncs; }, kDeadline));
}

TEST_F(HoltcDaemonTest, AfterSighupTheTasksReturnAtTheNextSyncAndNoSecretIsShown) {
  const std::string key = "aa11bb22-0000-4000-8000-000000000042";
  // The example's rendered manifest holds the token and the client key; neither shows.
  Push({{key, "task", Example(), 40}});
  ASSERT_TRUE(Eventually([&] { return HoltcTasks().size() == 1; }, kDeadline)) << Tasks().dump();
  const std::string before = HoltcTasks()[0].value("id", "");
  // The rerun starts from revision 0 and gets the record again.
  service_->fake().SetSync(fake::SyncScript::Full(40, "h", {{key, "task", Example(), 40}}));
  const size_t connected = CountLines(daemon_->Lines(), {"Connected to HOLTC"});
  const size_t syncs = service_->fake().SyncRevisions().size();
  ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon_->WaitFor([&](const std::vector<std::string>& lines) {
    return CountLines(lines, {"Connected to HOLTC"}) > connected;
  })) << daemon_->Log();
  ASSERT_TRUE(service_->fake().WaitFor(
      [&] { return service_->fake().SyncRevisions().size() > syncs; }, kDeadline));
  EXPECT_EQ(service_->fake().SyncRevisions().back(), 0);
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = HoltcTasks();
        return t.size() == 1 && t[0].value("id", "") != before;
      },
      kDeadline))
      << Tasks().dump();

  const std::string key_pem = ReadAll(service_->certs().client.key);
  ASSERT_FALSE(key_pem.empty());
  const std::string key_body = key_pem.substr(key_pem.find('\n') + 1, 64);
  const std::string key_base64 = Base64(key_pem).substr(20, 64);
  const std::string id = HoltcTasks()[0].value("id", "");
  for (const std::string& answer : {daemon_->Log(), daemon_->Do("GET", "/v3/tasks").body,
                                    daemon_->Do("GET", "/v3/tasks/" + id).body}) {
    EXPECT_EQ(answer.find(kToken), std::string::npos);
    EXPECT_EQ(answer.find(key_body), std::string::npos);
    EXPECT_EQ(answer.find(key_base64), std::string::npos);
  }
  EXPECT_EQ(daemon_->Stop(), std::optional<int>(0));
}

// A daemon of its own per case: a flood of records it keeps retrying must not reach other cases.
class HoltcFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<daemon::Daemon>(service_.Args(dir_,
                                                             "  max_sync_interval: 1h\n"
                                                             "  apply_record_retry_interval: 2s\n"),
                                               dir_.File("z.sock"), service_.WithCerts());
    ASSERT_TRUE(daemon_->Started()) << daemon_->Log();
    ASSERT_TRUE(service_.fake().WaitFor(
        [&] {
          return service_.fake().OpenStreams().size() == 1 &&
                 !service_.fake().SyncRevisions().empty();
        },
        kDeadline));
  }
  // One sync of `n` records "<prefix>-<i>" of `type`, revisions 1 to n.
  void PushMany(const std::string& prefix, const std::string& type, const std::string& payload,
                int n) {
    std::vector<fake::Record> records;
    for (int i = 1; i <= n; ++i)
      records.push_back({fmt::format("{}-{}", prefix, i), type, payload, i});
    service_.fake().SetSync(fake::SyncScript::Partial(n, "h", std::move(records)));
    service_.SyncNow();
  }
  // The reports the service got for each record key.
  std::map<std::string, int> ReportsByRecord() {
    std::map<std::string, int> out;
    for (const auto& m : service_.fake().Sent()) ++out[Header(m.message, kRecordHeader)];
    return out;
  }

  Service service_;
  TempDir dir_;
  std::unique_ptr<daemon::Daemon> daemon_;
};

TEST_F(HoltcFloodTest, AThousandFailingRecordsAreEachReportedAndRetriedFromAFewThreads) {
  const int idle = ThreadCount(daemon_->pid());
  ASSERT_GT(idle, 0);
  ThreadWatch watch(daemon_->pid());
  PushMany("flood", "bogus", "x", 1000);
  // Each record fails, is reported, and is tried and reported again after its retry, while the
  // daemon keeps about the threads it had: a record waiting for its retry holds none.
  ASSERT_TRUE(
      service_.fake().WaitFor([&] { return service_.fake().SentCount() >= 2000; }, kDeadline));
  ASSERT_TRUE(Eventually(
      [&] {
        const auto reports = ReportsByRecord();
        for (int i = 1; i <= 1000; ++i) {
          auto it = reports.find(fmt::format("flood-{}", i));
          if (it == reports.end() || it->second < 2) return false;
        }
        return true;
      },
      kDeadline));
  const auto sent = service_.fake().Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().message.payload(), R"({"message":"unknown record type: bogus"})");
  EXPECT_EQ(Header(sent.back().message, kTypeHeader), "bogus");
  // The RPC library's own pools grow with the calls (up to a few per core); one thread per
  // record would be a thousand.
  EXPECT_LE(watch.most(), idle + 64)
      << "threads before the records: " << idle << "; now " << ThreadNames(daemon_->pid());
  EXPECT_EQ(daemon_->Stop(), std::optional<int>(0));
}

TEST_F(HoltcFloodTest, AThousandValidRecordsAllBecomeTasks) {
  // Compiled-in plugins: no program file to check at each of the thousand creations.
  const std::string manifest =
      "version: 2\n"
      "schedule: {type: simple, interval: 1h}\n"
      "plugins:\n"
      "  - plugin_name: nvsystem\n"
      "    binary_name: zelk-plugin-collector-nvsystem\n"
      "    metrics: [/system/load/1]\n"
      "    publish:\n"
      "      - plugin_name: file\n"
      "        config: {file: /dev/null}\n";
  PushMany("valid", "task", manifest, 1000);
  // Listing a thousand tasks is itself work for the daemon: asked every half second.
  size_t listed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5 * kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto tasks = nlohmann::json::parse(daemon_->Do("GET", "/v3/tasks").body, nullptr, false);
    listed = 0;
    if (tasks.is_array()) {
      for (const auto& t : tasks) listed += t.value("name", "").starts_with("HOLTC-");
    }
    if (listed == 1000) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(listed, 1000u);
  // None failed on the way.
  EXPECT_EQ(service_.fake().SentCount(), 0) << daemon_->Log().substr(0, 4000);
  EXPECT_EQ(daemon_->Stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace zelk::tests::holtc
