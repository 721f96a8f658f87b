#include "pkg/monitor/monitor.h"

#include <system_error>
#include <utility>

#include "pkg/recovery/recovery.h"

namespace zelk::pkg::monitor {
namespace {

// Calls the target on every tick until stopped.
void Loop(chrono::Clock& clock, const std::shared_ptr<Monitorable>& target,
          std::chrono::nanoseconds period, const log::Entry& entry, const std::stop_token& stop) {
  chrono::TimePoint next = clock.Now() + period;
  while (clock.SleepUntil(next, stop)) {
    try {
      recovery::GoDetached("monitor", entry, [target] { target->OnMonitor(); });
    } catch (const std::system_error& e) {
      entry.With("error", e.what()).Error("could not start monitor call");
    }
    // Drop the ticks that passed while this one was handled.
    chrono::TimePoint now = clock.Now();
    next += period;
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

}  // namespace

Option Option::operator()(PeriodicMonitor& m) const {
  if (fn_ == nullptr) return Option();
  return (*fn_)(m);
}

Option MonitorDurationOption(std::chrono::nanoseconds d) {
  return Option([d](PeriodicMonitor& m) {
    auto previous = std::chrono::nanoseconds(m.duration_ns_.exchange(d.count()));
    return MonitorDurationOption(previous);
  });
}

PeriodicMonitor::PeriodicMonitor(const std::vector<Option>& options, chrono::Clock& clock,
                                 log::Entry log)
    : clock_(clock), log_(std::move(log).With("function", "Start")) {
  ApplyOption(options);
}

PeriodicMonitor::~PeriodicMonitor() { Stop(); }

Option PeriodicMonitor::ApplyOption(const std::vector<Option>& options) {
  Option undo;
  for (const auto& o : options) undo = o(*this);
  return undo;
}

void PeriodicMonitor::Start(std::shared_ptr<Monitorable> target) {
  std::lock_guard lock(mu_);
  if (started_.load()) return;
  std::chrono::nanoseconds period = Duration();
  if (target == nullptr || period <= std::chrono::nanoseconds::zero()) {
    log_.With("interval", period).Error("monitor not started: it needs a target and an interval");
    return;
  }
  started_.store(true);
  thread_ = recovery::Go("monitor", log_,
                         [clock = &clock_, target = std::move(target), period, entry = log_](
                             std::stop_token stop) { Loop(*clock, target, period, entry, stop); });
}

void PeriodicMonitor::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    if (!started_.load() || stopped_) return;
    stopped_ = true;
    thread = std::move(thread_);
  }
  thread.request_stop();
  if (thread.joinable()) thread.join();
}

}  // namespace zelk::pkg::monitor
