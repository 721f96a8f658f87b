#include "pkg/monitor/monitor.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include "pkg/recovery/recovery.h"

namespace zelk::pkg::monitor {

// The loop that ticks every started monitor of one clock. It sleeps until the earliest monitor's
// next tick and hands each due call to a guarded detached thread, so a call that hangs holds only
// its own thread: the other monitors, and the same monitor's next ticks, go on. The loop exists
// while at least one monitor of its clock is started; the last Stop ends and joins it.
namespace internal {

struct Ticker {
  struct Entry {
    uint64_t id;
    std::shared_ptr<Monitorable> target;
    std::chrono::nanoseconds period;
    chrono::TimePoint next;
    log::Entry log;
  };

  explicit Ticker(chrono::Clock& c) : clock(c) {}

  chrono::Clock& clock;
  std::mutex mu;  // everything below
  std::vector<Entry> entries;
  uint64_t last_id = 0;
  bool quit = false;
  // Stopped to wake the loop out of its sleep when the monitors change.
  std::stop_source wake;
  std::jthread thread;

  void Run();
};

}  // namespace internal

namespace {

using internal::Ticker;

// The running tickers by clock. Never destroyed: a monitor may stop while the process ends.
struct Tickers {
  std::mutex mu;
  std::map<const chrono::Clock*, std::shared_ptr<Ticker>> by_clock;
};

Tickers& AllTickers() {
  static auto* t = new Tickers();
  return *t;
}

}  // namespace

void internal::Ticker::Run() {
  std::unique_lock lock(mu);
  while (!quit) {
    chrono::TimePoint wake_at = chrono::TimePoint::max();
    for (Entry& e : entries) {
      if (e.next <= clock.Now()) {
        try {
          recovery::GoDetached("monitor", e.log, [target = e.target] { target->OnMonitor(); });
        } catch (const std::system_error& err) {
          e.log.With("error", err.what()).Error("could not start monitor call");
        }
        // Drop the ticks that passed while this one was handled.
        chrono::TimePoint now = clock.Now();
        e.next += e.period;
        if (e.next <= now) e.next += ((now - e.next) / e.period + 1) * e.period;
      }
      wake_at = std::min(wake_at, e.next);
    }
    wake = std::stop_source();
    std::stop_token woken = wake.get_token();
    lock.unlock();
    clock.SleepUntil(wake_at, woken);
    lock.lock();
  }
}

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
  Tickers& all = AllTickers();
  std::lock_guard all_lock(all.mu);
  std::shared_ptr<Ticker>& ticker = all.by_clock[&clock_];
  const bool first = ticker == nullptr;
  if (first) ticker = std::make_shared<Ticker>(clock_);
  {
    std::lock_guard ticker_lock(ticker->mu);
    id_ = ++ticker->last_id;
    ticker->entries.push_back(
        Ticker::Entry{id_, std::move(target), period, clock_.Now() + period, log_});
    ticker->wake.request_stop();
  }
  if (first) {
    try {
      ticker->thread = recovery::Go("monitor", log_, [t = ticker.get()] { t->Run(); });
    } catch (...) {
      all.by_clock.erase(&clock_);
      throw;
    }
  }
  ticker_ = ticker;
  started_.store(true);
}

void PeriodicMonitor::Stop() {
  std::shared_ptr<Ticker> ticker;
  {
    std::lock_guard lock(mu_);
    if (!started_.load() || stopped_) return;
    stopped_ = true;
    ticker = std::move(ticker_);
  }
  std::shared_ptr<Monitorable> target;  // let go of outside the locks
  std::jthread loop;
  {
    Tickers& all = AllTickers();
    std::lock_guard all_lock(all.mu);
    std::lock_guard ticker_lock(ticker->mu);
    auto it = std::find_if(ticker->entries.begin(), ticker->entries.end(),
                           [&](const Ticker::Entry& e) { return e.id == id_; });
    if (it != ticker->entries.end()) {
      target = std::move(it->target);
      ticker->entries.erase(it);
    }
    if (ticker->entries.empty()) {
      ticker->quit = true;
      loop = std::move(ticker->thread);
      auto found = all.by_clock.find(&clock_);
      if (found != all.by_clock.end() && found->second == ticker) all.by_clock.erase(found);
    }
    ticker->wake.request_stop();
  }
  if (loop.joinable()) loop.join();
}

}  // namespace zelk::pkg::monitor
