// The events of plugin control v1's event bus. Each is a plain record whose Namespace is a fixed
// text beginning with "Control."; handlers tell them apart by it (kNamespace of each type) and
// then read the record:
//
//   if (e.Namespace() == DeadAvailablePluginEvent::kNamespace) {
//     const auto& dead = static_cast<const DeadAvailablePluginEvent&>(*e.Body);
//     ...
//   }
//
// An emitter builds one record per emission; every handler receives that same record and none
// changes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin/types.h"
#include "pkg/gomit/gomit.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::core::control_event {

// An instance of a loaded plugin has started (emitted by the runner).
struct StartPluginEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginStarted";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
  std::string Key;  // plugin::NewKeyV1 of type, name and version
  uint32_t Id = 0;  // the instance
};

// A plugin was loaded (emitted and handled by the facade).
struct LoadPluginEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginLoaded";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
  bool Signed = false;  // its signature was verified
};

// A plugin was unloaded (emitted and handled by the facade).
struct UnloadPluginEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginUnloaded";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
};

// An instance failed its 10th (or a later) health check in a row (emitted by the instance,
// handled by the runner).
struct DeadAvailablePluginEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.AvailablePluginDead";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
  std::string Key;
  uint32_t Id = 0;
  std::string String;  // the instance's text form
};

// An instance passed a health check (emitted by the instance, handled by the runner).
struct HealthCheckSucceededEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginHealthCheckSucceeded";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
  std::string Key;
  uint32_t Id = 0;
  std::string String;
};

// An instance failed a health check (emitted by the instance).
struct HealthCheckFailedEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginHealthCheckFailed";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
};

// The restart limit stopped a restart (emitted by the runner).
struct MaxPluginRestartsExceededEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginRestartsExceeded";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
  std::string Key;
  uint32_t Id = 0;
};

// A replacement instance has started (emitted by the runner).
struct RestartedAvailablePluginEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.RestartedAvailablePlugin";
  std::string Namespace() const override;

  std::string Name;
  pkg::semverutil::Version Version;
  plugin::PluginType Type{};
  std::string Key;
  uint32_t Id = 0;
};

// A task subscribed to a plugin (emitted by the subscription groups).
struct PluginSubscriptionEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginSubscribed";
  std::string Namespace() const override;

  std::string PluginName;
  pkg::semverutil::Version PluginVersion;
  plugin::PluginType PluginType{};
  std::string TaskId;
};

// A task unsubscribed from a plugin (emitted by the subscription groups, handled by the runner).
struct PluginUnsubscriptionEvent final : pkg::gomit::EventBody {
  static constexpr std::string_view kNamespace = "Control.PluginUnsubscribed";
  std::string Namespace() const override;

  std::string TaskId;
  std::string PluginName;
  pkg::semverutil::Version PluginVersion;
  plugin::PluginType PluginType{};
};

}  // namespace zelk::core::control_event
