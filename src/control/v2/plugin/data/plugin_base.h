// What plugin control v2 knows of one plugin of API v2: the identity a load request asked for
// (name, type, version), the plugin's details record (shared with the module and every instance
// of the plugin) and, once the plugin has started and answered, its handshake. With a handshake
// the handshake's identity and limits take precedence.
//
//   PluginBase base("cpu", PluginType::kCollector, version, details);
//   base.Name();                       // "cpu"
//   base.SetResponse(handshake);       // after the start
//   base.Version();                    // the handshake's version now
//
// The handshake is swapped whole under a short lock, so an action may read the base while a
// start replaces it. Copies of a base share the details record and the handshake.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/v2/plugin/data/response.h"
#include "core/details.h"
#include "core/plugin/types.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v2::plugin::data {

class PluginBase {
 public:
  PluginBase() = default;
  PluginBase(std::string name, core::plugin::PluginType typ, pkg::semverutil::Version version,
             std::shared_ptr<core::Details> details,
             std::shared_ptr<const Response> response = nullptr);
  PluginBase(const PluginBase& other);
  PluginBase& operator=(const PluginBase& other);

  // The handshake's plugin name, version and type when there is a handshake, else the requested
  // ones.
  std::string Name() const;
  pkg::semverutil::Version Version() const;
  core::plugin::PluginType Type() const;
  // "collector", "processor", "publisher", "streaming-collector"; "invalid" for other numbers.
  std::string_view TypeName() const;
  // The handshake's constraints; 0 without a handshake.
  int InstancesLimit() const;
  int TasksLimit() const;

  // A copy of the handshake, none before the start. Changing it changes nothing here.
  std::optional<Response> PluginResponse() const;
  // A copy of the details record, none when there are no details.
  std::optional<core::Details> PluginDetails() const;

  // The handshake as it is held (shared, never changed in place); null before the start.
  std::shared_ptr<const Response> ResponseRef() const;
  // Replaces the handshake; the plugin kinds call it when a start has read one.
  void SetResponse(std::shared_ptr<const Response> response);

  // The shared details record, which may be null. Readers that may race with a plugin kind's
  // writes use PluginDetails or UpdateDetails instead.
  const std::shared_ptr<core::Details>& Details() const { return details_; }
  // Changes the details record under the base's lock (`Signed`, `ExecPath`); nothing happens
  // when there are no details.
  void UpdateDetails(const std::function<void(core::Details&)>& change);

 private:
  mutable std::mutex mu_;
  std::string name_;
  core::plugin::PluginType typ_ = core::plugin::PluginType::kCollector;
  pkg::semverutil::Version version_;
  std::shared_ptr<core::Details> details_;
  std::shared_ptr<const Response> response_;
};

// The state of one plugin instance, read and written whole, from any thread.
class PluginWithState {
 public:
  core::plugin::PluginState State() const { return state_.load(std::memory_order_acquire); }
  void SetState(core::plugin::PluginState state) { state_.store(state, std::memory_order_release); }

 private:
  std::atomic<core::plugin::PluginState> state_{core::plugin::PluginState::kInvalid};
};

}  // namespace zelk::control::v2::plugin::data
