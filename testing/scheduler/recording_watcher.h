// A task watcher handler that records what it is told, in the manner of the REST API's watch
// streams (it only takes note and returns at once), for tests of the scheduler's watchers.
// Users link zelk_scheduler themselves.
//
//   auto w = std::make_shared<RecordingWatcher>("w1", journal);
//   scheduler->WatchTask(id, w);
//   w->WaitFor("collection", 2);                 // two batches arrived
//   w->Collections()[0];                         // the metrics of the first
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/watcher.h"

namespace zelk::testing::scheduler {

// Calls of several watchers in the order they came: "<name> <call>".
class WatchJournal {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class RecordingWatcher final : public zelk::scheduler::TaskWatcherHandler {
 public:
  explicit RecordingWatcher(std::string name = "w", std::shared_ptr<WatchJournal> journal = nullptr)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  void CatchCollection(const std::string&, const zelk::scheduler::plugin::Metrics& m) override {
    std::lock_guard lock(mu_);
    collections_.push_back(m);
    AddLocked("collection");
  }
  void CatchTaskDisabled(const std::string&, const std::string& reason) override {
    std::lock_guard lock(mu_);
    reasons_.push_back(reason);
    AddLocked("disabled");
  }
  void CatchTaskEnded(const std::string&) override { Add("ended"); }
  void CatchTaskStarted(const std::string&) override { Add("started"); }
  void CatchTaskStopped(const std::string&) override { Add("stopped"); }

  // "collection", "disabled", "ended", "started", "stopped", in the order they came.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) const {
    std::lock_guard lock(mu_);
    return CountLocked(call);
  }
  // Waits until `call` came `n` times; false when `timeout` passed first.
  bool WaitFor(const std::string& call, int n,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(call) >= n; });
  }
  std::vector<zelk::scheduler::plugin::Metrics> Collections() const {
    std::lock_guard lock(mu_);
    return collections_;
  }
  std::vector<std::string> DisabledReasons() const {
    std::lock_guard lock(mu_);
    return reasons_;
  }

 private:
  void Add(const char* call) {
    std::lock_guard lock(mu_);
    AddLocked(call);
  }
  void AddLocked(const char* call) {
    calls_.emplace_back(call);
    if (journal_) journal_->Add(name_ + " " + call);
    cv_.notify_all();
  }
  int CountLocked(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls_) n += c == call ? 1 : 0;
    return n;
  }

  const std::string name_;
  const std::shared_ptr<WatchJournal> journal_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<zelk::scheduler::plugin::Metrics> collections_;
  std::vector<std::string> reasons_;
};

}  // namespace zelk::testing::scheduler
