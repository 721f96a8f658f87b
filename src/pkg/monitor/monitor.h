// The periodic monitor: calls one target at a fixed interval, each call on a thread of its own.
// Every started monitor of one clock shares a single timer thread; the calls run on guarded
// detached threads, which a call that ends gives back for the next one (pkg/recovery), so an
// idle process with several monitors holds the timer and one parked call thread.
//
//   auto m = std::make_unique<PeriodicMonitor>(
//       std::vector<Option>{MonitorDurationOption(std::chrono::seconds(5))});
//   m->Start(health_checker);  // a std::shared_ptr<Monitorable>
//   ...
//   m->Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/log/log.h"

namespace zelk::pkg::monitor {

// What a monitor calls on every tick.
class Monitorable {
 public:
  virtual ~Monitorable() = default;
  virtual void OnMonitor() = 0;
};

class PeriodicMonitor;

namespace internal {
struct Ticker;
}  // namespace internal

// A change to a monitor. Applying it returns the option that undoes it. An empty option changes
// nothing and undoes nothing.
class Option {
 public:
  using Fn = std::function<Option(PeriodicMonitor&)>;

  Option() = default;
  explicit Option(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  Option operator()(PeriodicMonitor& m) const;
  explicit operator bool() const { return fn_ != nullptr; }

 private:
  std::shared_ptr<const Fn> fn_;
};

class Monitor {
 public:
  virtual ~Monitor() = default;
  // Applies the options in order; returns the undo option of the last one (empty without any).
  virtual Option ApplyOption(const std::vector<Option>& options) = 0;
  // Starts calling `target` every interval. A monitor runs at most once: Start on a started or
  // stopped monitor does nothing.
  virtual void Start(std::shared_ptr<Monitorable> target) = 0;
  // Stops the ticks: no call is handed out once it returns; calls already handed out finish on
  // their own. Does nothing before Start or after the first Stop.
  virtual void Stop() = 0;
};

inline constexpr std::chrono::nanoseconds kDefaultDuration = std::chrono::seconds(5);

// Sets the tick interval; its undo option restores the interval it replaced. The interval in
// force when Start runs is the one used.
Option MonitorDurationOption(std::chrono::nanoseconds d);

class PeriodicMonitor final : public Monitor {
 public:
  // Interval kDefaultDuration, then `options` in order. Ticks follow `clock`; crashes of the
  // monitor thread and of the calls are logged on `log` with "function" = "Start".
  explicit PeriodicMonitor(const std::vector<Option>& options = {},
                           chrono::Clock& clock = chrono::SystemClock(),
                           log::Entry log = log::Entry());
  // Stops the monitor.
  ~PeriodicMonitor() override;

  PeriodicMonitor(const PeriodicMonitor&) = delete;
  PeriodicMonitor& operator=(const PeriodicMonitor&) = delete;

  Option ApplyOption(const std::vector<Option>& options) override;

  // Adds the target to its clock's timer thread (label "monitor"; started with the first monitor
  // of that clock, ended with the last). On every tick the timer hands target->OnMonitor() to a
  // guarded detached thread and goes on, so slow calls overlap and a call that hangs delays no
  // other monitor. Ticks fall on whole intervals from Start; a late timer drops the ticks it
  // missed instead of making them up. Each call shares ownership of `target`, so the target lives
  // as long as any call does. A null target or an interval below one nanosecond is logged and the
  // monitor stays unstarted.
  void Start(std::shared_ptr<Monitorable> target) override;
  // Takes the target off the timer; joins the timer thread when this was its last monitor.
  void Stop() override;

  std::chrono::nanoseconds Duration() const {
    return std::chrono::nanoseconds(duration_ns_.load());
  }

 private:
  friend Option MonitorDurationOption(std::chrono::nanoseconds d);

  chrono::Clock& clock_;
  log::Entry log_;
  std::atomic<int64_t> duration_ns_{kDefaultDuration.count()};
  std::atomic<bool> started_{false};
  std::mutex mu_;  // Start and Stop against each other
  bool stopped_ = false;
  std::shared_ptr<internal::Ticker> ticker_;
  uint64_t id_ = 0;  // of this monitor's entry in ticker_
};

}  // namespace zelk::pkg::monitor
