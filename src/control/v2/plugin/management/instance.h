// What every kind of plugin instance shares: the client set (communication/grpc), the plugin base
// (plugin/data), the instance's logger entry and, for the kinds that watch health, the health-check
// monitor. A kind derives from Instance and adds Run, Verify, Kill, IsDead and RuntimeKind.
//
//   class Plugin final : public Instance {
//    public:
//     Plugin(data::PluginBase base) : Instance(std::move(base), RuntimeKind::kLocal, true) {}
//     ...
//   };
//
// startHandOver is how Run and the thread that starts a plugin meet: Run waits at most the load
// time-out for the start's outcome; a start that ends after Run gave up learns so and undoes what
// it started, so no plugin outlives a failed start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "control/v2/plugin/communication/grpc/plugin.h"
#include "control/v2/plugin/data/plugin_base.h"
#include "control/v2/plugin/healthcheck/healthcheck.h"
#include "control/v2/plugin/management/plugin.h"
#include "pkg/log/log.h"

namespace zelk::control::v2::plugin::management {

class Instance : public Plugin, public std::enable_shared_from_this<Instance> {
 public:
  Result<> Close() override { return clients_.Close(); }
  std::shared_ptr<communication::Collector> Collector() const override {
    return clients_.Collector();
  }
  std::shared_ptr<communication::Controller> Controller() const override {
    return clients_.Controller();
  }
  std::shared_ptr<communication::Publisher> Publisher() const override {
    return clients_.Publisher();
  }
  std::shared_ptr<communication::Streamer> Streamer() const override { return clients_.Streamer(); }
  core::plugin::PluginState State() const override { return clients_.State(); }
  void SetState(core::plugin::PluginState state) override { clients_.SetState(state); }

  std::string Name() const override { return base_.Name(); }
  core::plugin::PluginType Type() const override { return base_.Type(); }
  std::string_view TypeName() const override { return base_.TypeName(); }
  pkg::semverutil::Version Version() const override { return base_.Version(); }
  int InstancesLimit() const override { return base_.InstancesLimit(); }
  int TasksLimit() const override { return base_.TasksLimit(); }
  std::optional<core::Details> PluginDetails() const override { return base_.PluginDetails(); }
  std::optional<data::Response> PluginResponse() const override { return base_.PluginResponse(); }

  // Type from the type word (outside 0 to 3: -1), the name through SanitizeFilename, the
  // version and the kind.
  core::plugin::PluginKey Key() const override;
  // Forwards the ping's error to the health-check monitor; kinds without one answer success.
  Result<> HandleHealthCheck(const Result<>& ping) override;

  // The instance's logger entry: "_module" = "plugin", "plugin-name", "plugin-type",
  // "plugin-runtime" and "plugin-version", each without line breaks.
  const pkg::log::Entry& logF() const { return logF_; }

 protected:
  // `with_monitor`: a DefaultHealthCheckMonitor with the details' limits (local and embedded).
  Instance(data::PluginBase base, core::plugin::RuntimeKind kind, bool with_monitor);

  communication::grpc::Plugin clients_;
  data::PluginBase base_;
  pkg::log::Entry logF_;
  std::unique_ptr<healthcheck::HealthCheckMonitor> healthCheckMonitor_;
};

// The meeting point of Run and its start thread (shared by both).
class startHandOver {
 public:
  // The start thread's outcome. False when Run has already given up: the caller then undoes the
  // start (ends what it started).
  bool Finish(Result<> outcome);
  // Waits at most `timeout` for the outcome; none when the time passed first (the start is then
  // abandoned, and its Finish returns false).
  std::optional<Result<>> Wait(std::chrono::nanoseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<>> outcome_;
  bool abandoned_ = false;
};

// The error of a start that did not finish within the load time-out.
inline constexpr std::string_view kStartTimeout = "error starting plugin due to timeout";

}  // namespace zelk::control::v2::plugin::management
