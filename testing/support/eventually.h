// Waiting in tests for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zelk::testing::support {

// Checks `pred` until it holds (true) or `timeout` passed (false). The first few milliseconds it
// checks again at once, since most conditions come true within microseconds and some tests want
// to act while other threads are still busy; after that it checks every 10 ms so that a slow
// condition does not hold a core.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  constexpr auto kBusy = std::chrono::milliseconds(5);
  constexpr auto kPause = std::chrono::milliseconds(10);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) return false;
    if (now - start < kBusy) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(kPause);
    }
  }
  return true;
}

}  // namespace zelk::testing::support
