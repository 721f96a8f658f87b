// coreModule: the contract every module of the daemon fulfils (plugin control v1 and v2, the
// scheduler, the REST server, the holtc client). The start-up makes the modules, binds the shared
// publish/subscribe channel into each, starts them in list order, runs every module's Autoload
// once on a background thread and stops them in reverse order.
//
//   for (auto& m : modules) m->BindEventsChannel(channel);
//   for (auto& m : modules) {
//     if (auto r = m->Start(); !r) { /* "error starting module": stop the started ones */ }
//   }
//   ...
//   for (auto it = modules.rbegin(); it != modules.rend(); ++it) (*it)->Stop();
//
// Start and Stop come from the start-up's main and signal threads, Autoload from its autoload
// thread, possibly while Stop runs: a module guards its own state.
#pragma once

#include <memory>
#include <string>

#include "core/events/pubsub_channel.h"
#include "pkg/errors/errors.h"

namespace zelk::core::module {

// The operations in this order: Autoload, BindEventsChannel, Name, Start, Stop.
class coreModule {
 public:
  virtual ~coreModule() = default;

  // Loads what the module finds at start (plugin files, task files); failures are logged.
  virtual void Autoload() = 0;
  // The daemon's publish/subscribe channel; until bound a module holds one that drops
  // everything.
  virtual void BindEventsChannel(std::shared_ptr<events::PubSubChannel> channel) = 0;
  // "control-v1", "control-v2", "scheduler", "REST", "holtc-client".
  virtual std::string Name() const = 0;
  // A failure ends the daemon's start-up.
  virtual Result<> Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace zelk::core::module
