/*
 * Tells the time and puts threads to sleep until a given moment, in real time or on a clock moved
 * by hand. A real wait turns its target into a steady-clock deadline. The fake clock files each
 * sleeper in an ordered map under its target time and parks it on a signal; Advance and Set move
 * the time, close the signals that fell due and drop their entries. mu_ guards both the time and
 * the map.
 */
#include "pkg/chrono/clock.h"

#include <algorithm>

#include "pkg/sync/select.h"

namespace zelk::pkg::chrono {
namespace {

std::chrono::steady_clock::time_point RealDeadline(TimePoint when) {
  auto left = when - Now();
  return std::chrono::steady_clock::now() + std::max(left, std::chrono::nanoseconds(0));
}

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return chrono::Now(); }

  bool SleepUntil(TimePoint when, const sync::Context& ctx) override {
    if (ctx.IsDone()) return false;
    return sync::Select().Done(ctx).Until(RealDeadline(when)).Run() == 1;
  }

  bool SleepUntil(TimePoint when, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, RealDeadline(when), [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  // Never deleted, so the reference stays usable while other statics are being destroyed.
  static Clock* clock = new RealClock();
  return *clock;
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(TimePoint when, const sync::Context& ctx) {
  return Sleep(when, ctx, nullptr);
}

bool FakeClock::SleepUntil(TimePoint when, std::stop_token stop) {
  sync::Signal stopped;
  // Turns a stop request into a closed signal, which Sleep can wait for beside `due`.
  std::stop_callback on_stop(stop, [stopped] { stopped.Close(); });
  return Sleep(when, sync::Context::Background(), &stopped);
}

bool FakeClock::Sleep(TimePoint when, const sync::Context& ctx, const sync::Signal* stopped) {
  if (ctx.IsDone() || (stopped != nullptr && stopped->IsClosed())) return false;
  sync::Signal due;
  std::multimap<TimePoint, sync::Signal>::iterator entry;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that Advance takes, so the time cannot pass `when` between this check
    // and the insertion and leave a sleeper that nobody wakes.
    if (now_ >= when) return true;
    entry = sleepers_.emplace(when, due);
    cv_.notify_all();
  }
  sync::Select wait;
  wait.Closed(due).Done(ctx);
  if (stopped != nullptr) wait.Closed(*stopped);
  // Run gives the index of the case that ended the wait, in the order added: 0 is `due`.
  bool reached = wait.Run() == 0;
  std::lock_guard lock(mu_);
  // Advance takes the entry away when it wakes the sleeper; otherwise it is still ours to remove.
  if (!due.IsClosed()) sleepers_.erase(entry);
  cv_.notify_all();
  return reached;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  WakeDueLocked();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  now_ = t;
  WakeDueLocked();
}

void FakeClock::WakeDueLocked() {
  // upper_bound keeps entries equal to now_ in the range, so a sleeper due exactly now wakes too.
  auto end = sleepers_.upper_bound(now_);
  for (auto it = sleepers_.begin(); it != end; ++it) it->second.Close();
  sleepers_.erase(sleepers_.begin(), end);
  cv_.notify_all();
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_.size() >= n; });
}

}  // namespace zelk::pkg::chrono
