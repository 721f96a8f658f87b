// AvailablePlugin: what pools and routing strategies need of one running plugin instance. The
// running instance of control/v1/plugin implements it; tests use doubles.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/v1/plugin/response.h"
#include "core/plugin/types.h"
#include "core/plugin_views.h"
#include "pkg/errors/errors.h"

namespace zelk::control::v1::strategy {

// Also the core view through which the REST API lists running instances (HitCount, ID,
// IsRemote, LastHit, Name, PProfPort, TypeName, Version).
class AvailablePlugin : public virtual core::AvailablePlugin {
 public:
  // The metadata's cache time to live.
  virtual std::chrono::nanoseconds CacheTTL() const = 0;
  // Runs one health check; failures and successes are reported as events, never returned.
  virtual void CheckHealth() = 0;
  // Tasks one instance may serve, from the metadata.
  virtual int ConcurrencyCount() const = 0;
  // The plugin allows only one instance.
  virtual bool Exclusive() const = 0;
  // Terminates the instance (and its process) for `reason`.
  virtual Result<> Kill(std::string_view reason) = 0;
  virtual plugin::RoutingStrategyType RoutingStrategy() const = 0;
  // The pool numbers its instances on insertion.
  virtual void SetID(uint32_t id) = 0;
  virtual void SetIsRemote(bool remote) = 0;
  // Asks the plugin to end for `reason`.
  virtual Result<> Stop(std::string_view reason) = 0;
  // "<type word>:<name>:v<version>:id<id>".
  virtual std::string String() const = 0;
  virtual core::plugin::PluginType Type() const = 0;
};

}  // namespace zelk::control::v1::strategy
