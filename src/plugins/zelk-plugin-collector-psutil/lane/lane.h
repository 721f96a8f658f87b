// A list of jobs run in order on as few threads as their progress allows. The host collector's
// reads of kernel files take microseconds and share one thread; a job that gets stuck (a statvfs
// of a dead network mount, a reader that does not answer) holds only that thread, and the jobs
// after it go on on another one that the waiting side starts:
//
//   auto lane = workLane::Start("nvsystem", std::move(jobs), 50ms);
//   for (;;) {
//     switch (Select().Recv(results, &r).Until(std::min(deadline, lane->Watch())).Run()) ...
//   }
//
// Guarantees a caller relies on:
// - Each job runs exactly once, under the crash guard, on a thread of pkg/recovery's detached
//   work (one hand-over per thread the lane starts), in the order given; jobs after a stuck one
//   may run on a later thread, so jobs must not wait for one another.
// - The lane never waits: Start and Watch only start threads. Whoever waits for the jobs' results
//   calls Watch every time it returns; without that the lane keeps to the threads it has.
// - A thread owns its share of the lane, so the lane and its jobs may outlive the waiting side
//   (which gives up at its deadline); jobs therefore own what they use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelk::plugins::psutil {

class workLane {
 public:
  using Clock = std::chrono::steady_clock;
  using job = std::move_only_function<void()>;

  // How long the collector's lanes let a job run before the jobs behind it move on: far beyond
  // what a read of a kernel file takes, even on a busy host, and short against any time-out.
  static constexpr std::chrono::milliseconds kStall{50};

  // Starts one thread named `label` that runs `jobs` in order; none for no jobs. `stall`: how
  // long every thread of the lane must have been in one job before Watch starts another.
  static std::shared_ptr<workLane> Start(std::string label, std::vector<job> jobs,
                                         std::chrono::nanoseconds stall);

  // Starts one more thread when jobs are still waiting and every thread of the lane has been in
  // its current job for `stall` or longer. Returns the moment worth the next call
  // (Clock::time_point::max() once every job has been taken).
  Clock::time_point Watch();

  // The threads started so far.
  size_t Threads() const;

  struct state;
  explicit workLane(std::shared_ptr<state> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<state> s_;
};

}  // namespace zelk::plugins::psutil
