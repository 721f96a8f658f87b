#include "zelkctld/config.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ctypes/ctypes.h"
#include "pkg/log/log.h"
#include "testing/support/temp_dir.h"

namespace zelk::zelkctld {
namespace {

using pkg::log::Level;

std::string StrItem(const std::shared_ptr<core::cdata::ConfigDataNode>& node,
                    const std::string& key) {
  auto table = node->TableCopy();
  auto it = table.find(key);
  if (it == table.end()) return "<absent>";
  const auto* s = it->second.Get<core::ctypes::ConfigValueStr>();
  return s == nullptr ? "<not text>" : s->Value;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(ConfigTest, DefaultsFillTheSectionsTheDaemonOwns) {
  Config c = getDefaultConfig();
  EXPECT_EQ(c.LogLevel, Level::kWarning);
  EXPECT_EQ(c.LogPath, std::optional<std::string>("/var/log/Quorvel/Zelk"));
  EXPECT_TRUE(c.LogColors);
  EXPECT_EQ(c.LogFormat, "text");
  EXPECT_EQ(c.Control->PluginUploadPath, "/opt/Quorvel/Zelk/bin/uploaded");
  EXPECT_EQ(c.Control->PluginTrust, 1);
  EXPECT_EQ(c.Scheduler.WorkManagerQueueSize, 25u);
  EXPECT_EQ(c.Scheduler.WorkManagerPoolSize, 4u);
  EXPECT_EQ(c.Scheduler.TaskAutostartAttemptsLimit, -1);
  EXPECT_EQ(c.RestAPI.Addr, "unix:///opt/Quorvel/Zelk/run/tolzelkd.sock");
  EXPECT_EQ(c.RestAPI.PluginLoadLocalWhitelist, std::vector<std::string>{"/opt/Quorvel/Zelk/bin"});
  EXPECT_EQ(c.HOLTC.PluginID, "tolzelk");
  EXPECT_EQ(c.HOLTC.Port, 0);
  EXPECT_FALSE(c.HOLTC.Enable);
  EXPECT_EQ(c.HOLTC.MaxSyncInterval, std::chrono::seconds(60));
  EXPECT_EQ(getDefaultConfig("").LogPath, std::optional<std::string>(""));
  // The merged record of defaults alone passes the schema it is checked against at start.
  auto errs = ValidateConfig(c);
  for (const auto& e : errs) ADD_FAILURE() << e->Error();
}

TEST(ConfigTest, DecodesEachTopLevelKey) {
  struct Case {
    std::string label;
    std::string json;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"level number counts down from trace", R"({"log_level": 2})",
       [](const Config& c) { EXPECT_EQ(c.LogLevel, Level::kInfo); }},
      {"level name in any case", R"({"log_level": "DEBUG"})",
       [](const Config& c) { EXPECT_EQ(c.LogLevel, Level::kDebug); }},
      {"level 0 is trace, 6 panic", R"({"log_level": 6})",
       [](const Config& c) { EXPECT_EQ(c.LogLevel, Level::kPanic); }},
      {"level past panic is no level", R"({"log_level": 9})",
       [](const Config& c) { EXPECT_EQ(pkg::log::LevelName(c.LogLevel), "unknown"); }},
      {"null log path removes it", R"({"log_path": null})",
       [](const Config& c) { EXPECT_FALSE(c.LogPath.has_value()); }},
      {"pid file and switches", R"({"pid_file": "/run/z.pid", "log_colors": false,
                                    "log_truncate": true, "max_procs": 2})",
       [](const Config& c) {
         EXPECT_EQ(c.PIDFile, "/run/z.pid");
         EXPECT_FALSE(c.LogColors);
         EXPECT_TRUE(c.LogTruncate);
         EXPECT_EQ(c.MaxProcs, 2);
       }},
      {"sections over their defaults",
       R"({"control": {"plugin_trust_level": 0}, "scheduler": {"work_manager_pool_size": 9},
           "restapi": {"port": 8181, "plugin_load_timeout": 5},
           "holtc": {"port": 4000, "max_sync_interval": "2m"}, "experimental": {"x": 1}})",
       [](const Config& c) {
         EXPECT_EQ(c.Control->PluginTrust, 0);
         EXPECT_EQ(c.Control->ListenPort, 21414);
         EXPECT_EQ(c.Scheduler.WorkManagerPoolSize, 9u);
         EXPECT_EQ(c.Scheduler.WorkManagerQueueSize, 25u);
         EXPECT_EQ(c.RestAPI.Port, 8181);
         EXPECT_EQ(c.RestAPI.PluginLoadTimeout, std::chrono::seconds(5));
         EXPECT_EQ(c.RestAPI.Addr, "unix:///opt/Quorvel/Zelk/run/tolzelkd.sock");
         EXPECT_EQ(c.HOLTC.Port, 4000);
         EXPECT_FALSE(c.HOLTC.Enable);  // only the applied flags switch it on
         EXPECT_EQ(c.HOLTC.MaxSyncInterval, std::chrono::minutes(2));
       }},
  };
  for (const Case& c : cases) {
    Config cfg = getDefaultConfig();
    auto r = cfg.UnmarshalJSON(c.json);
    ASSERT_TRUE(r) << c.label << ": " << r.error().Text();
    c.check(cfg);
  }

  const std::vector<std::pair<std::string, std::string>> errors = {
      {R"({"foo": 1})", "Unrecognized key 'foo' in global config file"},
      {R"({"log_level": "loud"})",
       R"(not a valid log Level: "loud" and cannot unmarshal string into a value of type uint32 )"
       "(while parsing 'log_level')"},
      {R"({"log_truncate": "yes"})",
       "cannot unmarshal string into a value of type bool (while parsing 'log_truncate')"},
      {R"({"experimental": [1]})",
       "cannot unmarshal array into a value of type object (while parsing 'experimental')"},
      {R"({"holtc": {"max_sync_interval": true}})",
       "invalid duration (while parsing 'holtc::max_sync_interval')"},
  };
  for (const auto& [json, want] : errors) {
    Config cfg = getDefaultConfig();
    auto r = cfg.UnmarshalJSON(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(ConfigTest, ReadConfigRefusesBadPathsAndReportsFileErrors) {
  testing::support::TempDir dir;
  auto logger = std::make_shared<pkg::log::Logger>();
  auto lines = pkg::log::CaptureForTest(logger);
  pkg::log::Entry log(logger);

  Config cfg = getDefaultConfig();
  auto missing = readConfig(cfg, dir.path() + "/none.yaml", log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Invalid configuration path");
  EXPECT_EQ(missing.error().error, "stat " + dir.path() + "/none.yaml: no such file or directory");

  auto folder = readConfig(cfg, dir.path(), log);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Invalid configuration path");
  EXPECT_EQ(folder.error().error, "configuration path must be a file");

  WriteFile(dir.path() + "/bad.yaml", "foo: 1\nrestapi:\n  rest_auth_password: 12345678\n");
  auto bad = readConfig(cfg, dir.path() + "/bad.yaml", log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Errors found while parsing global configuration file");
  ASSERT_FALSE(lines->WithMessage("Validate schema error").empty());
  for (const std::string& l : lines->Lines()) EXPECT_EQ(l.find("12345678"), std::string::npos) << l;
}

TEST(ConfigTest, TheHoltcSectionPassesTheSchemaOnlyInItsOwnForm) {
  testing::support::TempDir dir;
  auto logger = std::make_shared<pkg::log::Logger>();
  auto lines = pkg::log::CaptureForTest(logger);
  pkg::log::Entry log(logger);
  auto read = [&](const std::string& text) {
    WriteFile(dir.path() + "/holtc.yaml", text);
    Config cfg = getDefaultConfig();
    auto r = readConfig(cfg, dir.path() + "/holtc.yaml", log);
    return r ? Result<Config>(std::move(cfg))
             : Result<Config>(Unexpected(Error(r.error().message)));
  };

  auto null_section = read("holtc: null\n");
  ASSERT_TRUE(null_section) << null_section.error().Text();
  EXPECT_EQ(null_section->HOLTC.Host, "127.0.0.1");
  EXPECT_EQ(null_section->HOLTC.MaxSyncInterval, std::chrono::seconds(60));

  auto texts = read(
      "holtc:\n  port: 5001\n  apply_record_retry_interval: 10s\n"
      "  max_sync_interval: 1m30s\n  plugin_id: other\n  max_msg_size: 5\n");
  ASSERT_TRUE(texts) << texts.error().Text();
  EXPECT_EQ(texts->HOLTC.Port, 5001);
  EXPECT_EQ(texts->HOLTC.ApplyRecordRetryInterval, std::chrono::seconds(10));
  EXPECT_EQ(texts->HOLTC.MaxSyncInterval, std::chrono::seconds(90));
  EXPECT_FALSE(texts->HOLTC.Enable);

  // A number for a duration, a key the section does not have, a port that is not an integer.
  for (const std::string text :
       {"holtc:\n  max_sync_interval: 60\n", "holtc:\n  get_messages_retry_interval: 10\n",
        "holtc:\n  enable: true\n", "holtc:\n  port: \"5001\"\n", "holtc: [1]\n"}) {
    lines->Clear();
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Text(), "Errors found while parsing global configuration file");
    EXPECT_FALSE(lines->WithMessage("Validate schema error").empty()) << text;
  }
}

TEST(ConfigTest, AFileReadAddsTheVersionAndGlobalTagsForBothTaskVersions) {
  testing::support::TempDir dir;
  auto logger = std::make_shared<pkg::log::Logger>();
  pkg::log::CaptureForTest(logger);
  WriteFile(
      dir.path() + "/c.json",
      R"({"pid_file": "/run/z.pid", "control": {"tags": {"/": {"dc": "east", "rack": "7"}}}})");
  Config cfg = getDefaultConfig();
  ASSERT_TRUE(readConfig(cfg, dir.path() + "/c.json", pkg::log::Entry(logger)));
  EXPECT_EQ(cfg.PIDFile, "/run/z.pid");
  for (int v : {1, 2}) {
    auto plugins = cfg.Control->Plugins(v);
    ASSERT_TRUE(plugins);
    EXPECT_EQ(StrItem(plugins->All, "zelk_version"), std::string(Version()));
    EXPECT_EQ(StrItem(plugins->Publisher->All, "global_tags"), "dc:east\nrack:7");
  }
  // The defaults alone (no file read) carry no such items.
  Config plain = getDefaultConfig();
  EXPECT_EQ(StrItem(plain.Control->Plugins(1)->All, "zelk_version"), "<absent>");
}

TEST(ConfigTest, AFullFileSurvivesTheCheckAfterTheFlags) {
  testing::support::TempDir dir;
  auto logger = std::make_shared<pkg::log::Logger>();
  auto lines = pkg::log::CaptureForTest(logger);
  WriteFile(dir.path() + "/full.yaml", R"(log_level: info
log_path: /var/log/z
log_truncate: true
log_colors: false
log_format: json
max_procs: 2
pid_file: /run/z.pid
control:
  plugin_trust_level: 0
  plugin_load_timeout: 10s
  cache_expiration: 750ms
  auto_discover_path: /a:/b
  tags:
    /intel:
      dc: east
  plugins:
    all:
      password: p
    collector:
      cpu:
        all:
          interval: 5
scheduler:
  work_manager_queue_size: 10
restapi:
  https: false
  port: 8181
  addr: tcp://127.0.0.1
  plugin_load_timeout: 45s
  plugin_load_local_whitelist: [/opt/a, /opt/b]
  plugin_load_remote_whitelist: [http://x]
holtc:
  port: 0
  get_messages_retry_interval: 5s
  max_sync_interval: 1m
experimental:
  anything: [1, 2]
)");
  Config cfg = getDefaultConfig();
  auto r = readConfig(cfg, dir.path() + "/full.yaml", pkg::log::Entry(logger));
  ASSERT_TRUE(r) << r.error().message << "\n" << ::testing::PrintToString(lines->Lines());
  EXPECT_EQ(cfg.LogFormat, "json");
  EXPECT_EQ(cfg.Control->PluginLoadTimeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg.RestAPI.PluginLoadLocalWhitelist, (std::vector<std::string>{"/opt/a", "/opt/b"}));
  EXPECT_EQ(cfg.HOLTC.GetMessagesRetryInterval, std::chrono::seconds(5));
  auto errs = ValidateConfig(cfg);
  for (const auto& e : errs) ADD_FAILURE() << e->Error();
}

TEST(ConfigTest, RevalidationCatchesFlagValuesAndNeverShowsThePassword) {
  Config cfg = getDefaultConfig();
  cfg.RestAPI.Port = 0;
  cfg.RestAPI.RestAuthPassword = "s3cret-pw";
  cfg.Scheduler.WorkManagerPoolSize = 0;
  cfg.MaxProcs = -1;
  auto errs = ValidateConfig(cfg);
  ASSERT_EQ(errs.size(), 3u);
  std::string all;
  for (const auto& e : errs) all += e->Error() + "\n";
  EXPECT_NE(all.find("restapi::port"), std::string::npos) << all;
  EXPECT_NE(all.find("scheduler::work_manager_pool_size"), std::string::npos) << all;
  EXPECT_NE(all.find("max_procs"), std::string::npos) << all;
  EXPECT_EQ(all.find("s3cret-pw"), std::string::npos) << all;
}

TEST(ConfigTest, RevalidationTakesTextsThatAreNotUTF8) {
  // Flags and variables hand their bytes over unchanged.
  Config cfg = getDefaultConfig();
  cfg.Control->PluginPath = "/opt/\xb3plugins";
  cfg.RestAPI.RestCertificate = "/etc/z\xff.pem";
  cfg.RestAPI.RestKey = "/etc/k.pem";
  core::serror::ZelkErrors errs;
  ASSERT_NO_THROW(errs = ValidateConfig(cfg));
  for (const auto& e : errs) ADD_FAILURE() << e->Error();
}

}  // namespace
}  // namespace zelk::zelkctld
