/*
 * Checks the events' namespace texts, then sends one record through a real bus to a recording
 * handler and reads it back. The second test depends on its order: register, emit, wait, and only
 * then look at what was recorded.
 */
#include "core/scheduler_event/scheduler_event.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/gomit/event_controller.h"
#include "testing/support/event_recorder.h"

namespace zelk::core::scheduler_event {
namespace {

// The wanted texts are written out as literals, so changing a kNamespace fails here even though
// Namespace() would change along with it.
TEST(SchedulerEventTest, EveryEventHasItsNamespace) {
  struct Case {
    // Held by the base type, so that the call below goes through the virtual function, as it does
    // for a handler.
    std::shared_ptr<const pkg::gomit::EventBody> body;
    std::string_view kind;
    std::string want;
  } cases[] = {
      {std::make_shared<TaskCreatedEvent>(), TaskCreatedEvent::kNamespace, "Scheduler.TaskCreated"},
      {std::make_shared<TaskDeletedEvent>(), TaskDeletedEvent::kNamespace, "Scheduler.TaskDeleted"},
      {std::make_shared<TaskStartedEvent>(), TaskStartedEvent::kNamespace, "Scheduler.TaskStarted"},
      {std::make_shared<TaskStoppedEvent>(), TaskStoppedEvent::kNamespace, "Scheduler.TaskStopped"},
      {std::make_shared<TaskEndedEvent>(), TaskEndedEvent::kNamespace, "Scheduler.TaskEnded"},
      {std::make_shared<TaskDisabledEvent>(), TaskDisabledEvent::kNamespace,
       "Scheduler.TaskDisabled"},
      // Record and namespace differ in number in these two.
      {std::make_shared<PluginsUnsubscribedEvent>(), PluginsUnsubscribedEvent::kNamespace,
       "Scheduler.PluginUnsubscribed"},
      {std::make_shared<MetricCollectedEvent>(), MetricCollectedEvent::kNamespace,
       "Scheduler.MetricsCollected"},
      {std::make_shared<MetricCollectionFailedEvent>(), MetricCollectionFailedEvent::kNamespace,
       "Scheduler.MetricCollectionFailed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.body->Namespace(), c.want);
    EXPECT_EQ(c.kind, c.want);
  }
}

TEST(SchedulerEventTest, HandlersReadTheRecordTheEmitterBuilt) {
  pkg::gomit::EventController bus;
  auto rec = std::make_shared<testing::support::EventRecorder>();
  ASSERT_TRUE(bus.RegisterHandler("scheduler", rec));

  auto ev = std::make_shared<TaskDisabledEvent>();
  ev->TaskID = "t1";
  ev->Why = "Task disabled with error: EOF";
  ASSERT_EQ(bus.Emit(ev).value(), 1);
  // Must come before front() below, which needs at least one recorded event.
  ASSERT_TRUE(rec->WaitFor(TaskDisabledEvent::kNamespace, 1));
  // The cast is unchecked; it holds because the entry was picked by this type's namespace. The
  // record itself stays alive through ev until the test ends.
  const auto& got =
      static_cast<const TaskDisabledEvent&>(*rec->Of(TaskDisabledEvent::kNamespace).front().Body);
  EXPECT_EQ(got.TaskID, "t1");
  EXPECT_EQ(got.Why, "Task disabled with error: EOF");
}

}  // namespace
}  // namespace zelk::core::scheduler_event
