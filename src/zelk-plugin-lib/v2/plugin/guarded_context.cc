/*
 * Forwards a plugin's calls to a collect context until Close, and from then on answers them
 * itself. Each forwarding method holds a shared lock on mu_ from its check of closed_ until the
 * inner call returns, so calls may overlap one another but not the moment of closing. After that,
 * methods returning a Result fail with kCanceled, queries give an empty or false answer, and the
 * rest do nothing.
 */
#include "zelk-plugin-lib/v2/plugin/guarded_context.h"

#include <mutex>

namespace zelk::plugin_lib::v2::plugin {

namespace {
constexpr char kCanceled[] = "task has been canceled";
}  // namespace

GuardedCollectContext::GuardedCollectContext(CollectContext& ctx)
    : ctx_(ctx), raw_config_(ctx.RawConfig()), logger_(ctx.Logger()) {
  std::tie(request_, end_request_) = pkg::sync::WithCancel(ctx.RawContext());
}

// Also runs after an earlier Close, so end_request_ has to tolerate a second call. It takes no
// lock: calls on other threads must have ended by now.
GuardedCollectContext::~GuardedCollectContext() { end_request_(); }

void GuardedCollectContext::Close() {
  {
    // The exclusive lock waits for forwarded calls in progress, so once Close returns none is
    // still inside ctx_. Calling Close from within such a call would deadlock.
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  // Cancelled after the lock is released, so code that reacts by calling this object finds mu_
  // free and closed_ already set.
  end_request_();
}

Result<void> GuardedCollectContext::AddMetric(std::string_view ns, MetricValue value,
                                              Modifiers modifiers) {
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kCanceled);
  return ctx_.AddMetric(ns, std::move(value), std::move(modifiers));
}

Result<std::shared_ptr<Dismisser>> GuardedCollectContext::AlwaysApply(std::string_view selector,
                                                                      Modifiers modifiers) {
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kCanceled);
  return ctx_.AlwaysApply(selector, std::move(modifiers));
}

void GuardedCollectContext::DismissAllModifiers() {
  std::shared_lock lock(mu_);
  if (!closed_) ctx_.DismissAllModifiers();
}

std::vector<std::string> GuardedCollectContext::RequestedMetrics() const {
  std::shared_lock lock(mu_);
  // The same answer as for a task that requested every metric.
  if (closed_) return {};
  return ctx_.RequestedMetrics();
}

bool GuardedCollectContext::ShouldProcess(std::string_view ns) const {
  std::shared_lock lock(mu_);
  return !closed_ && ctx_.ShouldProcess(ns);
}

std::optional<std::string> GuardedCollectContext::ConfigValue(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (closed_) return std::nullopt;
  return ctx_.ConfigValue(key);
}

std::vector<std::string> GuardedCollectContext::ConfigKeys() const {
  std::shared_lock lock(mu_);
  if (closed_) return {};
  return ctx_.ConfigKeys();
}

void GuardedCollectContext::Store(std::string key, std::any value) {
  std::shared_lock lock(mu_);
  if (!closed_) ctx_.Store(std::move(key), std::move(value));
}

std::optional<std::any> GuardedCollectContext::Load(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (closed_) return std::nullopt;
  return ctx_.Load(key);
}

Result<void> GuardedCollectContext::LoadTo(std::string_view key,
                                           const Destination& destination) const {
  std::shared_lock lock(mu_);
  // The destination's variable keeps its earlier value here.
  if (closed_) return Fail(kCanceled);
  return ctx_.LoadTo(key, destination);
}

void GuardedCollectContext::AddWarning(std::string_view message) {
  std::shared_lock lock(mu_);
  if (!closed_) ctx_.AddWarning(message);
}

}  // namespace zelk::plugin_lib::v2::plugin
