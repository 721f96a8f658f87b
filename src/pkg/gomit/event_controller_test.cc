/*
 * Tests the bus with handlers that record what they receive and can be held inside a delivery.
 * Because deliveries run on threads of their own, the cases wait on a condition or on a handler's
 * reference count and do not sleep for a fixed time. Holding a handler makes the overlap of Emit,
 * other deliveries and the end of the controller certain, not a matter of timing.
 */
#include "pkg/gomit/event_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zelk::pkg::gomit {
namespace {

using namespace std::chrono_literals;
// A ceiling for slow runs only; the waits return as soon as their condition holds.
constexpr auto kDeadline = 30s;

struct FakeBody final : EventBody {
  explicit FakeBody(std::string ns) : ns_(std::move(ns)) {}
  std::string Namespace() const override { return ns_; }
  std::string ns_;
};

// Records what it receives; may be told to hold every delivery until released.
class Recorder final : public Handler {
 public:
  // The event is recorded before the hold, so WaitForEvents sees a delivery that is still held.
  // Waiting gives up the mutex, which lets the test read the records and call Release meanwhile.
  void HandleGomitEvent(const Event& e) override {
    std::unique_lock lock(mu_);
    events_.push_back(e);
    threads_.insert(std::this_thread::get_id());
    // Tests waiting for events and held deliveries share this condition variable, so waking just
    // one could wake the wrong kind.
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }

  bool WaitForEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return events_.size() >= n; });
  }
  // Returns a copy made under the lock, since other deliveries may still be adding events.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  // Affects deliveries that have yet to pass the wait, so it is called before Emit.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::set<std::thread::id> threads_;
  bool hold_ = false;
};

// Every delivery holds a reference to its handler until it is done: once only the test's
// references are left, no delivery is running or pending.
template <typename T>
bool WaitForIdle(const std::shared_ptr<T>& p, long owners) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // `owners` is the number of references that remain without deliveries: 2 for a registered
  // handler (the test's and the table's), 1 once the table's is gone.
  while (p.use_count() > owners) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(EventControllerTest, RegistrationTable) {
  EventController bus;
  EXPECT_EQ(bus.HandlerCount(), 0);
  EXPECT_FALSE(bus.IsHandlerRegistered("control-v1"));

  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  ASSERT_TRUE(bus.RegisterHandler("control-v1", first).has_value());
  auto again = bus.RegisterHandler("control-v1", second);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "control-v1 has already been registered");
  EXPECT_EQ(bus.HandlerCount(), 1);
  EXPECT_TRUE(bus.IsHandlerRegistered("control-v1"));

  // The first registration stays in force.
  ASSERT_EQ(bus.Emit(std::make_shared<FakeBody>("Control.X")).value(), 1);
  ASSERT_TRUE(first->WaitForEvents(1));
  // Once the handler is idle the emission is completely over, so the check on `second` can't run
  // ahead of a late delivery.
  ASSERT_TRUE(WaitForIdle(first, 2));
  EXPECT_TRUE(second->Events().empty());

  bus.UnregisterHandler("never-registered");
  EXPECT_EQ(bus.HandlerCount(), 1);
  bus.UnregisterHandler("control-v1");
  EXPECT_EQ(bus.HandlerCount(), 0);
  EXPECT_FALSE(bus.IsHandlerRegistered("control-v1"));
  // Removal frees the name, so the handler refused above can now take it.
  ASSERT_TRUE(bus.RegisterHandler("control-v1", second).has_value());

  auto null = bus.RegisterHandler("nobody", nullptr);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Text(), "nobody has no handler");
  EXPECT_FALSE(bus.IsHandlerRegistered("nobody"));
}

TEST(EventControllerTest, EmitWithoutHandlersStartsNothing) {
  EventController bus;
  auto body = std::make_shared<FakeBody>("Control.X");
  EXPECT_EQ(bus.Emit(body).value(), 0);
  // Only the test's own reference is left, so an emission without handlers keeps nothing of the
  // body.
  EXPECT_EQ(body.use_count(), 1);
}

TEST(EventControllerTest, EmitDeliversOneRecordAndOneTimeToEveryHandlerOnItsOwnThread) {
  // With the clock frozen, the time in the header can be compared exactly. The waits use the
  // steady clock of the standard library and still run out.
  chrono::Freeze(chrono::TimePoint(std::chrono::seconds(1700000000)));
  EventController bus;
  std::vector<std::shared_ptr<Recorder>> handlers;
  for (const char* name : {"control-v1", "control.runner", "group"}) {
    handlers.push_back(std::make_shared<Recorder>());
    // Held before it is registered, so no delivery can slip through before the checks.
    handlers.back()->Hold();
    ASSERT_TRUE(bus.RegisterHandler(name, handlers.back()).has_value());
  }
  auto body = std::make_shared<FakeBody>("Control.PluginLoaded");
  // Emit returns while every handler is still held inside its delivery.
  ASSERT_EQ(bus.Emit(body).value(), 3);
  for (auto& h : handlers) ASSERT_TRUE(h->WaitForEvents(1));
  std::set<std::thread::id> threads;
  for (auto& h : handlers) {
    auto events = h->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Header.Time, chrono::TimePoint(std::chrono::seconds(1700000000)));
    // Comparing addresses shows that the handlers share the one body and were not given copies.
    EXPECT_EQ(events[0].Body.get(), body.get());
    EXPECT_EQ(events[0].Namespace(), "Control.PluginLoaded");
    for (auto id : h->Threads()) threads.insert(id);
  }
  // A thread id may be reused once its thread has ended. All three deliveries are still held here,
  // so three ids do mean three threads.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  chrono::Reset();

  for (auto& h : handlers) h->Release();
  for (auto& h : handlers) ASSERT_TRUE(WaitForIdle(h, 2));
}

// The held delivery keeps its own reference to the handler, so neither the removal nor the end of
// the bus cuts it short. The final count is 1 because the table is gone.
TEST(EventControllerTest, DeliveryOutlivesTheControllerAndItsRegistration) {
  auto h = std::make_shared<Recorder>();
  h->Hold();
  {
    EventController bus;
    ASSERT_TRUE(bus.RegisterHandler("h", h).has_value());
    ASSERT_EQ(bus.Emit(std::make_shared<FakeBody>("Scheduler.TaskStarted")).value(), 1);
    bus.UnregisterHandler("h");
  }
  ASSERT_TRUE(h->WaitForEvents(1));
  h->Release();
  ASSERT_TRUE(WaitForIdle(h, 1));
  EXPECT_EQ(h->Events()[0].Namespace(), "Scheduler.TaskStarted");
}

// The exception leaves the handler on the delivery thread, where it would end the process if
// nothing caught it.
class Thrower final : public Handler {
 public:
  void HandleGomitEvent(const Event&) override { throw std::runtime_error("handler broke"); }
};

TEST(EventControllerTest, CrashingHandlerIsGuardedAndOthersStillReceive) {
  auto logger = std::make_shared<log::Logger>();
  auto sink = log::CaptureForTest(logger);
  EventController bus{log::Entry(logger)};
  auto thrower = std::make_shared<Thrower>();
  auto recorder = std::make_shared<Recorder>();
  ASSERT_TRUE(bus.RegisterHandler("bad", thrower).has_value());
  ASSERT_TRUE(bus.RegisterHandler("good", recorder).has_value());
  // The count covers deliveries started, so the handler that throws is included.
  ASSERT_EQ(bus.Emit(std::make_shared<FakeBody>("Control.X")).value(), 2);
  ASSERT_TRUE(recorder->WaitForEvents(1));
  // The report is written on the delivery's thread and may come after Emit has returned, hence the
  // wait before the records are read.
  ASSERT_TRUE(sink->WaitForMessage("Panic from gomit: handler broke", kDeadline));
  auto records = sink->WithMessage("Panic from gomit: handler broke");
  ASSERT_FALSE(records.empty());
  // Both handlers run under the same "gomit" label; this field tells which one broke.
  EXPECT_EQ(value::Sprint(records[0].fields.at("handler")), "bad");
  ASSERT_TRUE(WaitForIdle(thrower, 2));
  ASSERT_TRUE(WaitForIdle(recorder, 2));
}

// Registration, removal and emission from many threads at once; run under ThreadSanitizer.
TEST(EventControllerTest, ConcurrentUse) {
  EventController bus;
  auto h = std::make_shared<Recorder>();
  ASSERT_TRUE(bus.RegisterHandler("steady", h).has_value());
  constexpr int kRounds = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto own = std::make_shared<Recorder>();
      std::string name = "h" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        (void)bus.RegisterHandler(name, own);
        // "steady" is never removed, so each emission reaches at least one handler. It may reach
        // up to five when all four threads have their own name registered.
        EXPECT_GE(bus.Emit(std::make_shared<FakeBody>("Control.X")).value(), 1);
        (void)bus.IsHandlerRegistered(name);
        (void)bus.HandlerCount();
        bus.UnregisterHandler(name);
      }
    });
  }
  // Destroying a jthread joins it, so all emissions have been made before the totals are checked.
  threads.clear();
  // Four threads of 200 rounds give "steady" 800 events, none of which may be lost.
  ASSERT_TRUE(h->WaitForEvents(4 * kRounds));
  ASSERT_TRUE(WaitForIdle(h, 2));
  // Each thread ends its last round by removing its own name, which leaves only "steady".
  EXPECT_EQ(bus.HandlerCount(), 1);
}

}  // namespace
}  // namespace zelk::pkg::gomit
