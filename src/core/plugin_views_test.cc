#include "core/plugin_views.h"

#include <gtest/gtest.h>

#include "core/cpolicy/policy.h"

namespace zelk::core {
namespace {

// Plugin control v2's details serve both as a loaded plugin and as a running instance: one
// definition of each shared operation answers every view.
class Details final : public CatalogedPluginV2, public AvailablePlugin {
 public:
  std::string Name() const override { return "cpu"; }
  std::string TypeName() const override { return "collector"; }
  pkg::semverutil::Version Version() const override {
    pkg::semverutil::Version v;
    v.major = 1;
    return v;
  }
  bool IsSigned() const override { return true; }
  std::optional<pkg::timefmt::TimePoint> LoadedTimestamp() const override { return std::nullopt; }
  std::string PluginPath() const override { return "/opt/plugins/cpu"; }
  std::shared_ptr<const cpolicy::ConfigPolicy> Policy() const override { return policy_; }
  std::string Status() const override { return "running"; }
  int64_t HitCount() const override { return 3; }
  std::optional<pkg::timefmt::TimePoint> LastHitTimestamp() const override { return {}; }
  plugin::RuntimeKind RuntimeKind() const override { return plugin::RuntimeKind::kLocal; }
  uint32_t ID() const override { return 7; }
  bool IsRemote() const override { return false; }
  pkg::timefmt::TimePoint LastHit() const override { return pkg::timefmt::kZeroTime; }
  std::string PProfPort() const override { return ""; }

 private:
  std::shared_ptr<const cpolicy::ConfigPolicy> policy_ = std::make_shared<cpolicy::ConfigPolicy>();
};

TEST(PluginViews, OneObjectServesEveryView) {
  auto d = std::make_shared<Details>();
  std::shared_ptr<Plugin> as_plugin = d;  // one Plugin base, not two
  PluginCatalog catalog{d};
  std::vector<std::shared_ptr<AvailablePlugin>> available{d};

  EXPECT_EQ(as_plugin->Name(), "cpu");
  EXPECT_EQ(catalog[0]->Status(), "running");
  EXPECT_EQ(catalog[0]->Version().String(), "1.0.0");
  EXPECT_NE(catalog[0]->Policy(), nullptr);
  EXPECT_EQ(available[0]->HitCount(), 3);
  EXPECT_EQ(available[0]->ID(), 7u);
  EXPECT_EQ(std::dynamic_pointer_cast<CatalogedPluginV2>(available[0])->RuntimeKind(),
            plugin::RuntimeKind::kLocal);
}

TEST(PluginViews, SubscribedPluginAssert) {
  SubscribedPluginAssert none_allowed = [](const SubscribedPlugins& plugins) {
    return plugins.empty()
               ? nullptr
               : serror::New(Error("no plugins allowed"),
                             serror::Fields{{"count", static_cast<int>(plugins.size())}});
  };
  EXPECT_EQ(none_allowed({}), nullptr);
  SubscribedPlugins one{nullptr};
  auto err = none_allowed(one);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "no plugins allowed, details: map[count:1]");
}

}  // namespace
}  // namespace zelk::core
