#include "control/v2/plugin/healthcheck/healthcheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::control::v2::plugin::healthcheck {
namespace {

const Result<> kFailed = Fail("ping failed");
const Result<> kOk;

// The verdicts of a run of outcomes: "" for success, else the error's text.
std::vector<std::string> Feed(HealthCheckMonitor& m, const std::vector<Result<>>& outcomes) {
  std::vector<std::string> got;
  for (const auto& o : outcomes) {
    auto r = m.HandleHealthCheck(o);
    got.push_back(r ? "" : r.error().Text());
  }
  return got;
}

constexpr char kMissed[] = "maximum number of health checks missed";
constexpr char kLimit[] = "maximum number of consequtive failures";

TEST(HealthCheckMonitorTest, VerdictsOfRunsOfOutcomes) {
  struct Case {
    const char* name;
    int64_t max_missed;
    int64_t max_consecutive;
    std::vector<Result<>> outcomes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"defaults, five failures",
       3,
       -1,
       {kFailed, kFailed, kFailed, kFailed, kFailed},
       {"", "", kMissed, "", ""}},
      {"a success resets the count",
       3,
       -1,
       {kFailed, kFailed, kOk, kFailed, kFailed, kFailed},
       {"", "", "", "", "", kMissed}},
      {"limit then for ever",
       1,
       2,
       {kFailed, kFailed, kOk, kFailed, kOk},
       {kMissed, kLimit, kLimit, kLimit, kLimit}},
      {"a success resets the restart count too",
       2,
       2,
       {kFailed, kFailed, kOk, kFailed, kFailed, kFailed, kFailed},
       {"", kMissed, "", "", kMissed, "", kLimit}},
      {"a limit of 0 never triggers", 0, 1, {kFailed, kFailed, kFailed}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    DefaultHealthCheckMonitor m(c.max_missed, c.max_consecutive);
    EXPECT_EQ(Feed(m, c.outcomes), c.want) << c.name;
  }
}

TEST(HealthCheckMonitorTest, ErrorsKeepTheirIdentity) {
  DefaultHealthCheckMonitor m(1, 2);
  auto first = m.HandleHealthCheck(kFailed);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(ErrMissedLimit()));
  auto second = m.HandleHealthCheck(kFailed);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrFailureLimit()));
  EXPECT_EQ(ErrNoController().Text(), "plugin has no controller");
  EXPECT_EQ(ErrUnhandledState().Text(), "unhandled plugin state");
}

}  // namespace
}  // namespace zelk::control::v2::plugin::healthcheck
