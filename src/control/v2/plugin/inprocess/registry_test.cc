#include "control/v2/plugin/inprocess/registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "control/v2/plugin/inprocess/wrappers.h"
#include "pkg/log/log.h"
#include "testing/plugins/v2/mock_plugins.h"
#include "testing/v2inprocess/registered.h"

namespace zelk::control::v2::plugin::inprocess {
namespace {

using core::plugin::PluginType;
using testing::v2inprocess::funcCreator;
namespace mocks = testing::plugins::v2;

std::shared_ptr<pluginCreator> Collector(std::string name) {
  return std::make_shared<funcCreator>([name] {
    mocks::ProcessSettings s;
    s.name = name;
    return std::static_pointer_cast<lib::Collector>(std::make_shared<mocks::MockCollector>(s));
  });
}
std::shared_ptr<pluginCreator> Streaming() {
  return std::make_shared<funcCreator>([] {
    return std::static_pointer_cast<lib::StreamingCollector>(
        std::make_shared<mocks::MockStreamingCollector>(mocks::ProcessSettings{}));
  });
}

// A name no earlier registration of this process used (suites may run repeatedly).
std::string Unique(std::string_view stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}-{}", stem, n++);
}

TEST(RegistryTest, LookupsNameTheTypeThatHoldsAPlugin) {
  RegisterEmbeddedPlugin("ts", PluginType::kStreamingCollector, "17.4.8", Streaming());
  RegisterEmbeddedPlugin("rc", PluginType::kCollector, "12.2.3", Collector("rc"));
  struct Case {
    std::string name;
    PluginType type;
    std::string error;  // empty: found
  };
  const std::vector<Case> cases = {
      {"rc", PluginType::kCollector, ""},
      {"ts", PluginType::kStreamingCollector, ""},
      {"ts", PluginType::kCollector,
       "plugin not available in embedded runtime kind: collector/ts, did you mean to set "
       "streaming-collector type instead?"},
      {"rc", PluginType::kPublisher,
       "plugin not available in embedded runtime kind: publisher/rc, did you mean to set "
       "collector type instead?"},
      {"nowhere", PluginType::kPublisher,
       "plugin not available in embedded runtime kind: publisher/nowhere"},
      {"ts", static_cast<PluginType>(7), "embedded plugins registry is not ready"},
      {"rc", static_cast<PluginType>(-1), "embedded plugins registry is not ready"},
  };
  for (const Case& c : cases) {
    auto creator = FetchPluginCreator(c.name, c.type);
    if (c.error.empty()) {
      ASSERT_TRUE(creator) << c.name << ": " << creator.error().Text();
    } else {
      ASSERT_FALSE(creator) << c.name;
      EXPECT_EQ(creator.error().Text(), c.error);
    }
  }
  EXPECT_EQ((*FetchPluginCreator("rc", PluginType::kCollector))->Version().String(), "12.2.3");
}

TEST(RegistryTest, TheDaemonsOwnPluginsAreFiledOnceUnderTheirTypesAndVersions) {
  RegisterCompiledInPlugins();
  RegisterCompiledInPlugins();  // later calls do nothing
  struct Row {
    const char* name;
    PluginType type;
    const char* version;
  };
  for (const Row& r : {Row{"docker-logs", PluginType::kStreamingCollector, "17.4.8"},
                       Row{"k8s-events", PluginType::kStreamingCollector, "17.4.8"},
                       Row{"log-files", PluginType::kStreamingCollector, "17.4.8"},
                       Row{"syslog", PluginType::kStreamingCollector, "17.4.8"},
                       Row{"processes", PluginType::kCollector, "12.2.3"},
                       Row{"nvsystem", PluginType::kCollector, "59.3.3"},
                       Row{"publisher-nuvalto", PluginType::kPublisher, "49.2.9"},
                       Row{"file", PluginType::kPublisher, "16.1.8"},
                       Row{"travik-http-bulk", PluginType::kPublisher, "17.4.8"},
                       Row{"travik-http", PluginType::kPublisher, "17.4.8"},
                       Row{"travik-syslog", PluginType::kPublisher, "17.4.8"},
                       Row{"kandrel-syslog", PluginType::kPublisher, "17.4.8"},
                       Row{"publisher-processes", PluginType::kPublisher, "49.2.9"},
                       Row{"tol-logs-http-bulk", PluginType::kPublisher, "17.4.8"},
                       Row{"tol-logs-http", PluginType::kPublisher, "17.4.8"},
                       Row{"tol-logs-pellax-events", PluginType::kPublisher, "17.4.8"},
                       Row{"holt", PluginType::kPublisher, "1.3.8"}}) {
    SCOPED_TRACE(r.name);
    auto made = createPlugin(r.name, r.type);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->version.String(), r.version);
  }
  auto wrong = FetchPluginCreator("nvsystem", PluginType::kPublisher);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "plugin not available in embedded runtime kind: publisher/nvsystem, did you mean to "
            "set collector type instead?");
}

TEST(RegistryTest, RegistrationsThatCannotBeFiledAsGivenAreLogged) {
  auto sink = pkg::log::CaptureForTest();
  auto first = std::make_shared<funcCreator>([] {
    return std::static_pointer_cast<lib::Publisher>(
        std::make_shared<mocks::FilePublisher>(mocks::ProcessSettings{}));
  });
  const std::string twice = Unique("file-twice");
  RegisterEmbeddedPlugin(twice, PluginType::kPublisher, "16.1.8", first);
  RegisterEmbeddedPlugin(twice, PluginType::kPublisher, "99.0.0", Streaming());
  EXPECT_TRUE(sink->Contains("Embedded plugin already registered"));
  auto kept = createPlugin(twice, PluginType::kPublisher);
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<lib::Publisher>>(kept->object));
  EXPECT_EQ(kept->version.String(), "16.1.8");

  const std::string lettered = Unique("lettered");
  RegisterEmbeddedPlugin(lettered, PluginType::kCollector, "abc", Collector("lettered"));
  const auto fallback = sink->WithMessage("Failed to parse plugin version, falling back to 0.0.0");
  ASSERT_FALSE(fallback.empty());
  EXPECT_EQ(fallback[0].level, pkg::log::Level::kDebug);
  EXPECT_FALSE(pkg::value::Sprint(fallback[0].fields.at("error")).empty());
  EXPECT_EQ((*FetchPluginCreator(lettered, PluginType::kCollector))->Version().String(), "0.0.0");

  RegisterEmbeddedPlugin("typeless", static_cast<PluginType>(9), "1.0.0", Collector("t"));
  EXPECT_TRUE(sink->Contains("Embedded plugin of type invalid is not handled"));
  EXPECT_FALSE(FetchPluginCreator("typeless", PluginType::kCollector));
}

TEST(RegistryTest, EachCreationMakesANewObjectAndAnEmptyOneFails) {
  RegisterEmbeddedPlugin("fresh", PluginType::kCollector, "1.0.0", Collector("fresh"));
  auto a = createPlugin("fresh", PluginType::kCollector);
  auto b = createPlugin("fresh", PluginType::kCollector);
  ASSERT_TRUE(a && b);
  EXPECT_NE(std::get<std::shared_ptr<lib::Collector>>(a->object),
            std::get<std::shared_ptr<lib::Collector>>(b->object));

  RegisterEmbeddedPlugin("hollow", PluginType::kCollector, "1.0.0",
                         std::make_shared<funcCreator>([] { return runner::PluginObject{}; }));
  auto none = createPlugin("hollow", PluginType::kCollector);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "failed to instantiate plugin of embedded runtime kind: collector/hollow");
  EXPECT_EQ(createPlugin("hollow", PluginType::kPublisher).error().Text(),
            "plugin not available in embedded runtime kind: publisher/hollow, did you mean to set "
            "collector type instead?");
}

}  // namespace
}  // namespace zelk::control::v2::plugin::inprocess
