#include "plugins/zelk-plugin-collector-psutil/cpu.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hoststat/fake_reader.h"

namespace zelk::plugins::psutil {
namespace {

using hoststat::CPUTimesStat;
using zelk::testing::hoststat::FakeReader;
using zelk::testing::hoststat::Op;

// A sample whose ten times add up to `total`: user, idle and the rest in system.
CPUTimesStat Sample(std::string cpu, double user, double idle, double total) {
  return CPUTimesStat{
      .cpu = std::move(cpu), .user = user, .system = total - user - idle, .idle = idle};
}

TEST(PsutilCPUPercentageTest, SharesOfTheGrowth) {
  // user 10 -> 40 and idle 50 -> 100 of a total 100 -> 200.
  const TimesStatPercentage p =
      calculatePercentage(Sample("cpu", 10, 50, 100), Sample("cpu1", 40, 100, 200));
  EXPECT_EQ(p.CPU, "cpu1");
  EXPECT_DOUBLE_EQ(p.User, 30);
  EXPECT_DOUBLE_EQ(p.Idle, 50);
  EXPECT_DOUBLE_EQ(p.System, 20);
  EXPECT_DOUBLE_EQ(p.Utilization, 50);
  EXPECT_EQ(p.Nice, 0);

  // Equal readings: nothing grew.
  const CPUTimesStat same = Sample("cpu", 10, 50, 100);
  const TimesStatPercentage zero = calculatePercentage(same, same);
  EXPECT_EQ(zero, TimesStatPercentage{.CPU = "cpu"});

  // A field that grew while the total did not (a counter reset) is 1, not 100.
  CPUTimesStat before = Sample("cpu", 10, 50, 100);
  CPUTimesStat after = before;
  after.user = 20;
  after.system -= 10;
  const TimesStatPercentage reset = calculatePercentage(before, after);
  EXPECT_EQ(reset.User, 1);
  EXPECT_EQ(reset.System, 0);
  EXPECT_EQ(reset.Utilization, 0);  // busy did not grow either

  // Guest time is part of the total.
  CPUTimesStat g1{.cpu = "cpu", .user = 10, .idle = 10, .guest = 0};
  CPUTimesStat g2{.cpu = "cpu", .user = 10, .idle = 10, .guest = 20};
  const TimesStatPercentage guest = calculatePercentage(g1, g2);
  EXPECT_DOUBLE_EQ(guest.Guest, 100);
  EXPECT_DOUBLE_EQ(guest.Utilization, 100);
}

TEST(PsutilCPUPercentageTest, ListsOfDifferentLengthsAreRefused) {
  const std::vector<CPUTimesStat> four(4, Sample("cpu", 1, 1, 2));
  const std::vector<CPUTimesStat> two(2, Sample("cpu", 1, 1, 2));
  auto r = calculateAll(four, two);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "received two CPU counts: 4 != 2");
  auto ok = calculateAll(two, two);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
}

TEST(PsutilCPUSampleStoreTest, EachKindComparesWithItsOwnPreviousReading) {
  FakeReader fake;
  CPUSampleStore store;
  fake.cpu_times.Then(std::vector{Sample("cpu", 10, 50, 100)});
  fake.cpu_times.Then(std::vector{Sample("cpu", 40, 100, 200)});
  fake.cpu_times.Then(Fail("read failed"));
  fake.cpu_times.Then(std::vector{Sample("cpu", 40, 150, 300)});

  // Nothing stored yet: the reading is kept for the next call.
  auto first = store.percentFromLastCall(fake, false, hoststat::kNoDeadline);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "error getting times for cpu percent. lastTimes was nil");

  auto second = store.percentFromLastCall(fake, false, hoststat::kNoDeadline);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_DOUBLE_EQ((*second)[0].User, 30);

  // A failed read leaves the stored reading alone.
  auto failed = store.percentFromLastCall(fake, false, hoststat::kNoDeadline);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read failed");
  auto third = store.percentFromLastCall(fake, false, hoststat::kNoDeadline);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_DOUBLE_EQ((*third)[0].Idle, 50);  // 100 -> 150 of 200 -> 300
  EXPECT_EQ(fake.Calls(Op::kPerCPUTimes), 0u);
}

TEST(PsutilCPUSampleStoreTest, PrimingReadsBothKindsWithoutDeadline) {
  FakeReader fake;
  CPUSampleStore store;
  fake.cpu_times.Set(std::vector{Sample("cpu", 10, 50, 100)});
  fake.per_cpu_times.Then(Fail("no per-CPU lines"));
  fake.per_cpu_times.Then(std::vector{Sample("cpu0", 10, 50, 100), Sample("cpu1", 10, 50, 100)});
  store.Prime(fake);
  ASSERT_EQ(fake.CallsOf(Op::kCPUTimes).size(), 1u);
  EXPECT_EQ(fake.CallsOf(Op::kCPUTimes)[0].deadline, hoststat::kNoDeadline);
  ASSERT_EQ(fake.CallsOf(Op::kPerCPUTimes).size(), 1u);
  EXPECT_EQ(fake.CallsOf(Op::kPerCPUTimes)[0].deadline, hoststat::kNoDeadline);

  EXPECT_TRUE(store.percentFromLastCall(fake, false, hoststat::kNoDeadline));
  // The failed per-CPU priming left that kind empty.
  auto per_cpu = store.percentFromLastCall(fake, true, hoststat::kNoDeadline);
  ASSERT_FALSE(per_cpu);
  EXPECT_EQ(per_cpu.error().Text(), "error getting times for cpu percent. lastTimes was nil");
}

}  // namespace
}  // namespace zelk::plugins::psutil
