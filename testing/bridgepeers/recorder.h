// An accumulator that keeps what an input reports, for tests: measurements, errors, and how many
// hand-overs they came in.
//
//   auto acc = std::make_shared<Recorder>();
//   ASSERT_TRUE(input.Gather(*acc));
//   auto m = acc->Find("nginx");      // the first measurement of that name, or nullopt
//   EXPECT_TRUE(acc->WaitFor(1000, 30s));   // for service inputs: at least 1000 measurements
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"

namespace zelk::testing::bridgepeers {

namespace inputs = ::zelk::plugins::bridge::inputs;

class Recorder final : public inputs::Accumulator {
 public:
  void AddFields(std::string name, inputs::Fields fields, inputs::Tags tags,
                 std::optional<inputs::TimePoint> time) override {
    AddMetric({std::move(name), std::move(fields), std::move(tags),
               time.value_or(inputs::TimePoint::clock::now())});
  }
  void AddMetric(inputs::Metric m) override {
    std::lock_guard lock(mu_);
    metrics_.push_back(std::move(m));
    ++batches_;
    cv_.notify_all();
  }
  void AddMetrics(std::vector<inputs::Metric> ms) override {
    std::lock_guard lock(mu_);
    largest_batch_ = std::max(largest_batch_, ms.size());
    for (auto& m : ms) metrics_.push_back(std::move(m));
    ++batches_;
    cv_.notify_all();
  }
  void SetPrecision(std::chrono::nanoseconds) override {}
  void AddError(std::optional<Error> err) override {
    if (!err) return;
    std::lock_guard lock(mu_);
    errors_.push_back(err->Text());
    cv_.notify_all();
  }

  std::vector<inputs::Metric> Metrics() const {
    std::lock_guard lock(mu_);
    return metrics_;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::optional<inputs::Metric> Find(const std::string& name) const {
    std::lock_guard lock(mu_);
    for (const auto& m : metrics_) {
      if (m.name == name) return m;
    }
    return std::nullopt;
  }
  size_t Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t LargestBatch() const {
    std::lock_guard lock(mu_);
    return largest_batch_;
  }
  // Waits until at least `count` measurements came; false when they did not in time.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return metrics_.size() >= count; });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    metrics_.clear();
    errors_.clear();
    batches_ = 0;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<inputs::Metric> metrics_;
  std::vector<std::string> errors_;
  size_t batches_ = 0;
  size_t largest_batch_ = 0;
};

}  // namespace zelk::testing::bridgepeers
