/*
 * Checks the namespace of every control event and the way a handler uses it on a real event bus.
 * The first test compares texts directly, with no bus involved. The second registers a RunnerLike,
 * emits two kinds of event and waits on its counter before looking at what it recorded. RunnerLike
 * guards its state with a mutex, so events may arrive on a thread other than the test's.
 */
#include "core/control_event/control_event.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/plugin/key.h"
#include "pkg/gomit/event_controller.h"

namespace zelk::core::control_event {
namespace {

using namespace std::chrono_literals;

TEST(ControlEventTest, EveryEventHasItsNamespace) {
  struct Case {
    // Held by the base type, so Namespace() below goes through the virtual call, as it does for a
    // handler.
    std::shared_ptr<const pkg::gomit::EventBody> body;
    std::string_view kind;
    std::string want;
  } cases[] = {
      {std::make_shared<StartPluginEvent>(), StartPluginEvent::kNamespace, "Control.PluginStarted"},
      {std::make_shared<LoadPluginEvent>(), LoadPluginEvent::kNamespace, "Control.PluginLoaded"},
      {std::make_shared<UnloadPluginEvent>(), UnloadPluginEvent::kNamespace,
       "Control.PluginUnloaded"},
      {std::make_shared<DeadAvailablePluginEvent>(), DeadAvailablePluginEvent::kNamespace,
       "Control.AvailablePluginDead"},
      {std::make_shared<HealthCheckSucceededEvent>(), HealthCheckSucceededEvent::kNamespace,
       "Control.PluginHealthCheckSucceeded"},
      {std::make_shared<HealthCheckFailedEvent>(), HealthCheckFailedEvent::kNamespace,
       "Control.PluginHealthCheckFailed"},
      {std::make_shared<MaxPluginRestartsExceededEvent>(),
       MaxPluginRestartsExceededEvent::kNamespace, "Control.PluginRestartsExceeded"},
      {std::make_shared<RestartedAvailablePluginEvent>(), RestartedAvailablePluginEvent::kNamespace,
       "Control.RestartedAvailablePlugin"},
      {std::make_shared<PluginSubscriptionEvent>(), PluginSubscriptionEvent::kNamespace,
       "Control.PluginSubscribed"},
      {std::make_shared<PluginUnsubscriptionEvent>(), PluginUnsubscriptionEvent::kNamespace,
       "Control.PluginUnsubscribed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body->Namespace(), c.want);
    // The override and the constant are each compared with a literal; comparing them only with
    // each other would miss a change to both.
    EXPECT_EQ(c.kind, c.want);
  }

  // The namespace reads no field.
  auto v = pkg::semverutil::Parse("1.2.0").value();
  DeadAvailablePluginEvent full;
  full.Name = "cpu";
  full.Version = v;
  full.Type = plugin::PluginType::kProcessor;
  full.Key = plugin::NewKeyV1("processor", "cpu", v);
  full.Id = 7;
  full.String = "instance 7";
  EXPECT_EQ(full.Namespace(), "Control.AvailablePluginDead");
  PluginUnsubscriptionEvent unsub;
  unsub.TaskId = "t1";
  unsub.PluginType = plugin::PluginType::kPublisher;
  EXPECT_EQ(unsub.Namespace(), "Control.PluginUnsubscribed");
}

// A handler as plugin control's are written: it picks out the events it handles by namespace.
class RunnerLike final : public pkg::gomit::Handler {
 public:
  void HandleGomitEvent(const pkg::gomit::Event& e) override {
    std::lock_guard lock(mu_);
    // Counts events of every kind, so a test can wait for one that the handler otherwise ignores.
    ++received_;
    if (e.Namespace() == DeadAvailablePluginEvent::kNamespace) {
      // The cast is unchecked and relies on the namespace test above having settled the type.
      dead_ids_.push_back(static_cast<const DeadAvailablePluginEvent&>(*e.Body).Id);
    }
    cv_.notify_all();
  }
  bool WaitForReceived(int n) {
    std::unique_lock lock(mu_);
    // Gives up after 10 seconds and returns false. The test is >= so that events beyond the n-th
    // do not make the wait fail.
    return cv_.wait_for(lock, 10s, [&] { return received_ >= n; });
  }
  std::vector<uint32_t> DeadIds() {
    std::lock_guard lock(mu_);
    return dead_ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int received_ = 0;
  std::vector<uint32_t> dead_ids_;
};

TEST(ControlEventTest, EventsNobodyHandlesStillReachEveryHandler) {
  pkg::gomit::EventController bus;
  auto runner = std::make_shared<RunnerLike>();
  ASSERT_TRUE(bus.RegisterHandler("control.runner", runner).has_value());
  auto dead = std::make_shared<DeadAvailablePluginEvent>();
  dead->Id = 42;
  ASSERT_EQ(bus.Emit(std::make_shared<HealthCheckFailedEvent>()).value(), 1);
  ASSERT_EQ(bus.Emit(dead).value(), 1);
  ASSERT_TRUE(runner->WaitForReceived(2));
  // Both events were counted, but only the dead instance's id is recorded, so the list is 42
  // alone.
  EXPECT_EQ(runner->DeadIds(), std::vector<uint32_t>{42});
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Yields until at most two shared pointers to the handler remain, or the deadline passes.
  while (runner.use_count() > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

}  // namespace
}  // namespace zelk::core::control_event
