// CronSchedule: fires at the times of a cron entry (pkg/cron: seconds first, descriptors,
// "@every"), reckoned in the daemon's local zone unless told otherwise. It never ends; its first
// firing after a start is the entry's next fire time, not the moment of the start.
//
//   auto s = NewCronSchedule("*/5 * * * * *");
//   s->Validate();          // "Cron entry is missing", or the parser's error
//   s->Wait(last, ctx);     // sleeps to the next fire time after now; counts the ones missed
//
// The entry is parsed again at the first Wait (the schedule is then enabled and stays so); a
// refusal there makes the schedule's state error for good and is returned in the response
// without sleeping.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/chrono/clock.h"
#include "pkg/cron/cron.h"
#include "pkg/schedule/schedule.h"

namespace zelk::pkg::schedule {

class CronSchedule final : public Schedule {
 public:
  explicit CronSchedule(std::string entry, chrono::Clock& clock = chrono::SystemClock(),
                        cron::Location zone = cron::Location::Local());
  CronSchedule(const CronSchedule& other);
  CronSchedule& operator=(const CronSchedule&) = delete;

  // The cron entry as given.
  const std::string& Entry() const { return entry_; }
  const cron::Location& Zone() const { return zone_; }

  ScheduleState GetState() const override { return state_.load(); }
  // "Cron entry is missing" for an empty entry, else the parser's error unchanged; the state is
  // left as it is.
  Result<> Validate() override;
  Result<Response> Wait(TimePoint last_fire_time, const sync::Context& ctx) override;
  std::unique_ptr<Schedule> Clone() const override;

 private:
  const std::string entry_;
  chrono::Clock* clock_;
  const cron::Location zone_;
  std::atomic<ScheduleState> state_{ScheduleState::kActive};
  mutable std::mutex mu_;
  bool enabled_ = false;
  std::optional<cron::Schedule> schedule_;
};

std::unique_ptr<CronSchedule> NewCronSchedule(std::string entry,
                                              chrono::Clock& clock = chrono::SystemClock(),
                                              cron::Location zone = cron::Location::Local());

}  // namespace zelk::pkg::schedule
