#include "scheduler/work_manager.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "pkg/chrono/chrono.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/select.h"
#include "pkg/uuid/uuid.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;

const Error& LimitExceeded() {
  static const Error* e = new Error("limit exceeded");
  return *e;
}

const log::Entry& ManagerLog() {
  static const auto* e = new log::Entry(log::Entry().With("_module", "work-manager"));
  return *e;
}

class qj final : public queuedJob {
 public:
  qj(std::shared_ptr<job> j, std::shared_ptr<pkg::promise::Promise> p)
      : job_(std::move(j)), promise_(std::move(p)) {}
  std::shared_ptr<job> Job() const override { return job_; }
  std::shared_ptr<pkg::promise::Promise> Promise() const override { return promise_; }

 private:
  const std::shared_ptr<job> job_;
  const std::shared_ptr<pkg::promise::Promise> promise_;
};

log::Entry SubmissionLog(const job& j) {
  return ManagerLog()
      .With("task-id", j.TaskID())
      .With("job-type", j.TypeString())
      .With("metrics-count", j.Metrics().size());
}

// The loop of one worker; everything it uses is its own.
void workerLoop(const std::string& id, const pkg::sync::Channel<std::shared_ptr<queuedJob>>& rcv,
                const pkg::sync::Signal& kill) {
  const log::Entry lg = log::Entry().With("worker-id", id);
  for (;;) {
    std::optional<std::shared_ptr<queuedJob>> rec;
    if (pkg::sync::Select().Recv(rcv, &rec).Closed(kill).Run() == 0) {
      if (!rec) {
        lg.Debug("Worker receive channel closed");
        return;
      }
      const std::shared_ptr<job> j = (*rec)->Job();
      if (lg.Enabled(log::Level::kTrace)) {
        lg.With("task-id", j->TaskID())
            .With("job-deadline", pkg::value::Value::Stringer(
                                      pkg::timefmt::FormatRFC3339Nano(j->Deadline()), "time.Time"))
            .Trace("Received on rcv");
      }
      if (pkg::chrono::Now() < j->Deadline()) {
        j->Run();
      } else {
        j->AddErrors({Error("worker refused to run overdue job.")});
      }
      (*rec)->Promise()->Complete(j->Errors());
      continue;
    }
    lg.Debug("Received on workerKillChan");
    while (auto left = rcv.TryRecv()) {
      (*left)->Promise()->Complete({Error("worker closed")});
    }
    return;
  }
}

}  // namespace

void workManager::spawn(uint64_t count, const Queue& queue, const char* type,
                        std::vector<worker>& into) {
  for (uint64_t i = 0; i < count; ++i) {
    worker w{.id = pkg::uuid::NewRandom(), .rcv = queue, .killChan = workersKillChan_};
    into.push_back(w);
    alive_->Add(1);
    try {
      pkg::recovery::GoDetached("worker", ManagerLog(), [w, alive = alive_] {
        workerLoop(w.id, w.rcv, w.killChan);
        alive->Done();
      });
    } catch (const std::system_error& e) {
      alive_->Done();
      ManagerLog().With("worker-type", type).With("error", e.what()).Error("Cannot start a worker");
      into.pop_back();
      continue;
    }
    ManagerLog().With("worker-id", w.id).With("worker-type", type).Debug("Spawning new worker");
  }
}

void workManager::Start() {
  std::unique_lock lock(stateMutex_);
  if (state_ != 0) return;
  state_ = 1;
  workersKillChan_ = pkg::sync::Signal();
  collectChan_ = Queue(collectQSize_);
  publishChan_ = Queue(publishQSize_);
  processChan_ = Queue(processQSize_);
  collectWorkers_.clear();
  publishWorkers_.clear();
  processWorkers_.clear();
  spawn(collectWorkerSize_, collectChan_, "collect", collectWorkers_);
  spawn(publishWorkerSize_, publishChan_, "publish", publishWorkers_);
  spawn(processWorkerSize_, processChan_, "process", processWorkers_);
}

void workManager::Stop() {
  std::unique_lock lock(stateMutex_);
  if (state_ != 1) return;
  state_ = 0;
  workersKillChan_.Close();
}

bool workManager::IsStarted() const {
  std::shared_lock lock(stateMutex_);
  return state_ == 1;
}

bool workManager::WaitWorkers(std::chrono::nanoseconds timeout) const {
  return alive_->WaitFor(timeout);
}

std::shared_ptr<queuedJob> workManager::Work(std::shared_ptr<job> j) {
  auto promise = pkg::promise::NewPromise();
  auto rec = std::make_shared<qj>(j, promise);
  std::shared_lock lock(stateMutex_);
  if (state_ != 1) {
    promise->Complete({Error("work manager is closed")});
    return rec;
  }
  const Queue* queue = nullptr;
  switch (j->Type()) {
    case jobType::kCollector:
      queue = &collectChan_;
      break;
    case jobType::kPublisher:
      queue = &publishChan_;
      break;
    case jobType::kProcessor:
      queue = &processChan_;
      break;
  }
  if (queue == nullptr) {
    SubmissionLog(*j).Fatal("Unknown job type");
    promise->Complete({Error("Unknown job type")});
    return rec;
  }
  if (ManagerLog().Enabled(log::Level::kTrace)) SubmissionLog(*j).Trace("Signalling work on job");
  std::shared_ptr<queuedJob> entry = rec;
  if (!queue->TrySend(std::move(entry))) {
    SubmissionLog(*j)
        .With("error", pkg::stringutils::SanitizeError(LimitExceeded()))
        .With("job_name", j->Name())
        .Error("Error adding job to queue");
    promise->Complete({LimitExceeded()});
  }
  return rec;
}

workManagerOption workManager::sizeOption(uint64_t workManager::*field, uint64_t n,
                                          workManagerOption (*maker)(uint64_t)) {
  return workManagerOption([field, n, maker](workManager& wm) {
    uint64_t previous = wm.*field;
    wm.*field = n;
    return maker(previous);
  });
}

workManagerOption CollectQSizeOption(uint64_t n) {
  return workManager::sizeOption(&workManager::collectQSize_, n, &CollectQSizeOption);
}
workManagerOption PublishQSizeOption(uint64_t n) {
  return workManager::sizeOption(&workManager::publishQSize_, n, &PublishQSizeOption);
}
workManagerOption ProcessQSizeOption(uint64_t n) {
  return workManager::sizeOption(&workManager::processQSize_, n, &ProcessQSizeOption);
}
workManagerOption CollectWkrSizeOption(uint64_t n) {
  return workManager::sizeOption(&workManager::collectWorkerSize_, n, &CollectWkrSizeOption);
}
workManagerOption PublishWkrSizeOption(uint64_t n) {
  return workManager::sizeOption(&workManager::publishWorkerSize_, n, &PublishWkrSizeOption);
}
workManagerOption ProcessWkrSizeOption(uint64_t n) {
  return workManager::sizeOption(&workManager::processWorkerSize_, n, &ProcessWkrSizeOption);
}

std::shared_ptr<workManager> newWorkManager(const std::vector<workManagerOption>& options) {
  auto wm = std::make_shared<workManager>();
  for (const auto& o : options) o(*wm);
  return wm;
}

}  // namespace zelk::scheduler
