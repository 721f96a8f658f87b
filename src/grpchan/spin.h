// Short busy waits. Waking a sleeping thread costs tens of microseconds on the machines zelk
// runs on, far more than a whole in-process call; a thread that expects an answer within
// microseconds checks for it for a short while before it sleeps.
#pragma once

#include <chrono>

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

}  // namespace zelk::grpchan
