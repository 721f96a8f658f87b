// A handler of the in-process event bus that keeps every event it is given, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/gomit/gomit.h"

namespace zelk::testing::support {

// Register it on a bus (as a std::shared_ptr) and ask what arrived; deliveries come on threads of
// the bus, so every read takes the lock.
class EventRecorder final : public pkg::gomit::Handler {
 public:
  void HandleGomitEvent(const pkg::gomit::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // How many events of namespace `ns` arrived so far.
  int Count(std::string_view ns) const {
    std::lock_guard lock(mu_);
    return CountLocked(ns);
  }
  // Waits until `n` events of namespace `ns` have arrived; false when `timeout` passed first.
  bool WaitFor(std::string_view ns, int n,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(ns) >= n; });
  }
  // Every event so far, in the order of arrival.
  std::vector<pkg::gomit::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events of namespace `ns` so far, in the order of arrival.
  std::vector<pkg::gomit::Event> Of(std::string_view ns) const {
    std::lock_guard lock(mu_);
    std::vector<pkg::gomit::Event> out;
    for (const auto& e : events_) {
      if (e.Namespace() == ns) out.push_back(e);
    }
    return out;
  }

 private:
  int CountLocked(std::string_view ns) const {
    int n = 0;
    for (const auto& e : events_) n += e.Namespace() == ns ? 1 : 0;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<pkg::gomit::Event> events_;
};

}  // namespace zelk::testing::support
