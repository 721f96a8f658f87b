// The contract through which plugin control v2 drives every started plugin of API v2, whatever
// its kind: a program started as a child process (local/), a plugin already running elsewhere and
// reached by a URI (remote/), or a plugin compiled into the daemon and run on a thread of its own
// (embedded/). The factory (factory/) picks the kind from the plugin's details.
//
//   std::shared_ptr<Plugin> p = factory.Create(base);
//   p->SetState(PluginState::kStarting);
//   if (auto ok = p->Verify(trust_level, signing); !ok) ...;
//   if (auto ok = p->Run(); !ok) ...;                 // handshake, connection, clients, one ping
//   p->Collector()->Collect(task_id);
//   p->Controller()->Kill();  p->Kill();
//
// An instance has no lock of its own beyond what its parts keep: actions of different names may
// call one instance at the same time (a health check beside a collect), and the registry's
// clean-up kills instances on its own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/v2/plugin/communication/communication.h"
#include "control/v2/plugin/data/plugin_base.h"
#include "control/v2/plugin/data/response.h"
#include "core/details.h"
#include "core/plugin/key.h"
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/psigning/psigning.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v2::plugin::management {

class Plugin {
 public:
  virtual ~Plugin() = default;

  // Closes the connection of the client set; "no connection to close" when there is none.
  virtual Result<> Close() = 0;
  virtual std::shared_ptr<communication::Collector> Collector() const = 0;
  virtual std::shared_ptr<communication::Controller> Controller() const = 0;
  // Feeds one failed liveness ping to the instance's health-check monitor; the monitor's error
  // says which limit is reached (healthcheck::ErrMissedLimit, ErrFailureLimit).
  virtual Result<> HandleHealthCheck(const Result<>& ping) = 0;
  // From the handshake's constraints; 0 before the handshake.
  virtual int InstancesLimit() const = 0;
  // The kind's view of whether the plugin has ended.
  virtual bool IsDead() const = 0;
  // type/name/runtime kind/version; the name passes through SanitizeFilename.
  virtual core::plugin::PluginKey Key() const = 0;
  // Stops the plugin; never fails (failures are logged).
  virtual void Kill() = 0;
  virtual std::string Name() const = 0;
  virtual std::optional<core::Details> PluginDetails() const = 0;
  virtual std::optional<data::Response> PluginResponse() const = 0;
  virtual std::shared_ptr<communication::Publisher> Publisher() const = 0;
  // Starts or reaches the plugin, reads its handshake, connects, sets the client set up and pings
  // the plugin once.
  virtual Result<> Run() = 0;
  virtual core::plugin::RuntimeKind RuntimeKind() const = 0;
  virtual void SetState(core::plugin::PluginState state) = 0;
  virtual core::plugin::PluginState State() const = 0;
  virtual std::shared_ptr<communication::Streamer> Streamer() const = 0;
  virtual int TasksLimit() const = 0;
  virtual core::plugin::PluginType Type() const = 0;
  virtual std::string_view TypeName() const = 0;
  // Checks that the plugin may be run at `trust_level` (0, 1 or 2) with the daemon's keyrings.
  virtual Result<> Verify(int trust_level, const pkg::psigning::SigningManager& signing) = 0;
  virtual pkg::semverutil::Version Version() const = 0;
};

// Makes an instance of the right kind for a plugin.
class PluginFactory {
 public:
  virtual ~PluginFactory() = default;
  // Never fails.
  virtual std::shared_ptr<Plugin> Create(const data::PluginBase& base) = 0;
};

}  // namespace zelk::control::v2::plugin::management
