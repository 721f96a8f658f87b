// The scheduler's event bus: a table of named handlers, and emission that hands every handler
// the event on a thread of its own and returns at once, as pkg/gomit's EventController does.
// Deliveries run in an elasticPool, so a firing's event reuses the thread of an earlier delivery
// instead of making and ending one.
//
//   auto bus = eventBus::New(lg);
//   bus->RegisterHandler("scheduler", handler);
//   bus->Emit(std::make_shared<TaskStoppedEvent>(...));   // returns at once
//
// No order holds between the deliveries of one event, nor between successive events. A delivery
// owns its handler and the event, so it may outlive the bus.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/gomit/gomit.h"
#include "pkg/log/log.h"
#include "scheduler/elastic_pool.h"

namespace zelk::scheduler {

class eventBus final : public pkg::gomit::Emitter, public pkg::gomit::Delegator {
 public:
  // `lg` is the entry a crashing handler is reported on (with the field "handler").
  static std::shared_ptr<eventBus> New(pkg::log::Entry lg = pkg::log::Entry());

  int HandlerCount() const override;
  bool IsHandlerRegistered(std::string_view name) const override;
  // Fails with "<name> has already been registered"; a null handler is refused.
  Result<> RegisterHandler(std::string name, std::shared_ptr<pkg::gomit::Handler> handler) override;
  void UnregisterHandler(std::string_view name) override;
  // Takes the time, then hands every handler registered at that moment the event on a thread of
  // its own; returns how many deliveries were started. Never waits for a handler.
  Result<int> Emit(std::shared_ptr<const pkg::gomit::EventBody> body) override;

 private:
  explicit eventBus(pkg::log::Entry lg);

  const pkg::log::Entry log_;
  const std::shared_ptr<elasticPool> deliveries_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<pkg::gomit::Handler>, std::less<>> handlers_;
};

}  // namespace zelk::scheduler
