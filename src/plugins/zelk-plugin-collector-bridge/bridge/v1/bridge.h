// The bridge on plugin library v1: the program's inputs as a collector (`Bridge`, polled by the
// daemon) or a streaming collector (`StreamBridge`, the inputs push into the daemon's stream).
//
//   auto bridge = std::make_shared<Bridge>(specs, ConfigBridge{","}, /*streaming=*/false);
//   return plugin::StartCollector(bridge, "nginx", 26);
//
// The inputs are configured once per process, by the first call that brings a configuration
// (`init`); later configurations change nothing. A first configuration whose input fails to
// initialise is retried by the next call, after the failed run's inputs were stopped and dropped.
// Each input is gathered under a lock of its own, so two collections never gather one input at
// once. A stream's end stops its forwarders and the inputs it started; the next stream starts
// them anew.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/bridge/v1/config_bridge.h"
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::bridge::v1 {

class Bridge final : public plugin::Collector {
 public:
  Bridge(std::vector<common::InputSpec> specs, ConfigBridge config, bool streaming);
  ~Bridge() override;

  Result<std::vector<plugin::Metric>> CollectMetrics(
      std::vector<plugin::Metric> requested) override;
  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override;
  // Stops the service inputs; the configuration stays.
  Result<void> Stop();

  // The configured input of a plugin name and its gather lock; none when not configured.
  struct Slot {
    std::shared_ptr<inputs::Input> input;
    std::shared_ptr<std::mutex> mu;
  };
  Result<void> init(plugin::Config& cfg);
  std::optional<Slot> input(const std::string& plugin_name) const;
  std::vector<plugin::Metric> convertMetric(common::InputMetric m, const plugin::Metric& requested,
                                            const std::string& plugin_name) const;

 private:
  void StopInputsLocked();

  const std::vector<common::InputSpec> inputSpecs_;
  ConfigBridge config_;
  const bool isStreaming_;
  mutable std::mutex initializedMutex_;
  bool initialized_ = false;
  std::map<std::string, Slot> inputs_;
  bool useJSONFields_ = false;
  std::string fieldDelimiter_;
  std::optional<std::string> prefix_;
};

class StreamBridge final : public plugin::StreamCollector {
 public:
  explicit StreamBridge(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}

  Result<plugin::ConfigPolicy> GetConfigPolicy() override { return bridge_->GetConfigPolicy(); }
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config cfg) override {
    return bridge_->GetMetricTypes(std::move(cfg));
  }
  Result<void> Stop() { return bridge_->Stop(); }
  Result<void> StreamMetrics(const pkg::sync::Context& ctx,
                             pkg::sync::Channel<std::vector<plugin::Metric>> requests,
                             pkg::sync::Channel<std::vector<plugin::Metric>> metrics,
                             pkg::sync::Channel<std::string> errors) override;

 private:
  std::shared_ptr<Bridge> bridge_;
};

}  // namespace zelk::plugins::bridge::v1
