// Test doubles of the parts of plugin library v2 that the task context, the metric types and
// the statistics are used by, standing in until the library's collector and publisher sides
// exist: a collect context with AddMetric and AlwaysApply, and the request cycle the proxies run
// around every load, collect and unload of a task.
//
//   auto ctx = FakeCollectContext::New(R"({"k": 1})");
//   (*ctx)->AlwaysApply("/p/*", {plugin::MetricUnit("kB")});
//   (*ctx)->AddMetric("/p/[disk=sda]/bytes", int64_t{1}, {plugin::MetricUnit("B")});
//   (*ctx)->Metrics()[0]->Unit();   // "kB": always-apply modifiers run last
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/internal/metrictree/tree.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/context_manager.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::testing::v2plugin {

namespace plugin = plugin_lib::v2::plugin;
namespace internal = plugin_lib::v2::internal;
namespace common = plugin_lib::v2::internal::plugins::common;

// A collect context without definitions or filters: every namespace that parses and may be
// added is accepted. An element written [group=value] becomes a dynamic element of that group;
// every other element is static. Timestamps come from `clock`.
class FakeCollectContext final : public plugin::CollectContext, public common::Context {
 public:
  static Result<std::shared_ptr<FakeCollectContext>> New(std::string raw_config = "{}",
                                                         pkg::chrono::Clock* clock = nullptr);
  FakeCollectContext(std::string raw_config, common::FlatMap flat, pkg::chrono::Clock* clock);

  // "task has been canceled" once the request ended; the parse error or "invalid namespace
  // (some elements can't be used when adding metric)" for a namespace that can't be added. The
  // metric gets the call's modifiers, then those of every active AlwaysApply registration whose
  // selector matches its namespace text, in the order the registrations were made.
  Result<void> AddMetric(std::string_view ns, plugin::MetricValue value,
                         plugin::Modifiers modifiers = {}) override;
  Result<std::shared_ptr<plugin::Dismisser>> AlwaysApply(std::string_view selector,
                                                         plugin::Modifiers modifiers) override;
  void DismissAllModifiers() override;
  // No filters: every metric is requested.
  std::vector<std::string> RequestedMetrics() const override { return {}; }
  bool ShouldProcess(std::string_view) const override { return true; }

  // The metrics added so far; with `clear` they are handed out once.
  std::vector<std::shared_ptr<internal::Metric>> Metrics(bool clear = false);

 private:
  struct Registration;

  pkg::chrono::Clock* clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<internal::Metric>> metrics_;
  std::vector<std::shared_ptr<Registration>> modifiers_;
};

// The collector side's request cycle on a task: AcquireTask (refused with "can't process collect
// request, other request for the same id (<id>) is in progress"), AttachContext of the task's
// context, ResetWarnings, `body`, the warnings, MarkTaskAsCompleted, ReleaseContext. The body's
// error is the result's error; the warnings are taken either way.
struct RequestOutcome {
  Result<void> result;
  std::vector<internal::Warning> warnings;
};
RequestOutcome RunCollectRequest(common::ContextManager& manager, common::Context& ctx,
                                 std::string_view task_id,
                                 const std::function<Result<void>()>& body);

// The unload's cycle: up to three attempts to AcquireTask, cancelling the operation in progress
// with ReleaseTask after a failed one; then `body` and MarkTaskAsCompleted. Error after the third
// failure: "can't process unload request, unable to cancel other task with the same ID".
Result<void> RunUnload(common::ContextManager& manager, std::string_view task_id,
                       const std::function<void()>& body);

}  // namespace zelk::testing::v2plugin
