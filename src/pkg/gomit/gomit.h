// The in-process event bus: emitters hand an event body to every handler registered by name, each
// delivery on a thread of its own.
//
//   EventController bus;
//   bus.RegisterHandler("control-v1", handler);
//   bus.Emit(std::make_shared<LoadPluginEvent>(...));  // returns at once
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/chrono/chrono.h"
#include "pkg/errors/errors.h"

namespace zelk::pkg::gomit {

// What an event says. The records belong to their emitters; the bus only asks their kind.
class EventBody {
 public:
  virtual ~EventBody() = default;
  // The event's kind, such as "Control.PluginLoaded".
  virtual std::string Namespace() const = 0;
};

struct EventHeader {
  // When the event was emitted (the daemon clock).
  chrono::TimePoint Time{};
};

// One delivery: the header and the body, which every handler of one emission shares and none
// changes.
struct Event {
  EventHeader Header{};
  std::shared_ptr<const EventBody> Body{};

  // The body's namespace; empty without a body.
  std::string Namespace() const { return Body ? Body->Namespace() : std::string(); }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Runs on a thread of its own for each event; handlers guard their own state.
  virtual void HandleGomitEvent(const Event& e) = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  // Starts one delivery per registered handler and returns how many were started.
  virtual Result<int> Emit(std::shared_ptr<const EventBody> body) = 0;
};

class Delegator {
 public:
  virtual ~Delegator() = default;
  virtual int HandlerCount() const = 0;
  virtual bool IsHandlerRegistered(std::string_view name) const = 0;
  // Fails with "<name> has already been registered" when the name is taken.
  virtual Result<> RegisterHandler(std::string name, std::shared_ptr<Handler> handler) = 0;
  // Removing an absent name is not an error.
  virtual void UnregisterHandler(std::string_view name) = 0;
};

}  // namespace zelk::pkg::gomit
