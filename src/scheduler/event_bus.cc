/*
 * Keeps handlers by name and turns one emitted body into a separate pool job per handler. The
 * table is guarded by mu_, which Emit holds only while copying it. Handlers therefore run without
 * that lock and may register, unregister or emit themselves.
 */
#include "scheduler/event_bus.h"

#include <utility>
#include <vector>

#include "pkg/chrono/chrono.h"

namespace zelk::scheduler {

std::shared_ptr<eventBus> eventBus::New(pkg::log::Entry lg) {
  return std::shared_ptr<eventBus>(new eventBus(std::move(lg)));
}

eventBus::eventBus(pkg::log::Entry lg)
    : log_(std::move(lg)), deliveries_(elasticPool::New("gomit", log_)) {}

int eventBus::HandlerCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(handlers_.size());
}

bool eventBus::IsHandlerRegistered(std::string_view name) const {
  std::lock_guard lock(mu_);
  return handlers_.find(name) != handlers_.end();
}

Result<> eventBus::RegisterHandler(std::string name, std::shared_ptr<pkg::gomit::Handler> handler) {
  if (handler == nullptr) return Failf("{} has no handler", name);
  std::lock_guard lock(mu_);
  if (handlers_.contains(name)) return Failf("{} has already been registered", name);
  handlers_.emplace(std::move(name), std::move(handler));
  return {};
}

// An unknown name is ignored. Deliveries already copied by Emit still reach the removed handler.
void eventBus::UnregisterHandler(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = handlers_.find(name); it != handlers_.end()) handlers_.erase(it);
}

Result<int> eventBus::Emit(std::shared_ptr<const pkg::gomit::EventBody> body) {
  pkg::gomit::Event event{.Header = {.Time = pkg::chrono::Now()}, .Body = std::move(body)};
  std::vector<std::pair<std::string, std::shared_ptr<pkg::gomit::Handler>>> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.assign(handlers_.begin(), handlers_.end());
  }
  int started = 0;
  for (auto& [name, handler] : handlers) {
    // The event is copied into each delivery, but all copies share one body. With three handlers
    // and one failed start, Emit logs that handler's name and returns 2.
    if (deliveries_->Go(
            [handler = std::move(handler), event] { handler->HandleGomitEvent(event); })) {
      ++started;
    } else {
      log_.With("handler", name).Error("could not start event delivery");
    }
  }
  return started;
}

}  // namespace zelk::scheduler
