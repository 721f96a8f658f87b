// StreamingSchedule: the schedule of a streaming task, which the plugin's stream drives instead;
// it is always active and its Wait returns at once with the empty response.
#pragma once

#include <memory>

#include "pkg/schedule/schedule.h"

namespace zelk::pkg::schedule {

class StreamingSchedule final : public Schedule {
 public:
  ScheduleState GetState() const override { return ScheduleState::kActive; }
  Result<> Validate() override { return {}; }
  Result<Response> Wait(TimePoint, const sync::Context&) override { return Response(); }
  std::unique_ptr<Schedule> Clone() const override { return std::make_unique<StreamingSchedule>(); }
};

}  // namespace zelk::pkg::schedule
