#include "pkg/schedule/cron_schedule.h"

#include <utility>

#include "pkg/schedule/internal.h"

namespace zelk::pkg::schedule {

CronSchedule::CronSchedule(std::string entry, chrono::Clock& clock, cron::Location zone)
    : entry_(std::move(entry)), clock_(&clock), zone_(std::move(zone)) {}

CronSchedule::CronSchedule(const CronSchedule& other)
    : entry_(other.entry_), clock_(other.clock_), zone_(other.zone_), state_(other.state_.load()) {
  std::lock_guard lock(other.mu_);
  enabled_ = other.enabled_;
  schedule_ = other.schedule_;
}

std::unique_ptr<Schedule> CronSchedule::Clone() const {
  return std::make_unique<CronSchedule>(*this);
}

std::unique_ptr<CronSchedule> NewCronSchedule(std::string entry, chrono::Clock& clock,
                                              cron::Location zone) {
  return std::make_unique<CronSchedule>(std::move(entry), clock, std::move(zone));
}

Result<> CronSchedule::Validate() {
  if (entry_.empty()) return Fail("Cron entry is missing");
  auto parsed = cron::Parse(entry_, zone_);
  if (!parsed) return Unexpected(parsed.error());
  return {};
}

Result<Response> CronSchedule::Wait(TimePoint last_fire_time, const sync::Context& ctx) {
  if (ctx.IsDone()) return Fail(internal::Ended(ctx));
  TimePoint now = clock_->Now();
  if (timefmt::IsZero(last_fire_time)) last_fire_time = now;

  std::optional<cron::Schedule> schedule;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) {
      auto parsed = cron::Parse(entry_, zone_);
      if (!parsed) {
        state_ = ScheduleState::kError;
        return Response(ScheduleState::kError, 0, now, parsed.error());
      }
      schedule_ = std::move(*parsed);
      enabled_ = true;
    }
    schedule = schedule_;
  }

  // Every fire time after the last firing that has passed by now was missed; a last firing
  // after now (the clock went back) misses none.
  uint64_t missed = 0;
  for (auto t = schedule->Next(last_fire_time); t && *t <= now; t = schedule->Next(*t)) ++missed;

  auto next = schedule->Next(now);
  if (!next) {
    state_ = ScheduleState::kError;
    return Response(ScheduleState::kError, missed, now,
                    Errorf("cron entry \"{}\" has no fire time left", entry_));
  }
  if (!clock_->SleepUntil(*next, ctx)) return Fail(internal::Ended(ctx));
  return Response(state_.load(), missed, clock_->Now());
}

}  // namespace zelk::pkg::schedule
