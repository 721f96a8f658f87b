/*
 * Checks what users of the fake rely on: the order of scripted answers, the failures for
 * unscripted keys, stalls that hold a call until release, and the process table. Each test scripts
 * a fake, calls its read operations directly or as an hs::Reader, then compares the answers and
 * the calls it recorded.
 */
#include "testing/hoststat/fake_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/hoststat/hoststat.h"

namespace zelk::testing::hoststat {
namespace {

using namespace std::chrono_literals;

TEST(FakeReader, AnswersQueuedThenFixedAndCountsEachFormApart) {
  auto fake = std::make_shared<FakeReader>();
  fake->per_cpu_times.Set(std::vector<hs::CPUTimesStat>(2));
  // Queued answers come before the fixed one although Set ran first: the four per-CPU reads below
  // get 4 records, the error, then 2 records twice.
  fake->per_cpu_times.Then(std::vector<hs::CPUTimesStat>(4));
  fake->per_cpu_times.Then(Fail("read failed"));

  const hs::Reader& r = *fake;
  EXPECT_EQ(r.CPUTimes(true, hs::kNoDeadline)->size(), 4u);
  auto failed = r.CPUTimes(true, hs::kNoDeadline);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read failed");
  EXPECT_EQ(r.CPUTimes(true, hs::kNoDeadline)->size(), 2u);
  EXPECT_EQ(r.CPUTimes(true, hs::kNoDeadline)->size(), 2u);
  // Unscripted: an empty success, counted apart from the per-CPU form.
  EXPECT_TRUE(r.CPUTimes(false, hs::kNoDeadline)->empty());

  EXPECT_EQ(fake->Calls(Op::kPerCPUTimes), 4u);
  EXPECT_EQ(fake->Calls(Op::kCPUTimes), 1u);
  EXPECT_EQ(fake->Calls(Op::kVirtualMemory), 0u);
  EXPECT_EQ(fake->TotalCalls(), 5u);
}

TEST(FakeReader, KeyedOperationsFailForUnscriptedKeysAsTheLinuxReaderWould) {
  FakeReader fake;
  fake.usage.Set("/", hs::UsageStat{.path = "/", .total = 10});
  fake.interfaces.Set("lo", hs::Interface{.index = 1, .name = "lo", .mtu = 65536});

  EXPECT_EQ(fake.Usage("/", hs::kNoDeadline)->total, 10u);
  EXPECT_EQ(fake.Usage("/data", hs::kNoDeadline).error().Text(),
            "statvfs /data: no such file or directory");
  EXPECT_EQ(fake.InterfaceByName("lo")->mtu, 65536);
  auto gone = fake.InterfaceByName("veth0");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(hs::NotFound()));
  EXPECT_TRUE(fake.DiskLinks("by-label").error().Is(hs::NotFound()));

  // Removing the key drops its whole script, so the name fails again instead of giving an empty
  // record.
  fake.interfaces.Remove("lo");
  EXPECT_TRUE(fake.InterfaceByName("lo").error().Is(hs::NotFound()));

  auto calls = fake.CallsOf(Op::kUsage);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].key, "/data");
}

TEST(FakeReader, AStalledCallWaitsPastItsDeadlineUntilReleased) {
  auto fake = std::make_shared<FakeReader>();
  fake->virtual_memory.Set(hs::VirtualMemoryStat{.total = 7});
  // Both stalls are in place before the threads start; set later, a call could slip through and
  // WaitStalled would time out.
  fake->Stall(Op::kVirtualMemory);
  fake->Stall(Op::kUsage, "/dead");

  std::atomic<bool> done = false;
  std::thread mem([&] {
    auto m = fake->VirtualMemory(hs::DeadlineAfter(1ms));
    EXPECT_EQ(m->total, 7u);
    done = true;
  });
  std::thread dead([fake] { (void)fake->Usage("/dead", hs::kNoDeadline); });
  // Once this returns, the call is known to be waiting inside the fake, so the checks on done and
  // on the count don't depend on timing.
  ASSERT_TRUE(fake->WaitStalled(Op::kVirtualMemory, 1, 10s));
  ASSERT_TRUE(fake->WaitStalled(Op::kUsage, 1, 10s));
  // A stall on one key holds no other key, and other operations pass.
  EXPECT_FALSE(fake->Usage("/", hs::kNoDeadline));
  EXPECT_TRUE(fake->SwapMemory(hs::kNoDeadline));
  EXPECT_FALSE(done);
  EXPECT_EQ(fake->Calls(Op::kVirtualMemory), 1u);

  fake->Release(Op::kVirtualMemory);
  mem.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(fake->Stalled(Op::kVirtualMemory), 0u);
  // Releasing one operation leaves the stall on the other, so its thread still waits here.
  EXPECT_EQ(fake->Stalled(Op::kUsage), 1u);
  fake->ReleaseAll();
  dead.join();
  EXPECT_EQ(fake->Stalled(Op::kUsage), 0u);
}

}  // namespace
}  // namespace zelk::testing::hoststat

namespace zelk::testing::hoststat {
namespace {

TEST(FakeReader, ProcessTableAnswersPerPidAndFailsForOthersAsTheLinuxReader) {
  auto fake = std::make_shared<FakeReader>();
  fake->pids.Set(std::vector<int32_t>{1, 9});
  // Only pid 9 gets per-process answers; pid 1 is merely listed by pids, a separate script, so its
  // reads fail below.
  fake->AddProcess(hs::ProcessStat{.pid = 9, .comm = "app", .ppid = 1}, {"app", "-x"}, 1000,
                   "alice");
  const hs::Reader& r = *fake;
  EXPECT_EQ(*r.Pids(hs::kNoDeadline), (std::vector<int32_t>{1, 9}));
  EXPECT_EQ(r.ProcStat(9, hs::kNoDeadline)->ppid, 1);
  EXPECT_EQ(r.ProcStatus(9, hs::kNoDeadline)->uids.front(), 1000u);
  EXPECT_EQ(*r.ProcComm(9, hs::kNoDeadline), "app");
  EXPECT_EQ(r.ProcCmdline(9, hs::kNoDeadline)->size(), 2u);
  EXPECT_EQ(*r.UserName(1000, hs::kNoDeadline), "alice");
  for (auto err :
       {r.ProcStat(1, hs::kNoDeadline).error(), r.ProcCmdline(1, hs::kNoDeadline).error(),
        r.UserName(5, hs::kNoDeadline).error()}) {
    EXPECT_TRUE(err.Is(hs::NotFound())) << err.Text();
  }
  // The loop above made the latest ProcStat call, for pid 1, and failed calls are recorded as
  // well.
  EXPECT_EQ(fake->CallsOf(Op::kProcStat).back().key, "1");
  EXPECT_EQ(OpName(Op::kProcCmdline), "ProcCmdline");
}

}  // namespace
}  // namespace zelk::testing::hoststat
