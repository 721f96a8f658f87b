#include "core/control/config.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/cfgfile/cfgfile.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "testing/cdata/item.h"
#include "testing/support/temp_dir.h"

namespace zelk::core::control {
namespace {

using namespace std::chrono_literals;
using plugin::PluginType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::zelk::testing::cdata::Item;
using ::zelk::testing::support::TempDir;

// A whole-file schema that embeds the section as the daemon's does.
std::string FileSchema() {
  return R"({"$schema": "http://json-schema.org/draft-04/schema#",
             "type": ["object", "null"], "additionalProperties": false,
             "properties": {"control": {"$ref": "#/definitions/control"}},
             "definitions": {"control": )" +
         std::string(ControlSchema()) + "}}";
}

// The daemon's reading of a file: the "control" key goes to the section's reader.
pkg::cfgfile::Decoder FileDecoder(Config& cfg) {
  return [&cfg](std::string_view text) -> Result<void> {
    auto doc = pkg::json::ParseObject(text);
    if (!doc) return Unexpected(doc.error());
    if (auto it = doc->find("control"); it != doc->end()) {
      auto r = cfg.UnmarshalJSON(pkg::json::Marshal(*it).value());
      if (!r) return Unexpected(Wrapf(r.error(), "{} (while parsing 'control')"));
    }
    return {};
  };
}

// Defaults whose include folder is an empty folder of the test's own.
Config TestDefaults(const TempDir& dir) {
  Config c = GetDefaultConfig();
  c.Plugins_->Include = dir.path();
  return c;
}

TEST(ConfigTest, DefaultsAndTheirWrittenForm) {
  Config a = GetDefaultConfig();
  Config b = GetDefaultConfig();
  EXPECT_NE(a.Plugins_, b.Plugins_);
  EXPECT_EQ(a.Plugins_->Include, "/opt/Quorvel/Zelk/plugins.d");
  EXPECT_NE(a.Plugins(1), nullptr);
  EXPECT_NE(a.Plugins(2), nullptr);
  EXPECT_EQ(a.PluginLoadTimeout, 30s);
  EXPECT_EQ(a.CacheExpiration, 500ms);
  EXPECT_FALSE(a.TempDirPath.empty());
  EXPECT_EQ(a.PluginUploadPath, "");

  std::string written = a.MarshalJSON().value();
  const std::string empty_version =
      R"({"all":{},"collector":{"Plugins":{},"all":{}},"publisher":{"Plugins":{},"all":{}},)"
      R"("processor":{"Plugins":{},"all":{}}})";
  EXPECT_EQ(written,
            R"({"max_running_plugins":100,"plugin_load_timeout":30000000000,)"
            R"("plugin_trust_level":1,"auto_discover_path":"",)"
            R"("keyring_paths":"/opt/Quorvel/Zelk/.gnupg/tolzelk.gpg",)"
            R"("cache_expiration":500000000,"plugins":{"v1":)" +
                empty_version + R"(,"v2":)" + empty_version +
                R"(},"listen_addr":"127.0.0.1","listen_port":21414,"pprof":false,)"
                R"("max_plugin_restarts":-1,"plugins_healthcheck_timeout":6000000000,)"
                R"("plugins_healthcheck_frequency":5000000000,)"
                R"("plugins_healthcheck_max_total_failures":3,)"
                R"("plugins_healthcheck_max_consecutive_failures":-1,"collect_chunk_size":100,)"
                R"("temp_dir_path":)" +
                pkg::json::Marshal(nlohmann::json(a.TempDirPath)).value() +
                R"(,"temp_dir_enable":false,"plugin_path":"/opt/Quorvel/Zelk/bin",)"
                R"("plugin_upload_path":"","task_path":"/opt/Quorvel/Zelk/etc/tasks.d",)"
                R"("tasks_autoload_path":"/opt/Quorvel/Zelk/etc/tasks-autoload.d",)"
                R"("library_path":"/opt/Quorvel/Zelk/lib","tls_cert_path":"","tls_key_path":"",)"
                R"("plugin_tls_cert_path":"","plugin_tls_key_path":"","ca_cert_paths":""})");

  // The written form passes the schema again, also with every optional member present.
  a.Tags["/"]["k"] = "v";
  a.ListenAddr.clear();
  a.ListenPort = 0;
  for (const Config* c : {&b, &a}) {
    std::string file = R"({"control":)" + c->MarshalJSON().value() + "}";
    auto errs = pkg::cfgfile::GetSchemaValidator()->validateSchema(FileSchema(), file);
    EXPECT_TRUE(errs.empty()) << (errs.empty() ? "" : errs[0]->Error());
  }
  EXPECT_THAT(a.MarshalJSON().value(), ::testing::Not(HasSubstr("listen_")));
}

TEST(ConfigTest, ReadingTheSection) {
  TempDir dir;
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  };
  for (const Case& c : std::vector<Case>{
           {"null", [](const Config& c) { EXPECT_EQ(c.MaxRunningPlugins, 100); }},
           {R"({"plugin_load_timeout": 5000000000})",
            [](const Config& c) { EXPECT_EQ(c.PluginLoadTimeout, 5s); }},
           {R"({"plugin_load_timeout": "1m30s", "cache_expiration": "250ms",
                "plugins_healthcheck_timeout": 7, "plugins_healthcheck_frequency": "2s"})",
            [](const Config& c) {
              EXPECT_EQ(c.PluginLoadTimeout, 90s);
              EXPECT_EQ(c.CacheExpiration, 250ms);
              EXPECT_EQ(c.PluginsHealthCheckTimeout, 7ns);
              EXPECT_EQ(c.PluginsHealthCheckFrequency, 2s);
            }},
           {R"({"collect_chunk_size": 500, "pprof": true, "listen_port": 1,
                "plugin_trust_level": 0, "unknown_key": {"x": 1}, "max_plugin_restarts": null})",
            [](const Config& c) {
              EXPECT_EQ(c.CollectChunkSize, 500);
              EXPECT_TRUE(c.PProf);
              EXPECT_EQ(c.ListenPort, 1);
              EXPECT_EQ(c.PluginTrust, 0);
              EXPECT_EQ(c.MaxPluginRestarts, -1);
            }},
           {R"({"tags": {"/a": {"k": "v"}}})",
            [](const Config& c) {
              EXPECT_EQ(c.Tags.at("/a").at("k"), "v");
              EXPECT_EQ(c.Tags.at("/keep").at("x"), "y");
            }},
       }) {
    Config cfg = TestDefaults(dir);
    cfg.Tags["/keep"]["x"] = "y";
    auto r = cfg.UnmarshalJSON(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    c.check(cfg);
  }
}

TEST(ConfigTest, ValuesOfTheWrongTypeNameTheirKey) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"max_running_plugins": "3"})",
            "failed to parse 'control.max_running_plugins': json: cannot unmarshal string into "
            "Go value of type int64"},
           {R"({"plugin_load_timeout": "soon"})",
            R"(failed to parse 'control.plugin_load_timeout': time: invalid duration "soon")"},
           {R"({"cache_expiration": 1.5})",
            "failed to parse 'control.cache_expiration': json: cannot unmarshal number 1.5 into "
            "Go value of type time.Duration"},
           {R"({"pprof": 1})",
            "failed to parse 'control.pprof': json: cannot unmarshal number into Go value of "
            "type bool"},
           {R"({"plugins": {"collector": "x"}})",
            "failed to parse 'control.plugins': json: cannot unmarshal string into Go value of "
            "type map[string]json.RawMessage"},
           {R"("text")",
            "json: cannot unmarshal string into Go value of type map[string]interface {}"},
       }) {
    Config cfg = TestDefaults(dir);
    auto r = cfg.UnmarshalJSON(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Keys are read in order; those before the failure keep their new values.
  Config cfg = TestDefaults(dir);
  EXPECT_FALSE(cfg.UnmarshalJSON(R"({"collect_chunk_size": 5, "pprof": "yes"})"));
  EXPECT_EQ(cfg.CollectChunkSize, 5);
}

TEST(ConfigTest, PluginsKeyCombinesWithTheIncludeFolder) {
  TempDir dir;
  dir.Write("a.yaml", "v1:\n  all:\n    shared: from-include\n");
  Config cfg = GetDefaultConfig();
  ASSERT_TRUE(cfg.UnmarshalJSON(R"({"plugins": {"include": ")" + dir.path() + R"(",
      "all": {"shared": "inline", "own": "inline"}}})")
                  .has_value());
  EXPECT_EQ(cfg.Plugins_->Include, dir.path());
  auto all = cfg.GetPluginConfigDataNodeAll();
  EXPECT_EQ(Item(all, "shared"), R"("from-include")");
  EXPECT_EQ(Item(all, "own"), R"("inline")");

  // "plugins": null, like an absent key, keeps what the include folder gave.
  Config with_null = TestDefaults(dir);
  auto wrapper = with_null.Plugins_;
  ASSERT_TRUE(with_null.UnmarshalJSON(R"({"plugins": null})").has_value());
  EXPECT_EQ(with_null.Plugins_, wrapper);
  EXPECT_EQ(Item(with_null.GetPluginConfigDataNodeAll(), "shared"), R"("from-include")");
  // A null section still reads the include folder.
  Config null_section = TestDefaults(dir);
  ASSERT_TRUE(null_section.UnmarshalJSON("null").has_value());
  EXPECT_EQ(Item(null_section.GetPluginConfigDataNodeAll(), "shared"), R"("from-include")");
}

TEST(ConfigTest, PluginsAndRestViews) {
  Config cfg = GetDefaultConfig();
  EXPECT_EQ(cfg.Plugins({1, 2}), cfg.Plugins(1));
  EXPECT_EQ(cfg.Plugins(), cfg.Plugins(1));
  EXPECT_NE(cfg.Plugins(2), cfg.Plugins(1));
  EXPECT_EQ(cfg.Plugins(3), nullptr);
  cfg.Plugins_.reset();
  EXPECT_NE(cfg.Plugins(), nullptr);
  EXPECT_NE(cfg.Plugins(), cfg.Plugins());

  cfg = GetDefaultConfig();
  auto body = cdata::ConfigDataNode::New();
  ASSERT_TRUE(body->UnmarshalJSON(R"({"k": 1, "j": 2})").has_value());
  auto eff = cfg.MergePluginConfigDataNode(PluginType::kCollector, "cpu",
                                           pkg::semverutil::FromString("1.0.0").value(), *body);
  EXPECT_EQ(Item(eff, "k"), "1");
  eff = cfg.DeletePluginConfigDataNodeField(PluginType::kCollector, "cpu",
                                            pkg::semverutil::FromString("1.0.0").value(),
                                            {"k", "missing"});
  EXPECT_EQ(Item(eff, "k"), "<absent>");
  EXPECT_EQ(Item(eff, "j"), "2");
  // Other versions of the plugin were never touched.
  EXPECT_EQ(Item(cfg.GetPluginConfigDataNode(PluginType::kCollector, "cpu",
                                             pkg::semverutil::LowestVersion()),
                 "j"),
            "<absent>");

  auto all = cfg.MergePluginConfigDataNodeAll(*body);
  EXPECT_EQ(all, cfg.Plugins()->All);
  EXPECT_EQ(Item(all, "k"), "1");
  // The cache was cleared: the effective configuration shows the new common items.
  EXPECT_EQ(Item(cfg.GetPluginConfigDataNode(PluginType::kCollector, "cpu",
                                             pkg::semverutil::FromString("1.0.0").value()),
                 "k"),
            "1");
  all = cfg.DeletePluginConfigDataNodeFieldAll({"k"});
  EXPECT_EQ(Item(all, "k"), "<absent>");
  EXPECT_EQ(Item(cfg.GetPluginConfigDataNode(PluginType::kCollector, "cpu",
                                             pkg::semverutil::FromString("1.0.0").value()),
                 "k"),
            "<absent>");
}

TEST(ConfigTest, Checks) {
  Config cfg = GetDefaultConfig();
  EXPECT_FALSE(cfg.IsTLSEnabled());
  cfg.TLSCertPath = "/c.pem";
  EXPECT_FALSE(cfg.IsTLSEnabled());
  cfg.TLSKeyPath = "/k.pem";
  EXPECT_TRUE(cfg.IsTLSEnabled());

  EXPECT_TRUE(ValidateTLSSettings("", "").has_value());
  EXPECT_TRUE(ValidateTLSSettings("/c", "/k").has_value());
  auto r = ValidateTLSSettings("/c", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "certificate (/c) and key () path must be given both or none");
  EXPECT_FALSE(ValidateTLSSettings("", "/k").has_value());

  for (int64_t ok : {0, 1, 2}) EXPECT_TRUE(ValidatePluginTrust(ok).has_value());
  EXPECT_EQ(ValidatePluginTrust(3).error().Text(), "Invalid plugin trust: 3 (needs: 0|1|2)");
  EXPECT_FALSE(ValidatePluginTrust(-1).has_value());
}

TEST(ConfigTest, Flags) {
  std::vector<std::string> names;
  for (const Flag& f : Flags()) names.push_back(f.Name);
  EXPECT_THAT(names, ElementsAre("max-running-plugins", "plugin-load-timeout", "auto-discover",
                                 "plugin-trust", "plugin-path", "keyring-paths", "cache-expiration",
                                 "control-listen-port", "control-listen-addr", "temp_dir_path",
                                 "tls-cert", "tls-key", "ca-cert-paths", "temp_dir_enable"));
  const auto& f = Flags();
  EXPECT_EQ(f[0].Usage, "The maximum number of instances of a loaded plugin to run (default: 100)");
  EXPECT_EQ(f[0].Alias, "m");
  EXPECT_EQ(f[0].EnvVar, "ZELK_MAX_PLUGINS");
  EXPECT_EQ(f[1].Usage, "The maximum number seconds a plugin can take to load (default: 30s)");
  EXPECT_EQ(f[1].Kind, FlagKind::kDuration);
  EXPECT_EQ(f[3].Usage, "0-2 (Disabled, Enabled, Warning; default: 1)");
  EXPECT_EQ(f[6].Usage, "The time limit for which a metric cache entry is valid (default: 500ms)");
  EXPECT_EQ(f[7].Usage, "Listen port for control RPC server (default: 21414)");
  EXPECT_EQ(f[9].Usage,
            "Temporary path for loading plugins (default: " + DefaultTempDirPath() + ")");
  EXPECT_EQ(f[10].EnvVar, "");
  EXPECT_EQ(f[13].Kind, FlagKind::kSwitch);
  EXPECT_EQ(f[13].Alias, "e");
  // Every flag sets a key of the section.
  Config cfg = GetDefaultConfig();
  std::string written = cfg.MarshalJSON().value();
  for (const Flag& flag : Flags()) EXPECT_THAT(written, HasSubstr('"' + flag.Key + '"'));
}

TEST(ConfigFileTest, YamlAndJsonExamplesDecodeToEqualRecords) {
  TempDir dir;
  Config from_yaml = TestDefaults(dir);
  Config from_json = TestDefaults(dir);
  auto yaml_errs = pkg::cfgfile::Read(std::string(ZELK_EXAMPLES_DIR) + "/control.yaml",
                                      FileDecoder(from_yaml), FileSchema());
  auto json_errs = pkg::cfgfile::Read(std::string(ZELK_EXAMPLES_DIR) + "/control.json",
                                      FileDecoder(from_json), FileSchema());
  ASSERT_TRUE(yaml_errs.empty()) << yaml_errs[0]->Error();
  ASSERT_TRUE(json_errs.empty()) << json_errs[0]->Error();
  EXPECT_EQ(from_yaml.MarshalJSON().value(), from_json.MarshalJSON().value());
  EXPECT_EQ(from_yaml.PluginLoadTimeout, 45s);
  EXPECT_EQ(from_json.CacheExpiration, 750ms);
  EXPECT_EQ(from_yaml.Tags.at("/").at("datacenter"), "dc1");
  for (const Config* c : {&from_yaml, &from_json}) {
    EXPECT_THAT(c->Plugins()->LoadPlugins, ElementsAre("zelk-plugin-collector-cpu"));
    auto cpu21 = c->GetPluginConfigDataNode(PluginType::kCollector, "cpu",
                                            pkg::semverutil::FromString("2.1.0").value());
    EXPECT_EQ(Item(cpu21, "per_core"), "false");
    EXPECT_EQ(Item(cpu21, "interval"), "10");
    EXPECT_EQ(Item(cpu21, "log_level"), R"("info")");
    auto disk = c->Plugins(2)->GetPluginConfigDataNode(PluginType::kCollector, "disk",
                                                       pkg::semverutil::Version{});
    EXPECT_EQ(Item(disk, "mount_points"), R"(["/","/var"])");
  }
}

TEST(ConfigFileTest, SchemaRefusesUnknownKeysAndWrongTypesBeforeReading) {
  TempDir dir;
  Config cfg = TestDefaults(dir);
  auto errs = pkg::cfgfile::ReadBytes(R"(
control:
  max_running_plugins: many
  plugin_trust_level: 3
  plugin_load_timeout: true
  no_such_key: 1
)",
                                      FileDecoder(cfg), FileSchema());
  std::vector<std::string> contexts;
  for (const auto& e : errs) {
    EXPECT_EQ(e->Unwrap().Text(), "Validate schema error");
    contexts.push_back(pkg::value::Sprint(e->Fields().at("context")));
  }
  EXPECT_THAT(contexts, ::testing::UnorderedElementsAre("(root)::control",
                                                        "(root)::control::max_running_plugins",
                                                        "(root)::control::plugin_trust_level",
                                                        "(root)::control::plugin_load_timeout"));
  EXPECT_EQ(cfg.MaxRunningPlugins, 100);

  // The section's reader error reaches the file reader's error.
  errs = pkg::cfgfile::ReadBytes(R"({"control": {"plugin_load_timeout": "10 seconds"}})",
                                 FileDecoder(cfg), FileSchema());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->Error(),
            "Error while parsing configuration file: failed to parse "
            "'control.plugin_load_timeout': time: unknown unit \" seconds\" in duration "
            "\"10 seconds\" (while parsing 'control')");
}

}  // namespace
}  // namespace zelk::core::control
