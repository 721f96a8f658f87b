#include "pkg/promise/promise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "testing/support/eventually.h"

namespace zelk::pkg::promise {
namespace {

using ::zelk::testing::support::Eventually;
using namespace std::chrono_literals;

std::vector<std::string> Texts(const Errors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

TEST(PromiseTest, FirstCompleteWins) {
  auto p = NewPromise();
  EXPECT_FALSE(p->IsComplete());
  EXPECT_FALSE(p->IsError());
  p->Complete({Error("limit exceeded")});
  p->Complete({});
  p->Complete({Error("worker closed")});
  EXPECT_TRUE(p->IsComplete());
  EXPECT_TRUE(p->IsError());
  EXPECT_EQ(Texts(p->Await()), std::vector<std::string>{"limit exceeded"});

  auto ok = NewPromise();
  ok->Complete({});
  EXPECT_TRUE(ok->IsComplete());
  EXPECT_FALSE(ok->IsError());
  EXPECT_TRUE(ok->Await().empty());
}

TEST(PromiseTest, RacingCompletesAgreeOnOneList) {
  for (int round = 0; round < 50; ++round) {
    auto p = NewPromise();
    std::vector<Errors> seen(4);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = p->Await(); });
      for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] { p->Complete({Errorf("from {}", i)}); });
      }
    }
    ASSERT_EQ(seen[0].size(), 1u);
    for (const auto& s : seen) EXPECT_EQ(Texts(s), Texts(seen[0]));
    EXPECT_EQ(Texts(p->Await()), Texts(seen[0]));
  }
}

TEST(PromiseTest, AwaitUntilTimesOutWithTheDurationText) {
  struct Case {
    std::chrono::nanoseconds timeout;
    std::string want;
  } cases[] = {
      {20ms, "Await timed out for promise after [20ms]"},
      {1500us, "Await timed out for promise after [1.5ms]"},
  };
  for (const auto& c : cases) {
    auto p = NewPromise();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Texts(p->AwaitUntil(c.timeout)), std::vector<std::string>{c.want});
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout);
    EXPECT_FALSE(p->IsComplete());
  }
}

TEST(PromiseTest, AwaitUntilOnACompletePromiseReturnsAtOnce) {
  auto p = NewPromise();
  p->Complete({Error("a"), Error("b")});
  EXPECT_EQ(Texts(p->AwaitUntil(1ns)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Texts(p->AwaitUntil(-1s)), (std::vector<std::string>{"a", "b"}));
}

TEST(PromiseTest, ZeroOrNegativeTimeoutWaitsForCompletion) {
  for (std::chrono::nanoseconds timeout : {0ns, -5000000ns}) {
    auto p = NewPromise();
    std::jthread completer([p] { p->Complete({}); });
    EXPECT_TRUE(p->AwaitUntil(timeout).empty());
  }
}

TEST(PromiseTest, AndThenCallsBackOnAnotherThreadAndOwnsThePromise) {
  auto p = NewPromise();
  std::weak_ptr<Promise> weak = p;
  Promise* raw = p.get();
  sync::Channel<Errors> got(1);
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> other_thread = false;
  p->AndThen([got, caller, &other_thread](Errors errs) {
    other_thread = std::this_thread::get_id() != caller;
    got.Send(std::move(errs));
  });
  // The caller lets go; the waiting thread keeps the promise alive.
  p.reset();
  EXPECT_FALSE(weak.expired());
  raw->Complete({Error("publish failed")});
  auto errs = got.Recv();
  ASSERT_TRUE(errs.has_value());
  EXPECT_EQ(Texts(*errs), std::vector<std::string>{"publish failed"});
  EXPECT_TRUE(other_thread);
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST(PromiseTest, AndThenUntilPassesTheTimeoutError) {
  auto p = NewPromise();
  sync::Channel<Errors> got(1);
  p->AndThenUntil(10ms, [got](Errors errs) { got.Send(std::move(errs)); });
  auto errs = got.Recv();
  ASSERT_TRUE(errs.has_value());
  EXPECT_EQ(Texts(*errs), std::vector<std::string>{"Await timed out for promise after [10ms]"});
}

TEST(PromiseTest, CrashingCallbackIsContained) {
  auto sink = log::CaptureForTest(log::Default());
  auto p = NewPromise();
  p->AndThen([](Errors) { throw std::runtime_error("callback broke"); });
  p->Complete({});
  EXPECT_TRUE(sink->WaitForMessage("Panic while handling panic: callback broke", 30s));
}

}  // namespace
}  // namespace zelk::pkg::promise
