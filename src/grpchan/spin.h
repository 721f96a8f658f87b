// Short busy waits. Waking a sleeping thread costs tens of microseconds on the machines zelk
// runs on, far more than a whole in-process call; a thread that expects an answer within
// microseconds checks for it for a short while before it sleeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelk::grpchan {

// How long a thread waiting for the other side of a call checks before it sleeps.
inline constexpr std::chrono::microseconds kSpinBudget{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Checks `ready` until it holds (true) or `budget` has passed (false).
template <typename F>
bool SpinUntil(F&& ready, std::chrono::nanoseconds budget = kSpinBudget) {
  if (ready()) return true;
  const auto until = std::chrono::steady_clock::now() + budget;
  // Backing off up to 16 pauses keeps two spinning threads from fighting over one lock.
  unsigned pauses = 1;
  for (unsigned i = 1;; ++i) {
    for (unsigned p = 0; p < pauses; ++p) CpuRelax();
    if (pauses < 16) pauses *= 2;
    if (ready()) return true;
    // Reading the clock costs more than a check; look at it now and then.
    if ((i & 7) == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

// A spin budget that follows the waits it serves. A spin that ends without the event halves it
// (down to none: below a microsecond a spin is not worth starting); a wait that slept but would
// have ended within the longest budget doubles it (from none to a microsecond), up to the
// longest. Waits that keep outlasting the spin soon stop spinning, and short ones bring it back
// step by step, so that a few short waits among long ones do not each buy a long spin. Safe from
// any thread; its reads and updates are relaxed, a budget a moment stale costs at most one spin.
class AdaptiveSpin {
 public:
  explicit AdaptiveSpin(std::chrono::nanoseconds longest = kSpinBudget)
      : longest_(longest.count()), ns_(longest.count()) {}

  std::chrono::nanoseconds budget() const {
    return std::chrono::nanoseconds(ns_.load(std::memory_order_relaxed));
  }
  // A spin of `spent` (the budget it had) ended without the event.
  void Missed(std::chrono::nanoseconds spent) {
    const int64_t half = spent.count() / 2;
    ns_.store(half < 1000 ? 0 : half, std::memory_order_relaxed);
  }
  // A wait ended after `waited` in all, sleeping included.
  void Waited(std::chrono::nanoseconds waited) {
    if (waited.count() >= longest_) return;
    const int64_t ns = ns_.load(std::memory_order_relaxed);
    if (ns < longest_) {
      ns_.store(std::min(longest_, std::max<int64_t>(2 * ns, 1000)), std::memory_order_relaxed);
    }
  }

 private:
  const int64_t longest_;
  std::atomic<int64_t> ns_;
};

}  // namespace zelk::grpchan
