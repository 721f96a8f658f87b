// The daemon's own zone: a program of its own, so TZ is set before anything reads the local zone.
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "pkg/schedule/cron_schedule.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::pkg::schedule {
namespace {

using namespace std::chrono_literals;

class BerlinEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test; the last argument 1 replaces a TZ inherited from the environment.
  void SetUp() override { setenv("TZ", "Europe/Berlin", 1); }
};
// Registered during static initialisation, ahead of main; googletest owns the object and deletes
// it.
const auto* const kBerlin = ::testing::AddGlobalTestEnvironment(new BerlinEnvironment);

TimePoint Utc(std::string_view rfc3339) { return timefmt::ParseRFC3339(rfc3339).value(); }

TEST(LocalZone, CronReckonsInTheZoneOfTZ) {
  chrono::FakeClock clock(Utc("2024-03-30T12:00:00Z"));
  auto s = NewCronSchedule("0 30 2 * * *", clock);
  // July is summer time in Berlin, UTC+2, hence 7200 seconds; the nanosecond count is divided down
  // to the seconds OffsetAt takes here.
  EXPECT_EQ(
      s->Zone().OffsetAt(Utc("2024-07-01T00:00:00Z").time_since_epoch().count() / 1'000'000'000),
      7200);
  auto waited = std::async(
      std::launch::async, [&] { return s->Wait(timefmt::kZeroTime, sync::Context::Background()); });
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  // 02:30 is skipped that night, so the firing falls at 03:00+02:00; one nanosecond earlier the
  // Wait must still sleep.
  clock.Set(Utc("2024-03-31T03:00:00+02:00") - 1ns);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ns);
  auto r = waited.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->LastTime(), Utc("2024-03-31T01:00:00Z"));
}

}  // namespace
}  // namespace zelk::pkg::schedule
