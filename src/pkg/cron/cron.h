// Cron entries with a seconds field: the parser, and the next fire time of an entry in a time zone.
//
//   auto entry = cron::Parse("0 30 2 * * *");             // Result<cron::Schedule>, local zone
//   std::optional<TimePoint> next = entry->Next(now);      // strictly after now
//
// Entry forms:
//   - five or six fields separated by blanks: second, minute, hour, day of month, month and an
//     optional day of week (missing: any day). Ranges: second and minute 0-59, hour 0-23, day of
//     month 1-31, month 1-12 or JAN-DEC, day of week 0-6 from Sunday or SUN-SAT (names in any
//     case). Each field is a comma list of items: "*", "?" (the two day fields only), "a", "a-b",
//     "*/n", "a/n" (a to the field's maximum), "a-b/n".
//   - the descriptors "@yearly" and "@annually" (0 0 0 1 1 *), "@monthly" (0 0 0 1 * *), "@weekly"
//     (0 0 0 * * 0), "@daily" and "@midnight" (0 0 0 * * *), "@hourly" (0 0 * * * *);
//   - "@every " and a positive duration text ("@every 1m30s"): fires that long after the second
//     it is asked from; durations count in whole seconds, at least one.
// When both day fields are restricted (neither is a bare "*" or "?"), a day that matches either
// fires. Entries that can never fire (day 30 of February) are refused.
//
// Fire times follow the zone's wall clock. Across daylight-saving changes an entry whose hour
// field names every hour keeps its rhythm in real time (an hourly entry fires at both 02:00 of
// the night the clock goes back, and skips the hour that does not exist); an entry with fixed
// hours fires once when the clock goes back (at the first pass) and, when its time falls in the
// hour skipped, at the first instant after the gap (03:00 for 02:30).
//
// A Schedule is an immutable value; copies share the parsed entry and Next is safe to call from
// any thread. Next jumps field by field, so a call costs microseconds even for entries that fire
// once in years.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/cron/zone.h"
#include "pkg/errors/errors.h"

namespace zelk::pkg::cron {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

class Schedule {
 public:
  // The first fire time strictly after `after`; std::nullopt when none is left before the end
  // of the time points' range (year 2262).
  std::optional<TimePoint> Next(TimePoint after) const;

  const std::string& Entry() const;
  const Location& Zone() const;

  struct Spec;

 private:
  friend Result<Schedule> Parse(std::string_view entry, Location zone);
  explicit Schedule(std::shared_ptr<const Spec> spec) : spec_(std::move(spec)) {}
  std::shared_ptr<const Spec> spec_;
};

// Parses an entry whose fire times are reckoned in `zone`. Errors read
// `invalid cron entry "<entry>": <reason>`, for instance
//   expected 5 or 6 fields, found 4
//   minute: 60 is out of range 0-59
//   hour: range 5-2 is reversed
//   second: step must be above 0 in "*/0"
//   month: unknown word "FOO"
//   second: "?" is only allowed in the day-of-month and day-of-week fields
//   it never fires: no month given has the days of month given
//   unknown descriptor "@often"
//   @every needs a positive duration
Result<Schedule> Parse(std::string_view entry, Location zone = Location::Local());

}  // namespace zelk::pkg::cron
