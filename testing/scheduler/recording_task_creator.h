// A task creator that records what it is asked to make and remove, for tests of the manifest
// reader and of everything that creates tasks through it. The tasks it makes (FakeTask) hold
// every setting of the Task view and do nothing else.
//
//   RecordingTaskCreator creator;
//   creator.fail_at = 2;                              // the third CreateTask fails
//   auto tasks = task_manifest::CreateTasksFromContent(body, std::nullopt, &creator);
//   creator.Created();                                // what was made, in order
//   creator.Removed();                                // ids given to RemoveTask
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/serror/serror.h"
#include "core/task/task.h"
#include "pkg/uuid/uuid.h"

namespace zelk::testing::scheduler {

class FakeTask : public core::task::Task {
 public:
  FakeTask(std::shared_ptr<pkg::schedule::Schedule> schedule,
           zelk::scheduler::workflow::SchedulerWorkflow workflow, bool started)
      : id_(pkg::uuid::NewRandom()),
        name_("Task-" + id_.substr(0, id_.find('-'))),
        schedule_(std::move(schedule)),
        workflow_(std::move(workflow)),
        state_(started ? core::task::TaskState::kSpinning : core::task::TaskState::kStopped) {}

  // The workflow the task was made with.
  const zelk::scheduler::workflow::SchedulerWorkflow& Workflow() const { return workflow_; }

  pkg::timefmt::TimePoint CreationTime() const override { return {}; }
  std::chrono::nanoseconds DeadlineDuration() const override { return Get(deadline_); }
  uint64_t FailedCount() const override { return 0; }
  std::string GetMasterID() const override { return Get(master_id_); }
  std::string GetName() const override { return Get(name_); }
  std::chrono::nanoseconds GetReattachOnFailureInterval() const override {
    return Get(reattach_interval_);
  }
  int64_t GetStopOnFailure() const override { return Get(stop_on_failure_); }
  uint64_t HitCount() const override { return 0; }
  std::string ID() const override { return Get(id_); }
  std::string LastFailureMessage() const override { return {}; }
  pkg::timefmt::TimePoint LastRunTime() const override { return pkg::timefmt::kZeroTime; }
  std::chrono::nanoseconds MaxCollectDuration() const override { return Get(max_collect_); }
  int64_t MaxMetricsBuffer() const override { return Get(max_buffer_); }
  uint64_t MissedCount() const override { return 0; }
  std::shared_ptr<pkg::schedule::Schedule> Schedule() const override { return schedule_; }
  void SetDeadlineDuration(std::chrono::nanoseconds d) override { Set(deadline_, d); }
  void SetID(std::string id) override { Set(id_, std::move(id)); }
  void SetMasterID(std::string id) override { Set(master_id_, std::move(id)); }
  void SetMaxCollectDuration(std::chrono::nanoseconds d) override { Set(max_collect_, d); }
  void SetMaxMetricsBuffer(int64_t n) override { Set(max_buffer_, n); }
  void SetName(std::string name) override { Set(name_, std::move(name)); }
  void SetReattachOnFailureInterval(std::chrono::nanoseconds d) override {
    Set(reattach_interval_, d);
  }
  void SetStopOnFailure(int64_t limit) override { Set(stop_on_failure_, limit); }
  void SetWMap(std::shared_ptr<const zelk::scheduler::wfconfig::v1::WorkflowMap> wmap) override {
    Set(wmap_, std::move(wmap));
  }
  core::task::TaskState State() const override { return Get(state_); }
  zelk::scheduler::workflow::TaskVersion Version() const override { return workflow_.Version; }
  std::shared_ptr<const zelk::scheduler::wfconfig::v1::WorkflowMap> WMap() const override {
    return Get(wmap_);
  }

 private:
  template <typename T>
  T Get(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <typename T, typename V>
  void Set(T& field, V&& value) {
    std::lock_guard lock(mu_);
    field = std::forward<V>(value);
  }

  mutable std::mutex mu_;
  std::string id_;
  std::string name_;
  std::string master_id_;
  std::chrono::nanoseconds deadline_{std::chrono::seconds(55)};
  std::chrono::nanoseconds reattach_interval_{std::chrono::seconds(30)};
  int64_t stop_on_failure_ = -1;
  std::chrono::nanoseconds max_collect_{0};
  int64_t max_buffer_ = 0;
  std::shared_ptr<pkg::schedule::Schedule> schedule_;
  zelk::scheduler::workflow::SchedulerWorkflow workflow_;
  std::shared_ptr<const zelk::scheduler::wfconfig::v1::WorkflowMap> wmap_;
  core::task::TaskState state_;
};

class RecordingTaskCreator : public core::task::TaskCreator {
 public:
  // One CreateTask call as it was asked.
  struct Call {
    std::shared_ptr<pkg::schedule::Schedule> schedule;
    bool start = false;
    size_t options = 0;
    std::shared_ptr<FakeTask> task;  // null for the failing call
  };

  // The 0-based CreateTask call that fails with `fail_errors` (none: every call succeeds).
  std::optional<size_t> fail_at;
  std::vector<std::string> fail_errors{"plugin not found", "bad config"};
  // What RemoveTask answers.
  std::optional<Error> remove_error;

  core::task::CreatedTask CreateTask(std::shared_ptr<pkg::schedule::Schedule> schedule,
                                     zelk::scheduler::workflow::SchedulerWorkflow workflow,
                                     bool start,
                                     const std::vector<core::task::TaskOption>& options) override {
    std::lock_guard lock(mu_);
    Call call{schedule, start, options.size(), nullptr};
    if (fail_at && *fail_at == calls_.size()) {
      calls_.push_back(std::move(call));
      auto errs = std::make_shared<Errs>();
      for (const auto& e : fail_errors) errs->errs.push_back(core::serror::New(Error(e)));
      return {nullptr, errs};
    }
    auto t = std::make_shared<FakeTask>(std::move(schedule), std::move(workflow), start);
    t->Option(options);
    call.task = t;
    calls_.push_back(std::move(call));
    return {t, nullptr};
  }

  Result<void> RemoveTask(const std::string& id, bool running_allowed) override {
    std::lock_guard lock(mu_);
    removed_.push_back({id, running_allowed});
    if (remove_error) return Fail(*remove_error);
    return {};
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The tasks made, in order.
  std::vector<std::shared_ptr<FakeTask>> Created() const {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<FakeTask>> out;
    for (const auto& c : calls_) {
      if (c.task) out.push_back(c.task);
    }
    return out;
  }
  // RemoveTask's arguments, in order.
  std::vector<std::pair<std::string, bool>> Removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  struct Errs : core::task::TaskErrors {
    core::serror::ZelkErrors errs;
    core::serror::ZelkErrors Errors() const override { return errs; }
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, bool>> removed_;
};

}  // namespace zelk::testing::scheduler
