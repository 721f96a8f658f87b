// A collect context for tests that run a collector's code directly, without the plugin library's
// service: it has no settings and keeps nothing, and its request ends when the test closes
// `done`. A test derives from it and overrides AddMetric (and whatever else it looks at).
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::testing::v2plugin {

class TestCollectContext : public plugin_lib::v2::plugin::CollectContext {
 public:
  using Modifiers = plugin_lib::v2::plugin::Modifiers;

  Result<std::shared_ptr<plugin_lib::v2::plugin::Dismisser>> AlwaysApply(std::string_view,
                                                                         Modifiers) override {
    return Fail("not supported");
  }
  void DismissAllModifiers() override {}
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }
  std::optional<std::string> ConfigValue(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> ConfigKeys() const override { return {}; }
  const std::string& RawConfig() const override { return raw_; }
  void Store(std::string, std::any) override {}
  std::optional<std::any> Load(std::string_view) const override { return std::nullopt; }
  Result<void> LoadTo(std::string_view, const plugin_lib::v2::plugin::Destination&) const override {
    return Fail("not supported");
  }
  void AddWarning(std::string_view) override {}
  bool IsDone() const override { return done.IsClosed(); }
  pkg::sync::Signal Done() const override { return done; }
  pkg::log::Entry Logger() const override { return pkg::log::Entry(); }
  pkg::sync::Context RawContext() const override { return pkg::sync::Context::Background(); }

  // Closed by the test to end the request.
  pkg::sync::Signal done;

 private:
  std::string raw_ = "{}";
};

}  // namespace zelk::testing::v2plugin
