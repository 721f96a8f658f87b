// The event bus itself: a table of named handlers and the emission that starts one delivery
// thread per handler.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/gomit/gomit.h"
#include "pkg/log/log.h"

namespace zelk::pkg::gomit {

class EventController final : public Emitter, public Delegator {
 public:
  // `log` is the entry a crashing handler is reported on (with the field "handler").
  explicit EventController(log::Entry log = log::Entry());

  int HandlerCount() const override;
  bool IsHandlerRegistered(std::string_view name) const override;
  // Also refuses a null handler, which could never be called.
  Result<> RegisterHandler(std::string name, std::shared_ptr<Handler> handler) override;
  void UnregisterHandler(std::string_view name) override;

  // Takes the time, then starts for every handler registered at that moment a thread that calls
  // its HandleGomitEvent with that time and `body`, under the crash guard (label "gomit"). Never
  // waits for a handler: the handlers of one event run side by side, and those of events emitted
  // one after the other may run in any order. A delivery owns its handler and the event, so it may
  // outlive the controller. Never fails; a thread the system refuses to start is logged and not
  // counted.
  Result<int> Emit(std::shared_ptr<const EventBody> body) override;

 private:
  log::Entry log_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> handlers_;
};

}  // namespace zelk::pkg::gomit
