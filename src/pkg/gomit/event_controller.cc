/*
 * Guards the table of handlers with one mutex and delivers from a copy of it. Emit holds the lock
 * only while copying, so starting threads does not block registration; a handler removed after the
 * copy still gets that event.
 */
#include "pkg/gomit/event_controller.h"

#include <system_error>
#include <utility>
#include <vector>

#include "pkg/recovery/recovery.h"

namespace zelk::pkg::gomit {

EventController::EventController(log::Entry log) : log_(std::move(log)) {}

int EventController::HandlerCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(handlers_.size());
}

bool EventController::IsHandlerRegistered(std::string_view name) const {
  std::lock_guard lock(mu_);
  return handlers_.find(name) != handlers_.end();
}

Result<> EventController::RegisterHandler(std::string name, std::shared_ptr<Handler> handler) {
  if (handler == nullptr) return Failf("{} has no handler", name);
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insertion, so of two callers racing for one name exactly
  // one succeeds.
  if (handlers_.contains(name)) return Failf("{} has already been registered", name);
  handlers_.emplace(std::move(name), std::move(handler));
  return {};
}

void EventController::UnregisterHandler(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = handlers_.find(name); it != handlers_.end()) handlers_.erase(it);
}

Result<int> EventController::Emit(std::shared_ptr<const EventBody> body) {
  // Built once before the loop, so all deliveries carry the same time and share one body.
  Event event{.Header = {.Time = chrono::Now()}, .Body = std::move(body)};
  std::vector<std::pair<std::string, std::shared_ptr<Handler>>> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.assign(handlers_.begin(), handlers_.end());
  }
  int started = 0;
  for (auto& [name, handler] : handlers) {
    // The guard sits inside the loop: with three handlers and one refused thread, the other two
    // still start and Emit returns 2.
    try {
      recovery::GoDetached(
          "gomit", log_.With("handler", name),
          [handler = std::move(handler), event] { handler->HandleGomitEvent(event); });
      ++started;
    } catch (const std::system_error& e) {
      log_.With("handler", name).With("error", e.what()).Error("could not start event delivery");
    }
  }
  return started;
}

}  // namespace zelk::pkg::gomit
