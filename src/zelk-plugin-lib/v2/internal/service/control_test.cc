/*
 * Calls the control service directly, with no server between, and reads the error queue as the
 * runner would. The monitor's progress is followed through the warnings it logs, which Missed()
 * picks from the captured log. Time is real here, with short periods, so the checks poll or leave
 * room for a slow machine. Cancelling the context stands for the end of serving.
 */
#include "zelk-plugin-lib/v2/internal/service/control.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/select.h"
#include "testing/support/eventually.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

using namespace std::chrono_literals;
namespace log = pkg::log;

// The "missed" counts of the "Ping timeout occurred" entries so far.
std::vector<int64_t> Missed(const log::MemorySink& sink) {
  std::vector<int64_t> out;
  for (const log::Record& r : sink.WithMessage("Ping timeout occurred")) {
    out.push_back(r.fields.at("missed").AsUint());
  }
  return out;
}

TEST(ControlServiceTest, MissedPingsEndThePlugin) {
  auto sink = log::CaptureForTest();
  ErrorQueue errs(0);
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
  auto control = newControlService(ctx, errs, 100ms, 3);
  const auto start = std::chrono::steady_clock::now();
  std::optional<Error> err = errs.Recv();
  ASSERT_TRUE(err);
  // Three periods of 100ms must pass before the report, so it can't come before 300ms; later is
  // allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(err->Text(), "ping message missed 3 times (timeout: 100ms)");
  // Each missed period logs its own warning, including the third, which also ends the watch.
  EXPECT_EQ(Missed(*sink), (std::vector<int64_t>{1, 2, 3}));
  const auto first = sink->WithMessage("Ping timeout occurred").front();
  EXPECT_EQ(first.level, log::Level::kWarning);
  EXPECT_EQ(first.fields.at("max").AsUint(), 3u);
  EXPECT_EQ(first.fields.at("layer").AsString(), "lib");
  EXPECT_EQ(first.fields.at("module").AsString(), "plugin-rpc");
  EXPECT_EQ(first.fields.at("service").AsString(), "Control");
  cancel();
}

TEST(ControlServiceTest, APingStartsANewPeriod) {
  auto sink = log::CaptureForTest();
  ErrorQueue errs(0);
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
  auto control = newControlService(ctx, errs, 150ms, 2);
  // The first miss has to be logged before the ping, so that the ping has a count to reset. With a
  // maximum of 2, another miss without a ping would end the watch.
  ASSERT_TRUE(testing::support::Eventually([&] { return Missed(*sink).size() == 1; }, 5s));
  ASSERT_TRUE(control->Ping(pkg::sync::Context(), {}));
  ASSERT_TRUE(testing::support::Eventually([&] { return Missed(*sink).size() == 2; }, 5s));
  // The count started again after the ping: 1, ping, 1, then 2 ends it.
  std::optional<Error> err = errs.Recv();
  ASSERT_TRUE(err);
  // Had the ping not reset the count, the log would read 1, 2.
  EXPECT_EQ(Missed(*sink), (std::vector<int64_t>{1, 1, 2}));
  cancel();
}

TEST(ControlServiceTest, AWatchOfZeroNeverEnds) {
  // Either value being 0 is enough to switch the watch off, so each is tried with the other one
  // set.
  for (auto [timeout, max] :
       {std::pair{0ns, uint64_t{3}}, std::pair{std::chrono::nanoseconds(20ms), uint64_t{0}}}) {
    auto sink = log::CaptureForTest();
    ErrorQueue errs(0);
    auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
    auto control = newControlService(ctx, errs, timeout, max);
    std::optional<Error> got;
    // Case 1 is the 300ms timer, so no error came, although about 15 periods of 20ms fit into that
    // time in the second round.
    EXPECT_EQ(pkg::sync::Select().Recv(errs, &got).After(300ms).Run(), 1);
    // Neither context has ended at this point, so Ping returns because the monitor still takes
    // pings with the watch off.
    EXPECT_TRUE(control->Ping(pkg::sync::Context(), {}));  // still answered
    EXPECT_TRUE(Missed(*sink).empty());
    cancel();
  }
}

TEST(ControlServiceTest, KillIsTakenOnceAndLaterCallsAnswerAtOnce) {
  auto sink = log::CaptureForTest();
  ErrorQueue errs(0);
  auto [ctx, cancel] = pkg::sync::WithCancel(pkg::sync::Context());
  auto control = newControlService(ctx, errs, 6s, 3);
  // Kill needs its own thread: the queue is unbuffered, so the call stays blocked until Recv below
  // takes the request.
  std::jthread killer([&] { EXPECT_TRUE(control->Kill(pkg::sync::Context(), {})); });
  std::optional<Error> err = errs.Recv();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameIdentity(KillRequest()));
  EXPECT_EQ(err->Text(), "kill requested");
  killer.join();
  EXPECT_TRUE(sink->Contains("GRPC Kill() received"));
  cancel();
  // Nobody reads the queue any more: a second Kill and a Ping answer at once.
  const auto start = std::chrono::steady_clock::now();
  // These calls carry contexts that don't end, so the cancelled serving context is what releases
  // them.
  EXPECT_TRUE(control->Kill(pkg::sync::Context(), {}));
  EXPECT_TRUE(control->Ping(pkg::sync::Context(), {}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ControlServiceTest, AKillWhoseCallerLeavesAnswers) {
  ErrorQueue errs(0);
  // Serving doesn't end here and nobody reads the queue, so the call's 50ms limit is the one thing
  // that can release Kill. The monitor is later stopped by the service's destructor.
  auto control = newControlService(pkg::sync::Context(), errs, 0ns, 0);
  auto [call, cancel_call] = pkg::sync::WithTimeout(pkg::sync::Context(), 50ms);
  EXPECT_TRUE(control->Kill(call, {}));  // nobody takes the request; the call's end answers it
  cancel_call();
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::service
