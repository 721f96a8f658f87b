#include "control/v2/plugin/healthcheck/healthcheck.h"

namespace zelk::control::v2::plugin::healthcheck {

const Error& ErrNoController() {
  static const Error& e = *new Error("plugin has no controller");
  return e;
}

const Error& ErrUnhandledState() {
  static const Error& e = *new Error("unhandled plugin state");
  return e;
}

const Error& ErrMissedLimit() {
  static const Error& e = *new Error("maximum number of health checks missed");
  return e;
}

const Error& ErrFailureLimit() {
  static const Error& e = *new Error("maximum number of consequtive failures");
  return e;
}

Result<> DefaultHealthCheckMonitor::HandleHealthCheck(const Result<>& outcome) {
  std::lock_guard lock(mu_);
  if (maxFailuresLimitReached_) return Fail(ErrFailureLimit());
  if (outcome) {
    consecutiveFailures_ = 0;
    missedHealthChecks_ = 0;
    return {};
  }
  ++missedHealthChecks_;
  if (missedHealthChecks_ != maxHealthChecksMissed_) return {};
  missedHealthChecks_ = 0;
  ++consecutiveFailures_;
  if (maxConsecutiveFailures_ > 0 && consecutiveFailures_ == maxConsecutiveFailures_) {
    maxFailuresLimitReached_ = true;
    return Fail(ErrFailureLimit());
  }
  return Fail(ErrMissedLimit());
}

}  // namespace zelk::control::v2::plugin::healthcheck
