/*
 * Runs a list of jobs through one shared state: threads take the next index under the mutex and
 * run the job outside it. Watch, called by the waiting side, compares the latest take with the
 * stall limit and adds a thread when none has moved on.
 */
#include "plugins/zelk-plugin-collector-psutil/lane/lane.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace zelk::plugins::psutil {

struct workLane::state {
  std::string label;
  std::chrono::nanoseconds stall;
  mutable std::mutex mu;
  std::vector<job> jobs;
  size_t next = 0;
  // Per thread: when it took the job it runs now.
  std::vector<Clock::time_point> busy_since;
};

namespace {

void runJobs(const std::shared_ptr<workLane::state>& s, size_t me) {
  for (;;) {
    workLane::job j;
    {
      // Released before the job runs, so a stuck job blocks neither Watch nor the other threads.
      std::lock_guard lock(s->mu);
      if (s->next == s->jobs.size()) return;
      j = std::move(s->jobs[s->next++]);
      s->busy_since[me] = workLane::Clock::now();
    }
    // A job that crashes is logged as a thread's crash would be; the jobs after it still run.
    pkg::recovery::Set(pkg::log::Entry(), s->label, j);
  }
}

// Called with s->mu held.
void startThread(const std::shared_ptr<workLane::state>& s) {
  const size_t me = s->busy_since.size();
  // Stamped before the thread runs, so Watch counts it as busy from now and does not start another
  // at once.
  s->busy_since.push_back(workLane::Clock::now());
  pkg::recovery::GoDetached(s->label, pkg::log::Entry(), [s, me] { runJobs(s, me); });
}

}  // namespace

std::shared_ptr<workLane> workLane::Start(std::string label, std::vector<job> jobs,
                                          std::chrono::nanoseconds stall) {
  auto s = std::make_shared<state>();
  s->label = std::move(label);
  s->stall = stall;
  s->jobs = std::move(jobs);
  {
    std::lock_guard lock(s->mu);
    if (!s->jobs.empty()) startThread(s);
  }
  return std::make_shared<workLane>(std::move(s));
}

workLane::Clock::time_point workLane::Watch() {
  std::lock_guard lock(s_->mu);
  if (s_->next == s_->jobs.size()) return Clock::time_point::max();
  // The latest take decides: with a 50 ms stall and takes at 0 and 30 ms, a call at 60 ms returns
  // 80 ms; a call at 80 ms starts a third thread and returns 130 ms.
  const Clock::time_point latest = *std::max_element(s_->busy_since.begin(), s_->busy_since.end());
  const Clock::time_point now = Clock::now();
  if (now - latest < s_->stall) return latest + s_->stall;
  startThread(s_);
  return now + s_->stall;
}

size_t workLane::Threads() const {
  std::lock_guard lock(s_->mu);
  return s_->busy_since.size();
}

}  // namespace zelk::plugins::psutil
