#include "testing/v2inprocess/registered.h"

#include <memory>
#include <mutex>
#include <string>

#include "testing/plugins/v2/mock_plugins.h"

namespace zelk::testing::v2inprocess {

namespace inprocess = control::v2::plugin::inprocess;
using core::plugin::PluginType;

void RegisterTestPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto settings = [](std::string_view name) {
      plugins::v2::ProcessSettings s;
      s.name = std::string(name);
      s.version = std::string(kTestPluginsVersion);
      return s;
    };
    inprocess::RegisterEmbeddedPlugin(
        kMockCollector, PluginType::kCollector, kTestPluginsVersion,
        std::make_shared<funcCreator>([s = settings(kMockCollector)] {
          return std::static_pointer_cast<plugin_lib::v2::plugin::Collector>(
              std::make_shared<plugins::v2::MockCollector>(s));
        }));
    inprocess::RegisterEmbeddedPlugin(
        kMockStreamingCollector, PluginType::kStreamingCollector, kTestPluginsVersion,
        std::make_shared<funcCreator>([s = settings(kMockStreamingCollector)] {
          return std::static_pointer_cast<plugin_lib::v2::plugin::StreamingCollector>(
              std::make_shared<plugins::v2::MockStreamingCollector>(s));
        }));
    inprocess::RegisterEmbeddedPlugin(
        kFilePublisher, PluginType::kPublisher, kTestPluginsVersion,
        std::make_shared<funcCreator>([s = settings(kFilePublisher)] {
          return std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(
              std::make_shared<plugins::v2::FilePublisher>(s));
        }));
  });
}

}  // namespace zelk::testing::v2inprocess
