/*
 * Checks the watcher collection through a handler that writes each call as a line of text. All
 * handlers of a test share one log, so its lines show both which watchers were called and in what
 * order across them. One test covers delivery, closing and ids, the other a watcher that outlives
 * its collection.
 */
#include "scheduler/watcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::scheduler {
namespace {

// Writes "<name> <call> <task id>" into a log shared by several handlers.
class Recording final : public TaskWatcherHandler {
 public:
  Recording(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  void CatchCollection(const std::string& id, const plugin::Metrics& m) override {
    Add("collection(" + std::to_string(m.size()) + ") " + id);
  }
  void CatchTaskDisabled(const std::string& id, const std::string& why) override {
    Add("disabled(" + why + ") " + id);
  }
  void CatchTaskEnded(const std::string& id) override { Add("ended " + id); }
  void CatchTaskStarted(const std::string& id) override { Add("started " + id); }
  void CatchTaskStopped(const std::string& id) override { Add("stopped " + id); }

 private:
  // Needs no lock of its own, since the tests make all calls from one thread.
  void Add(const std::string& s) { log_->push_back(name_ + " " + s); }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
};

TEST(TaskWatcherTest, WatchersGetEveryEventOfTheirTaskInRegistrationOrder) {
  auto coll = taskWatcherCollection::New();
  auto log = std::make_shared<std::vector<std::string>>();
  auto w1 = coll->add("t1", std::make_shared<Recording>("w1", log)).value();
  auto w2 = coll->add("t1", std::make_shared<Recording>("w2", log)).value();
  // Watches another task, so any line starting with "other" in the log would mean an event reached
  // the wrong list.
  auto other = coll->add("t2", std::make_shared<Recording>("other", log)).value();
  EXPECT_EQ(w1->ID(), 1u);
  EXPECT_EQ(w2->ID(), 2u);
  EXPECT_EQ(other->ID(), 3u);

  coll->handleTaskStarted("t1");
  coll->handleMetricCollected("t1", plugin::Metrics{});
  coll->handleTaskDisabled("t1", "Task disabled with error: x");
  coll->handleTaskEnded("t1");
  coll->handleTaskStopped("t1");
  // A task without watchers has no list, so this adds no line to the log.
  coll->handleTaskStopped("nobody-watches");
  // Five events for two watchers give ten lines, w1 before w2 each time. The collection size is 0
  // because the metrics passed are empty.
  EXPECT_EQ(*log, (std::vector<std::string>{
                      "w1 started t1",
                      "w2 started t1",
                      "w1 collection(0) t1",
                      "w2 collection(0) t1",
                      "w1 disabled(Task disabled with error: x) t1",
                      "w2 disabled(Task disabled with error: x) t1",
                      "w1 ended t1",
                      "w2 ended t1",
                      "w1 stopped t1",
                      "w2 stopped t1",
                  }));

  // Closing one leaves the other; closing again changes nothing; ids are never reused.
  log->clear();
  EXPECT_TRUE(w1->Close());
  EXPECT_TRUE(w1->Close());
  // Only w2 is left in the list of t1.
  coll->handleTaskStarted("t1");
  EXPECT_EQ(*log, std::vector<std::string>{"w2 started t1"});
  EXPECT_TRUE(w2->Close());
  log->clear();
  coll->handleTaskStarted("t1");
  EXPECT_TRUE(log->empty());
  // Closing w2 removed the whole list of t1, but the counter belongs to the collection: after 1, 2
  // and 3 the next id is 4.
  EXPECT_EQ(coll->add("t1", std::make_shared<Recording>("w4", log)).value()->ID(), 4u);
}

TEST(TaskWatcherTest, CloseAfterTheCollectionIsGoneDoesNothing) {
  auto log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<TaskWatcher> w;
  {
    // The block holds the only strong reference to the collection, which is destroyed at its end
    // while w lives on.
    auto coll = taskWatcherCollection::New();
    w = coll->add("t1", std::make_shared<Recording>("w", log)).value();
  }
  // The weak parent no longer locks, so Close skips the removal and reports success.
  EXPECT_TRUE(w->Close());
}

}  // namespace
}  // namespace zelk::scheduler
