// The health-check monitor of a plugin instance: turns failed liveness pings into the decision to
// restart the instance or to give up on it.
//
//   DefaultHealthCheckMonitor monitor(/*max_missed=*/3, /*max_consecutive=*/-1);
//   Result<> verdict = monitor.HandleHealthCheck(ping_result);
//   if (!verdict && verdict.error().Is(ErrMissedLimit())) restart();
//   if (!verdict && verdict.error().Is(ErrFailureLimit())) give_up();
//
// Each `max_missed`-th failure in a row asks for a restart; the `max_consecutive`-th such request
// (when above 0) is replaced by the failure limit, which then holds for the monitor's life. A
// success resets both counts. The counts are compared for equality, so limits of 0 or less never
// trigger.
#pragma once

#include <cstdint>
#include <mutex>

#include "pkg/errors/errors.h"

namespace zelk::control::v2::plugin::healthcheck {

// The errors of this room, compared by identity (err.Is(...)).
const Error& ErrNoController();    // "plugin has no controller"
const Error& ErrUnhandledState();  // "unhandled plugin state"
const Error& ErrMissedLimit();     // "maximum number of health checks missed"
const Error& ErrFailureLimit();    // "maximum number of consequtive failures"

class HealthCheckMonitor {
 public:
  virtual ~HealthCheckMonitor() = default;
  // Takes the outcome of one health check (success, or the ping's error) and answers success or
  // the limit that was reached.
  virtual Result<> HandleHealthCheck(const Result<>& outcome) = 0;
};

class DefaultHealthCheckMonitor final : public HealthCheckMonitor {
 public:
  DefaultHealthCheckMonitor(int64_t max_health_checks_missed, int64_t max_consecutive_failures)
      : maxHealthChecksMissed_(max_health_checks_missed),
        maxConsecutiveFailures_(max_consecutive_failures) {}

  Result<> HandleHealthCheck(const Result<>& outcome) override;

 private:
  // Only the health-check action feeds a monitor, one check at a time; the lock keeps the
  // counts whole should two callers ever meet.
  std::mutex mu_;
  int64_t consecutiveFailures_ = 0;
  int64_t missedHealthChecks_ = 0;
  const int64_t maxHealthChecksMissed_;
  const int64_t maxConsecutiveFailures_;
  bool maxFailuresLimitReached_ = false;
};

}  // namespace zelk::control::v2::plugin::healthcheck
