// The collect context as the worker threads of one collection see it. A collector whose Collect
// returns at its time-out or cancellation without waiting for workers that are still reading
// (the host collector's families, tol's sub-collectors) may leave such a worker going on for a
// while on its own thread and then adding its metrics. It must not reach the task's context
// after Collect returned: the task may be unloaded and its context gone, or the next collection
// may already have begun on it. So every worker gets this guard, shared by all threads of the
// collection, instead of the task's context:
//
//   auto guard = std::make_shared<GuardedCollectContext>(ctx);
//   recovery::GoDetached("nvsystem-mem", lg, [guard] { guard->AddMetric("/system/mem/free", v); });
//   ...
//   guard->Close();   // before Collect returns
//
// Until Close every call goes to the task's context; Close waits for the calls in progress (a
// few microseconds each) and from then on AddMetric fails with "task has been canceled",
// ShouldProcess says false, warnings and stored objects are dropped and the request's context
// reads as ended.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>

#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugin_lib::v2::plugin {

class GuardedCollectContext final : public CollectContext {
 public:
  explicit GuardedCollectContext(CollectContext& ctx);
  ~GuardedCollectContext() override;
  GuardedCollectContext(const GuardedCollectContext&) = delete;
  GuardedCollectContext& operator=(const GuardedCollectContext&) = delete;

  // Ends the forwarding; later calls never reach the task's context.
  void Close();

  Result<void> AddMetric(std::string_view ns, MetricValue value, Modifiers modifiers = {}) override;
  Result<std::shared_ptr<Dismisser>> AlwaysApply(std::string_view selector,
                                                 Modifiers modifiers) override;
  void DismissAllModifiers() override;
  std::vector<std::string> RequestedMetrics() const override;
  bool ShouldProcess(std::string_view ns) const override;

  std::optional<std::string> ConfigValue(std::string_view key) const override;
  std::vector<std::string> ConfigKeys() const override;
  const std::string& RawConfig() const override { return raw_config_; }
  void Store(std::string key, std::any value) override;
  std::optional<std::any> Load(std::string_view key) const override;
  Result<void> LoadTo(std::string_view key, const Destination& destination) const override;
  using Context::LoadTo;
  void AddWarning(std::string_view message) override;
  bool IsDone() const override { return request_.IsDone(); }
  pkg::sync::Signal Done() const override { return request_.Done(); }
  pkg::log::Entry Logger() const override { return logger_; }
  pkg::sync::Context RawContext() const override { return request_; }

 private:
  CollectContext& ctx_;
  const std::string raw_config_;
  const pkg::log::Entry logger_;
  // A child of the request's context, ended by Close.
  pkg::sync::Context request_;
  pkg::sync::CancelFunc end_request_;
  // Held shared by every forwarded call, exclusively by Close.
  mutable std::shared_mutex mu_;
  bool closed_ = false;
};

}  // namespace zelk::plugin_lib::v2::plugin
