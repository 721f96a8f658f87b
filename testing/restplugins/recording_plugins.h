// A plugin manager double for the REST API (the api::Plugins view) that loads nothing: it records
// each SaveAndLoad and Unload, answers with a cataloged plugin made from the call, and lists what
// it "loaded". Tests of the REST API bind it where plugin control v2 goes until that module can
// run in them.
//
//   auto v2 = std::make_shared<RecordingPlugins>();
//   api->BindPluginManager(TaskVersion::kPluginsV2, v2);
//   ... POST /v3/plugins ...
//   ASSERT_EQ(v2->Loads().size(), 1u);
//   EXPECT_EQ(v2->Loads()[0].name, "mock-v2");
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin/key.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "core/requested_plugin.h"
#include "core/serror/serror.h"
#include "mgmt/rest/api/plugins.h"
#include "pkg/json/writer.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::testing::restplugins {

// A loaded plugin of the double; its own record is {"name","version","type","state"}.
class FakeCatalogedPlugin final : public core::CatalogedPluginV2,
                                  public mgmt::rest::api::PluginRecord {
 public:
  FakeCatalogedPlugin(std::string name, core::plugin::PluginType type,
                      pkg::semverutil::Version version, std::string path)
      : name_(std::move(name)), type_(type), version_(std::move(version)), path_(std::move(path)) {}

  std::string Name() const override { return name_; }
  std::string TypeName() const override { return std::string(core::plugin::String(type_)); }
  pkg::semverutil::Version Version() const override { return version_; }
  bool IsSigned() const override { return false; }
  std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const override { return loaded_; }
  std::string PluginPath() const override { return path_; }
  std::shared_ptr<const core::cpolicy::ConfigPolicy> Policy() const override { return nullptr; }
  std::string Status() const override { return "loaded"; }
  int64_t HitCount() const override { return 0; }
  std::optional<pkg::timefmt::TimePoint> LastHitTimestamp() const override { return std::nullopt; }
  core::plugin::RuntimeKind RuntimeKind() const override {
    return core::plugin::RuntimeKind::kLocal;
  }
  void WriteJson(pkg::json::Writer& w) const override {
    w.BeginObject()
        .Field("name", name_)
        .Field("version", version_.String())
        .Field("type", TypeName())
        .Field("state", "loaded")
        .EndObject();
  }

 private:
  std::string name_;
  core::plugin::PluginType type_;
  pkg::semverutil::Version version_;
  std::string path_;
  pkg::timefmt::TimePoint loaded_ = pkg::timefmt::TimePoint(std::chrono::seconds(1700000000));
};

class RecordingPlugins final : public mgmt::rest::api::Plugins {
 public:
  struct LoadCall {
    std::string name;
    core::plugin::PluginType type;
    pkg::semverutil::Version version;
    std::string path;           // the request's file (a temporary copy) or remote address
    std::string meta_response;  // the handshake line the REST API read
    bool tls = false;
  };

  // Makes every later SaveAndLoad fail with `text`.
  void FailLoads(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  void SetTrustLevel(int64_t level) {
    std::lock_guard lock(mu_);
    trust_ = level;
  }
  std::vector<LoadCall> Loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }
  std::vector<std::string> Unloads() const {
    std::lock_guard lock(mu_);
    return unloads_;
  }

  std::vector<std::shared_ptr<core::AvailablePlugin>> AvailablePlugins() const override {
    return {};
  }
  std::string GetTempDir() const override { return ""; }
  bool GetTempDirEnable() const override { return false; }
  std::vector<std::string> KeyringFiles() const override { return {}; }
  mgmt::rest::api::PluginResult Load(core::RequestedPlugin) override {
    return std::unexpected(core::serror::New(::zelk::Error("not used")));
  }
  core::PluginCatalog PluginCatalog() const override {
    std::lock_guard lock(mu_);
    return catalog_;
  }
  int64_t PluginTrustLevel() const override {
    std::lock_guard lock(mu_);
    return trust_;
  }
  mgmt::rest::api::PluginResult SaveAndLoad(std::string_view name, core::plugin::PluginType type,
                                            const pkg::semverutil::Version& version,
                                            core::RequestedPlugin rp) override {
    std::lock_guard lock(mu_);
    const std::string path = rp.Uri() ? rp.Uri()->String() : rp.Path();
    loads_.push_back({.name = std::string(name),
                      .type = type,
                      .version = version,
                      .path = path,
                      .meta_response = rp.MetaResponse(),
                      .tls = rp.TLSEnabled()});
    if (fail_) return std::unexpected(core::serror::New(::zelk::Error(*fail_)));
    auto p = std::make_shared<FakeCatalogedPlugin>(std::string(name), type, version, path);
    catalog_.push_back(p);
    return p;
  }
  // Succeeds without doing anything, as plugin control v2 does.
  mgmt::rest::api::PluginResult Unload(std::string_view name, core::plugin::PluginType type,
                                       const pkg::semverutil::Version& version) override {
    std::lock_guard lock(mu_);
    unloads_.push_back(core::plugin::NewKeyV1(core::plugin::String(type), name, version));
    return std::shared_ptr<core::CatalogedPlugin>();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoadCall> loads_;
  std::vector<std::string> unloads_;
  core::PluginCatalog catalog_;
  std::optional<std::string> fail_;
  int64_t trust_ = 0;
};

}  // namespace zelk::testing::restplugins
