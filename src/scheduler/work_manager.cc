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

// How long a worker with nothing to do waits for its queue before it ends.
constexpr auto kWorkerLinger = std::chrono::seconds(5);

// Runs one taken job: refused when overdue, else run; its promise completes either way.
void runJob(const log::Entry& lg, const queuedJob& rec) {
  const std::shared_ptr<job> j = rec.Job();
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
  rec.Promise()->Complete(j->Errors());
}

void closeQueued(const pkg::sync::Channel<std::shared_ptr<queuedJob>>& queue) {
  while (auto left = queue.TryRecv()) (*left)->Promise()->Complete({Error("worker closed")});
}

}  // namespace

bool workManager::spawn(const std::shared_ptr<crew>& c) {
  const std::string id = pkg::uuid::NewRandom();
  alive_->Add(1);
  try {
    // The worker takes jobs while its queue has some and ends when it finds it empty; the crew's
    // lock makes that look and a submission's count of free workers one step each.
    pkg::recovery::GoDetached(
        "worker", ManagerLog(), [c, id, kill = workersKillChan_, alive = alive_] {
          const log::Entry lg = log::Entry().With("worker-id", id);
          bool ran = false;
          for (;;) {
            std::optional<std::shared_ptr<queuedJob>> rec;
            {
              std::lock_guard lock(c->mu);
              if (ran) --c->running;
              ran = false;
              rec = c->queue.TryRecv();
              if (rec) ++c->running;
            }
            if (!rec) {
              // A busy daemon keeps its workers (and their allocator
              // caches) from one firing to the next.
              std::optional<std::shared_ptr<queuedJob>> got;
              const int which =
                  pkg::sync::Select().Recv(c->queue, &got).Closed(kill).After(kWorkerLinger).Run();
              std::lock_guard lock(c->mu);
              rec = which == 0 ? std::move(got) : c->queue.TryRecv();
              if (!rec) {
                --c->alive;
                break;
              }
              ++c->running;
            }
            ran = true;
            if (kill.IsClosed()) {
              (*rec)->Promise()->Complete({Error("worker closed")});
              continue;
            }
            runJob(lg, **rec);
          }
          alive->Done();
        });
  } catch (const std::system_error& e) {
    alive_->Done();
    ManagerLog()
        .With("worker-type", c->type)
        .With("error", e.what())
        .Error("Cannot start a worker");
    return false;
  }
  ManagerLog().With("worker-id", id).With("worker-type", c->type).Debug("Spawning new worker");
  return true;
}

void workManager::Start() {
  std::unique_lock lock(stateMutex_);
  if (state_ != 0) return;
  state_ = 1;
  workersKillChan_ = pkg::sync::Signal();
  collect_ = std::make_shared<crew>(collectQSize_, collectWorkerSize_, "collect");
  publish_ = std::make_shared<crew>(publishQSize_, publishWorkerSize_, "publish");
  process_ = std::make_shared<crew>(processQSize_, processWorkerSize_, "process");
}

void workManager::Stop() {
  std::vector<std::shared_ptr<crew>> crews;
  {
    std::unique_lock lock(stateMutex_);
    if (state_ != 1) return;
    state_ = 0;
    workersKillChan_.Close();
    crews = {collect_, publish_, process_};
  }
  // No job enters these queues any more; workers busy in a job tell the rest of their queue the
  // same once their job returns.
  for (const auto& c : crews) closeQueued(c->queue);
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
  const std::shared_ptr<crew> c = crewOf(j->Type());
  if (c == nullptr) {
    SubmissionLog(*j).Fatal("Unknown job type");
    promise->Complete({Error("Unknown job type")});
    return rec;
  }
  if (ManagerLog().Enabled(log::Level::kTrace)) SubmissionLog(*j).Trace("Signalling work on job");
  std::shared_ptr<queuedJob> entry = rec;
  bool sent = false;
  bool start_one = false;
  {
    std::lock_guard crew_lock(c->mu);
    sent = c->queue.TrySend(std::move(entry));
    // Workers not in a job are about to look at the queue; one more is needed when the queue
    // holds more jobs than they are.
    if (sent && c->alive < c->size && c->queue.Len() > c->alive - c->running) {
      ++c->alive;
      start_one = true;
    }
  }
  if (!sent) {
    SubmissionLog(*j)
        .With("error", pkg::stringutils::SanitizeError(LimitExceeded()))
        .With("job_name", j->Name())
        .Error("Error adding job to queue");
    promise->Complete({LimitExceeded()});
    return rec;
  }
  if (start_one && !spawn(c)) {
    std::lock_guard crew_lock(c->mu);
    --c->alive;
    // With no worker left, nothing would ever take what waits.
    if (c->alive == 0) closeQueued(c->queue);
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

std::shared_ptr<workManager::crew> workManager::crewOf(jobType type) const {
  switch (type) {
    case jobType::kCollector:
      return collect_;
    case jobType::kPublisher:
      return publish_;
    case jobType::kProcessor:
      return process_;
  }
  return nullptr;
}

std::shared_ptr<workManager> newWorkManager(const std::vector<workManagerOption>& options) {
  auto wm = std::make_shared<workManager>();
  for (const auto& o : options) o(*wm);
  return wm;
}

}  // namespace zelk::scheduler
