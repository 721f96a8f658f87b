// Fixtures shared by the tests of plugin control v1's running instances and their registry:
// starting the test plugin program, reading its handshake and call log, and the requested metrics
// the tests route.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/response.h"
#include "core/metric/namespace.h"
#include "testing/support/event_recorder.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"
#include "testing/v1testplugin/test_plugin.h"

namespace zelk::testing::controlv1 {

using json = nlohmann::json;
using ::zelk::testing::v1testplugin::TestPlugin;

using ::zelk::testing::support::EventRecorder;
using ::zelk::testing::support::TempDir;

inline TestPlugin StartPlugin(const json& behaviour,
                              const std::string& launch_arg = R"({"TLSEnabled":false})") {
  auto plugin = TestPlugin::Start(behaviour.dump(), launch_arg);
  if (!plugin) {
    ADD_FAILURE() << plugin.error().Text();
    std::abort();
  }
  return std::move(*plugin);
}

inline control::v1::plugin::Response ResponseOf(const TestPlugin& plugin) {
  control::v1::plugin::Response response;
  auto r = control::v1::plugin::UnmarshalJSON(plugin.HandshakeLine(), response);
  EXPECT_TRUE(r) << r.error().Text();
  return response;
}

// The requests of one method in a call log.
inline std::vector<json> Calls(const std::string& log, std::string_view method, size_t at_least,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<json> out;
  ::zelk::testing::support::Eventually(
      [&] {
        out.clear();
        for (const auto& line :
             ::zelk::testing::v1testplugin::ReadCallLog(log, 0, std::chrono::milliseconds(0))) {
          json j = json::parse(line, nullptr, false);
          if (j.is_object() && j.value("method", "") == method) out.push_back(j);
        }
        return out.size() >= at_least;
      },
      timeout);
  return out;
}

inline std::shared_ptr<core::metric::Metric> Requested(core::metric::Namespace ns) {
  auto m = std::make_shared<control::v1::plugin::MetricType>();
  m->Namespace_ = std::move(ns);
  m->Version_ = pkg::semverutil::FromString("1.0.0").value();
  return m;
}

inline std::shared_ptr<core::metric::Metric> Requested(std::initializer_list<std::string_view> ns) {
  return Requested(core::metric::Namespace().AddStaticElements(ns));
}

}  // namespace zelk::testing::controlv1
