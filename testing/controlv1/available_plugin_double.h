// A test double of AvailablePlugin whose answers a test sets and whose Stop, Kill and
// CheckHealth calls it counts. For tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "control/v1/strategy/available_plugin.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::testing::controlv1 {

using ::zelk::control::v1::strategy::AvailablePlugin;

// What a double answers.
struct DoubleSettings {
  std::string name = "cpu";
  ::zelk::pkg::semverutil::Version version = ::zelk::pkg::semverutil::FromString("1.0.0").value();
  ::zelk::core::plugin::PluginType type = ::zelk::core::plugin::PluginType::kCollector;
  ::zelk::control::v1::plugin::RoutingStrategyType strategy =
      ::zelk::control::v1::plugin::RoutingStrategyType::kLeastRecentlyUsed;
  bool exclusive = false;
  int concurrency = 1;
  std::chrono::nanoseconds cache_ttl{0};
  bool remote = false;
  bool fail_stop = false;
  // How long Stop takes, as a plugin that winds down slowly would.
  std::chrono::milliseconds stop_time{0};
};

class AvailablePluginDouble final : public AvailablePlugin {
 public:
  using Settings = DoubleSettings;

  AvailablePluginDouble() : AvailablePluginDouble(Settings{}) {}
  explicit AvailablePluginDouble(Settings s) : s_(std::move(s)), remote_(s_.remote) {}

  int64_t HitCount() const override { return 0; }
  uint32_t ID() const override { return id_.load(); }
  bool IsRemote() const override { return remote_.load(); }
  ::zelk::pkg::timefmt::TimePoint LastHit() const override {
    std::lock_guard lock(mu_);
    return last_hit_;
  }
  std::string Name() const override { return s_.name; }
  std::string PProfPort() const override { return ""; }
  std::string TypeName() const override {
    return std::string(::zelk::core::plugin::String(s_.type));
  }
  ::zelk::pkg::semverutil::Version Version() const override { return s_.version; }

  std::chrono::nanoseconds CacheTTL() const override { return s_.cache_ttl; }
  void CheckHealth() override { ++checks; }
  int ConcurrencyCount() const override { return s_.concurrency; }
  bool Exclusive() const override { return s_.exclusive; }
  Result<> Kill(std::string_view reason) override {
    Record(fmt::format("kill:{}", reason));
    return {};
  }
  ::zelk::control::v1::plugin::RoutingStrategyType RoutingStrategy() const override {
    return s_.strategy;
  }
  void SetID(uint32_t id) override { id_.store(id); }
  void SetIsRemote(bool remote) override { remote_.store(remote); }
  Result<> Stop(std::string_view reason) override {
    Record(fmt::format("stop:{}", reason));
    if (s_.stop_time.count() > 0) std::this_thread::sleep_for(s_.stop_time);
    if (s_.fail_stop) return Fail("plugin refused to stop");
    return {};
  }
  std::string String() const override {
    return fmt::format("{}:{}:v{}:id{}", TypeName(), s_.name, s_.version.String(), ID());
  }
  ::zelk::core::plugin::PluginType Type() const override { return s_.type; }

  void SetLastHit(::zelk::pkg::timefmt::TimePoint t) {
    std::lock_guard lock(mu_);
    last_hit_ = t;
  }
  // "stop:<reason>" and "kill:<reason>" in call order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::atomic<int> checks{0};

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  const Settings s_;
  std::atomic<uint32_t> id_{0};
  std::atomic<bool> remote_;
  mutable std::mutex mu_;
  ::zelk::pkg::timefmt::TimePoint last_hit_ = ::zelk::pkg::timefmt::kZeroTime;
  std::vector<std::string> calls_;
};

}  // namespace zelk::testing::controlv1
