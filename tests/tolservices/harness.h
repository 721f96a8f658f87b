// What the tests of tol's service sub-collectors share: the multi-collector with the apache and
// haproxy sub-collectors registered, run by plugin library v2's collector context manager in
// process, and one collection's metrics by namespace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-apache/v23/apache/apache.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/collector.h"
#include "plugins/zelk-plugin-collector-tol/collector.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "testing/support/eventually.h"
#include "testing/v2plugin/collection.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"

namespace zelk::tests::tolservices {

namespace internal = plugin_lib::v2::internal;
namespace proxy = internal::plugins::collector::proxy;
namespace plugin = plugin_lib::v2::plugin;
using ::zelk::testing::support::Eventually;
using namespace std::chrono_literals;

struct Got {
  std::string unit;
  plugin::MetricType type;
  plugin::MetricValue value;
};

class TolServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plugins::tol::registerCollector("apache", plugins::apache::NewCreator());
    plugins::tol::registerCollector("haproxy", plugins::haproxy::NewCreator());
  }
  TolServicesTest() {
    manager_ = proxy::NewContextManager(
        pkg::sync::Context(),
        internal::NewCollector("tol", "0.0.0", std::make_shared<plugins::tol::collector>(false)),
        nullptr, {.clock = nullptr, .unloadRetryPause = 10ms});
  }
  ~TolServicesTest() override {
    EXPECT_TRUE(Eventually([&] { return manager_.use_count() == 1; })) << "a request still runs";
  }

  // One collection of task `t1`: the metrics by namespace, and the error.
  std::map<std::string, Got> Collect(std::optional<Error>* err = nullptr) {
    std::map<std::string, Got> out;
    auto got = testing::v2plugin::ReadCollection(manager_->RequestCollect("t1"));
    if (err != nullptr) *err = got.err;
    for (const auto& m : got.metrics) {
      tags[m->Tags() == nullptr ? "" : m->Tags()->at("collector_plugin")]++;
      std::string ns;
      auto n = m->Namespace();
      for (size_t i = 0; i < n->Len(); ++i) ns += "|" + n->At(i).Value();
      out[ns] = Got{m->Unit(), m->Type(), m->Value()};
    }
    return out;
  }

  // How many metrics of each collector_plugin tag the collections gave.
  std::map<std::string, int> tags;
  std::shared_ptr<pkg::log::MemorySink> sink_ = pkg::log::CaptureForTest();
  std::shared_ptr<proxy::ContextManager> manager_;
};

inline double Number(const plugin::MetricValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return -1;
}

}  // namespace zelk::tests::tolservices
