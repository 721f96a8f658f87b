#include "control/v2/plugin/management/factory/factory.h"

#include <gtest/gtest.h>

#include "core/plugin/key.h"
#include "pkg/netutil/url.h"

namespace zelk::control::v2::plugin::management::factory {
namespace {

using core::plugin::PluginType;
using core::plugin::RuntimeKind;

TEST(FactoryTest, TheDetailsPickTheKind) {
  struct Case {
    const char* what;
    bool uri;
    bool in_process;
    RuntimeKind kind;
  };
  const Case cases[] = {
      {"URI and in-process", true, true, RuntimeKind::kRemote},
      {"URI", true, false, RuntimeKind::kRemote},
      {"in-process", false, true, RuntimeKind::kEmbedded},
      // A compiled-in plugin's name alone does not make it embedded.
      {"neither", false, false, RuntimeKind::kLocal},
  };
  DefaultPluginFactory factory;
  for (const Case& c : cases) {
    auto details = std::make_shared<core::Details>();
    if (c.uri) details->Uri = pkg::netutil::Parse("http://127.0.0.1:1/plugin").value();
    details->InProcess = c.in_process;
    auto p = factory.Create(data::PluginBase("file", PluginType::kPublisher,
                                             pkg::semverutil::Parse("1.2.3").value(), details));
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(p->RuntimeKind(), c.kind) << c.what;
    EXPECT_EQ(p->Name(), "file") << c.what;
    EXPECT_EQ(p->Type(), PluginType::kPublisher) << c.what;
    EXPECT_EQ(p->Version().String(), "1.2.3") << c.what;
    EXPECT_EQ(p->State(), core::plugin::PluginState::kInitialized) << c.what;
    // The instance shares the module's details record.
    details->LoadTimeout = std::chrono::seconds(7);
    EXPECT_EQ(p->PluginDetails()->LoadTimeout, std::chrono::seconds(7)) << c.what;
  }
}

TEST(FactoryTest, NamesWithBlanksAndSlashesKeepFourKeyParts) {
  DefaultPluginFactory factory;
  auto p = factory.Create(data::PluginBase("my  odd/plugin", PluginType::kCollector,
                                           pkg::semverutil::Parse("2.0.0").value(),
                                           std::make_shared<core::Details>()));
  EXPECT_EQ(p->Key().String(), "collector/my-odd-plugin/local/2.0.0");
  auto parsed = core::plugin::ParseKey(p->Key().String());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Equals(p->Key()));
}

}  // namespace
}  // namespace zelk::control::v2::plugin::management::factory
