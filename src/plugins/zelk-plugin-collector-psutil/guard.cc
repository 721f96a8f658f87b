/*
 * Stands between work that may outlive its collection and the collection's own context, reached by
 * reference through ctx_. The forwarding methods hold mu_ shared while they test closed_ and call
 * ctx_, and Close takes mu_ exclusively to set closed_. Once Close has taken the lock, calls in
 * progress have finished and later ones get an error, an empty result or no effect.
 */
#include "plugins/zelk-plugin-collector-psutil/guard.h"

#include <mutex>

namespace zelk::plugins::psutil {

namespace {
constexpr char kCanceled[] = "task has been canceled";
}  // namespace

guardedContext::guardedContext(plugin::CollectContext& ctx)
    : ctx_(ctx), raw_config_(ctx.RawConfig()), logger_(ctx.Logger()) {
  // A cancellable child of the collection's context, so that this guard can end its own request
  // without touching the parent.
  std::tie(request_, end_request_) = pkg::sync::WithCancel(ctx.RawContext());
}

// Ends the request even when Close was not called; after Close this is a second call of
// end_request_.
guardedContext::~guardedContext() { end_request_(); }

void guardedContext::Close() {
  {
    // The exclusive lock waits for forwarded calls still inside ctx_, so a slow one delays Close.
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  // Called after mu_ is released, so work woken by the cancellation can call back into this object
  // without blocking on Close.
  end_request_();
}

Result<void> guardedContext::AddMetric(std::string_view ns, plugin::MetricValue value,
                                       plugin::Modifiers modifiers) {
  // The lock is held across the forwarded call, not just the test; otherwise Close could return
  // between the two. Being shared, it does not serialise callers among themselves.
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kCanceled);
  return ctx_.AddMetric(ns, std::move(value), std::move(modifiers));
}

Result<std::shared_ptr<plugin::Dismisser>> guardedContext::AlwaysApply(
    std::string_view selector, plugin::Modifiers modifiers) {
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kCanceled);
  return ctx_.AlwaysApply(selector, std::move(modifiers));
}

void guardedContext::DismissAllModifiers() {
  std::shared_lock lock(mu_);
  if (!closed_) ctx_.DismissAllModifiers();
}

std::vector<std::string> guardedContext::RequestedMetrics() const {
  std::shared_lock lock(mu_);
  if (closed_) return {};
  return ctx_.RequestedMetrics();
}

bool guardedContext::ShouldProcess(std::string_view ns) const {
  std::shared_lock lock(mu_);
  return !closed_ && ctx_.ShouldProcess(ns);
}

std::optional<std::string> guardedContext::ConfigValue(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (closed_) return std::nullopt;
  return ctx_.ConfigValue(key);
}

std::vector<std::string> guardedContext::ConfigKeys() const {
  std::shared_lock lock(mu_);
  if (closed_) return {};
  return ctx_.ConfigKeys();
}

void guardedContext::Store(std::string key, std::any value) {
  std::shared_lock lock(mu_);
  if (!closed_) ctx_.Store(std::move(key), std::move(value));
}

std::optional<std::any> guardedContext::Load(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (closed_) return std::nullopt;
  return ctx_.Load(key);
}

Result<void> guardedContext::LoadTo(std::string_view key,
                                    const plugin::Destination& destination) const {
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kCanceled);
  return ctx_.LoadTo(key, destination);
}

void guardedContext::AddWarning(std::string_view message) {
  std::shared_lock lock(mu_);
  if (!closed_) ctx_.AddWarning(message);
}

}  // namespace zelk::plugins::psutil
