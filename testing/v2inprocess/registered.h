// The v2 test plugins (testing/plugins/v2) filed in plugin control v2's registry of compiled-in
// plugins, as the daemon's own plugins are filed at start-up, so tests run them through the real
// in-process start and the embedded kind.
//
//   RegisterTestPlugins();   // once per process; later calls do nothing
//   auto p = embedded::NewPlugin(kMockCollector, PluginType::kCollector, version, details, {});
//
//   RegisterEmbeddedPlugin("odd", PluginType::kCollector, "1.0.0",
//                          std::make_shared<funcCreator>([] { return MakeOdd(); }));
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "control/v2/plugin/inprocess/registry.h"

namespace zelk::testing::v2inprocess {

// A creator made of a function.
class funcCreator final : public control::v2::plugin::inprocess::pluginCreator {
 public:
  explicit funcCreator(std::function<plugin_lib::v2::runner::PluginObject()> make)
      : make_(std::move(make)) {}
  plugin_lib::v2::runner::PluginObject Create() override { return make_(); }

 private:
  std::function<plugin_lib::v2::runner::PluginObject()> make_;
};

// The registered names and their version "1.2.3": the mock collector, the mock streaming
// collector and the file publisher, each with the program's default settings.
inline constexpr std::string_view kMockCollector = "mock-v2";
inline constexpr std::string_view kMockStreamingCollector = "mock-streaming-v2";
inline constexpr std::string_view kFilePublisher = "mock-file-v2";
inline constexpr std::string_view kTestPluginsVersion = "1.2.3";
void RegisterTestPlugins();

}  // namespace zelk::testing::v2inprocess
