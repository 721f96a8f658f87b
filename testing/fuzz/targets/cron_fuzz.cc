// Cron entries: the parser, and the next fire times of what it accepts, in UTC and in a zone with
// daylight-saving changes. Each fire time is later than the instant it was asked from.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/cron/cron.h"
#include "pkg/cron/zone.h"
#include "testing/fuzz/fuzz_support.h"

namespace cron = zelk::pkg::cron;

namespace {

using std::chrono::seconds;

void Walk(const cron::Schedule& schedule) {
  // A winter night, the night the clocks go forward in Europe, the last representable years.
  for (int64_t start : {int64_t{1700000000}, int64_t{1711846800}, int64_t{9200000000}}) {
    cron::TimePoint at{seconds(start)};
    for (int i = 0; i < 3; ++i) {
      std::optional<cron::TimePoint> next = schedule.Next(at);
      if (!next) break;
      ZELK_FUZZ_CHECK(*next > at, "the next fire time is after the instant asked from");
      at = *next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  static const cron::Location berlin = [] {
    auto rule = cron::Location::FromPosixRule("CET-1CEST,M3.5.0,M10.5.0/3");
    return rule ? *rule : cron::Location::UTC();
  }();
  const std::string_view entry = zelk::testing::fuzz::Text(data, size);
  if (auto s = cron::Parse(entry, cron::Location::UTC())) {
    ZELK_FUZZ_CHECK(s->Entry() == entry, "the schedule keeps its entry");
    Walk(*s);
  }
  if (auto s = cron::Parse(entry, berlin)) Walk(*s);
  return 0;
}
