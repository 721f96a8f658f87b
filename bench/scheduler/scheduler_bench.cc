// The scheduler under load, each figure beside its floor measured in the same run:
//
//  1. Firing lateness: N tasks (10,000 by default) of a 1 s windowed schedule against a plugins
//     controller that answers at once, started 1/N s apart so their firings spread over the
//     second. Lateness of a firing = when its schedule's wait returned minus when it was due (one
//     interval after the task's previous firing, or the first multiple of it not yet passed);
//     second figure: from there until its collect call began on a worker. Floor: N bare timed waits
//     (threads in clock_nanosleep) to the same due times, each next due one interval after its
//     previous wake, as a windowed schedule reckons. CPU per 1,000 firings (or wakes) over the same
//     window.
//  2. Work manager submit-to-run latency (a job's Run begins) of one job at a time, beside a bare
//     hand-over on a capacity-0 channel to a thread waiting in Recv.
//
//   zelk_bench_scheduler [--tasks=10000] [--seconds=10] [--warmup=3] [--samples=20000]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/chrono/chrono.h"
#include "pkg/log/log.h"
#include "pkg/schedule/windowed.h"
#include "pkg/sync/channel.h"
#include "pkg/timefmt/timefmt.h"
#include "scheduler/job.h"
#include "scheduler/scheduler.h"
#include "scheduler/work_manager.h"
#include "scheduler/workflow/metric.h"

namespace {

namespace zs = zelk::scheduler;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using zelk::pkg::chrono::TimePoint;

struct Options {
  int tasks = 10000;
  int seconds = 10;
  int warmup = 3;
  int samples = 20000;
  uint64_t queue = zs::kDefaultWorkManagerQueueSize;
  uint64_t pool = zs::kDefaultWorkManagerPoolSize;
  std::string only;  // "work", "loop", "tasks" or "floor": that part alone
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return a.starts_with(name) ? argv[i] + name.size() : nullptr;
    };
    if (const char* v = value("--tasks=")) o.tasks = std::atoi(v);
    if (const char* v = value("--seconds=")) o.seconds = std::atoi(v);
    if (const char* v = value("--warmup=")) o.warmup = std::atoi(v);
    if (const char* v = value("--samples=")) o.samples = std::atoi(v);
    if (const char* v = value("--only=")) o.only = v;
    if (const char* v = value("--queue=")) o.queue = std::strtoull(v, nullptr, 10);
    if (const char* v = value("--pool=")) o.pool = std::strtoull(v, nullptr, 10);
    if (a == "--help") {
      std::printf(
          "usage: zelk_bench_scheduler [--tasks=N] [--seconds=S] [--warmup=W] [--samples=K]\n"
          "  --tasks    tasks of a 1 s schedule, and bare timed waits (default 10000)\n"
          "  --seconds  measured window after the warm-up (default 10)\n"
          "  --warmup   seconds before measuring (default 3)\n"
          "  --samples  submissions and hand-overs timed one at a time (default 20000)\n"
          "  --only     work, loop, tasks or floor: run that part alone (for profiling)\n");
      std::exit(0);
    }
  }
  return o;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Context switches of every thread of the process so far.
int64_t Switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// Lateness samples in nanoseconds; several threads add.
class Samples {
 public:
  // Room for `n` samples up front: growing a large vector while threads are being timed would
  // map and unmap memory, which stalls every thread of the process.
  void Reserve(size_t n) {
    std::lock_guard lock(mu_);
    v_.reserve(n);
  }
  void Add(int64_t ns) {
    std::lock_guard lock(mu_);
    v_.push_back(ns);
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return v_.size();
  }
  // The q-quantile in microseconds.
  double Quantile(double q) {
    std::lock_guard lock(mu_);
    if (v_.empty()) return 0;
    std::sort(v_.begin(), v_.end());
    size_t i = std::min(v_.size() - 1, static_cast<size_t>(q * static_cast<double>(v_.size())));
    return static_cast<double>(v_[i]) / 1e3;
  }
  // How many took longer than `ms` milliseconds.
  size_t Over(double ms) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(
        v_.begin(), v_.end(), [ms](int64_t ns) { return static_cast<double>(ns) > ms * 1e6; }));
  }
  double MaxUs() {
    std::lock_guard lock(mu_);
    return v_.empty() ? 0 : static_cast<double>(*std::max_element(v_.begin(), v_.end())) / 1e3;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> v_;
};

int64_t Nanos(TimePoint t) { return t.time_since_epoch().count(); }

struct Measures {
  std::atomic<bool> on{false};
  Samples wake;     // a schedule wait returned - when the firing was due
  Samples collect;  // the collect call began - the schedule wait returned
};

// A task's schedule, timed: every wait after the first of a run reports how late it returned
// against one interval after the previous firing. The scheduler gives each task a clone.
class TimedSchedule final : public zelk::pkg::schedule::Schedule {
 public:
  TimedSchedule(std::shared_ptr<zelk::pkg::schedule::Schedule> inner,
                std::shared_ptr<Measures> measures)
      : inner_(std::move(inner)), measures_(std::move(measures)) {}
  zelk::pkg::schedule::ScheduleState GetState() const override { return inner_->GetState(); }
  zelk::Result<> Validate() override { return inner_->Validate(); }
  zelk::Result<zelk::pkg::schedule::Response> Wait(TimePoint last,
                                                   const zelk::pkg::sync::Context& ctx) override {
    auto r = inner_->Wait(last, ctx);
    if (r && !zelk::pkg::timefmt::IsZero(last) && measures_->on.load()) {
      // Due at the first multiple of the interval after the last firing that had not passed
      // when the wait began; the ones that had are counted as missed.
      const int64_t due = Nanos(last) + static_cast<int64_t>(r->Missed() + 1) *
                                            std::chrono::nanoseconds(1s).count();
      measures_->wake.Add(Nanos(zelk::pkg::chrono::Now()) - due);
    }
    return r;
  }
  std::unique_ptr<zelk::pkg::schedule::Schedule> Clone() const override {
    return std::make_unique<TimedSchedule>(
        std::shared_ptr<zelk::pkg::schedule::Schedule>(inner_->Clone()), measures_);
  }

 private:
  std::shared_ptr<zelk::pkg::schedule::Schedule> inner_;
  std::shared_ptr<Measures> measures_;
};

// A plugins controller that answers at once; its collect call measures the firing it serves.
class LeanController final : public zelk::scheduler::plugin::PluginsController {
 public:
  using Metrics = zelk::scheduler::plugin::Metrics;
  using MetricsAndErrors = zelk::scheduler::plugin::MetricsAndErrors;
  using RequestedMetrics = zelk::scheduler::plugin::RequestedMetrics;
  using ConfigTree = zelk::scheduler::plugin::ConfigTree;

  struct Entry {
    std::shared_ptr<zelk::core::task::Task> task;
  };

  std::unordered_map<std::string, std::unique_ptr<Entry>> tasks;  // filled before any start
  std::shared_ptr<Measures> measures = std::make_shared<Measures>();
  std::atomic<int64_t> firings{0};
  std::atomic<int64_t> refused{0};

  MetricsAndErrors CollectMetrics(const std::string& task_id,
                                  const zelk::core::metric::TagsByNamespace&) override {
    const int64_t now = Nanos(zelk::pkg::chrono::Now());
    if (measures->on.load()) {
      measures->collect.Add(now - Nanos(tasks.at(task_id)->task->LastRunTime()));
      firings.fetch_add(1);
    }
    return {};
  }
  zelk::core::serror::ZelkErrors AttachPlugins(const std::string&, const RequestedMetrics&,
                                               const zelk::core::SubscribedPlugins&,
                                               const ConfigTree&) override {
    return {};
  }
  zelk::core::serror::ZelkErrors DetachPlugins(const std::string&) override { return {}; }
  zelk::Result<std::shared_ptr<const zelk::core::TaskDetails>> GetTaskDetails(
      const std::string&) override {
    return std::make_shared<const zelk::core::TaskDetail>();
  }
  zelk::Result<void> LoadPlugin(const std::string&, const std::string&, const std::string&,
                                zelk::core::plugin::PluginType, zelk::core::plugin::RuntimeKind,
                                const zelk::pkg::semverutil::Version&) override {
    return {};
  }
  MetricsAndErrors ProcessMetrics(const Metrics& m, const zelk::core::ctypes::ConfigTable&,
                                  const std::string&, const std::string&,
                                  const zelk::pkg::semverutil::Version&) override {
    return {m, {}};
  }
  std::vector<zelk::Error> PublishMetrics(const Metrics&, const zelk::core::ctypes::ConfigTable&,
                                          const std::string&, const std::string&,
                                          const zelk::pkg::semverutil::Version&) override {
    return {};
  }
  zelk::core::serror::ZelkErrors ReattachPlugins(
      const std::string&, const RequestedMetrics&, const zelk::core::SubscribedPlugins&,
      const ConfigTree&, const std::vector<zelk::core::plugin::PluginType>&) override {
    return {};
  }
  zelk::scheduler::plugin::MetricsStream StreamMetrics(const std::string&,
                                                       const zelk::core::metric::TagsByNamespace&,
                                                       std::chrono::nanoseconds, int64_t) override {
    return {.metrics = {}, .errors = {}, .setup_errors = {zelk::Error("no streams here")}};
  }
  zelk::core::serror::ZelkErrors Validate(
      const RequestedMetrics&, const zelk::core::SubscribedPlugins&, const ConfigTree&,
      const std::vector<zelk::core::SubscribedPluginAssert>&) override {
    return {};
  }
};

void PrintHeader(const Options& o) {
  std::printf("\n## Firing lateness: %d tasks at 1 s, %d s measured after %d s\n\n", o.tasks,
              o.seconds, o.warmup);
  std::printf(
      "| measure | samples | p50 | p99 | max | over 10 ms | CPU per 1,000 | switches per firing "
      "|\n|---|---|---|---|---|---|---|---|\n");
}

void PrintRow(const char* name, Samples& s, double cpuPer1000, double switches) {
  std::printf("| %s | %zu | %.0f µs | %.0f µs | %.0f µs | %zu | %.1f ms | %.1f |\n", name, s.Size(),
              s.Quantile(0.5), s.Quantile(0.99), s.MaxUs(), s.Over(10), cpuPer1000 * 1e3, switches);
}

// The spacing of the tasks' starts (and of the floor's first due times) over one interval.
std::chrono::nanoseconds Spacing(const Options& o) {
  return std::chrono::nanoseconds(1s) / std::max(1, o.tasks);
}

void TaskLateness(const Options& o) {
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kFatal);
  auto ctrl = std::make_shared<LeanController>();
  const size_t expected = static_cast<size_t>(o.tasks) * static_cast<size_t>(o.seconds + 1) * 2;
  ctrl->measures->wake.Reserve(expected);
  ctrl->measures->collect.Reserve(expected);
  zs::Config cfg = zs::GetDefaultConfig();
  cfg.WorkManagerQueueSize = o.queue;
  cfg.WorkManagerPoolSize = o.pool;
  auto s = zs::New(cfg);
  s->AddPluginsController(ctrl, 1);
  if (!s->Start()) return;

  zelk::scheduler::workflow::SchedulerWorkflow wf;
  wf.Version = zelk::scheduler::workflow::TaskVersion::kPluginsV1;
  wf.Metrics = {std::make_shared<zelk::scheduler::workflow::metric>(
      zelk::scheduler::workflow::NamespaceFromText("/bench/foo"),
      zelk::pkg::semverutil::Version{})};
  std::vector<std::shared_ptr<zelk::core::task::Task>> tasks;
  tasks.reserve(static_cast<size_t>(o.tasks));
  for (int i = 0; i < o.tasks; ++i) {
    auto sched = std::make_shared<TimedSchedule>(
        zelk::pkg::schedule::NewWindowedSchedule(1s, std::nullopt, std::nullopt, 0),
        ctrl->measures);
    auto made = s->CreateTask(sched, wf, false, {});
    if (!made.task) {
      std::fprintf(stderr, "cannot create task %d\n", i);
      std::exit(1);
    }
    auto e = std::make_unique<LeanController::Entry>();
    e->task = made.task;
    ctrl->tasks.emplace(made.task->ID(), std::move(e));
    tasks.push_back(made.task);
  }
  // Starts spread over one interval, so the firings of every second are too.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < o.tasks; ++i) {
    std::this_thread::sleep_until(t0 + Spacing(o) * i);
    if (!s->StartTask(tasks[static_cast<size_t>(i)]->ID()).empty()) ctrl->refused.fetch_add(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));
  auto failures = [&] {
    uint64_t n = 0;
    for (const auto& t : tasks) n += t->FailedCount();
    return n;
  };
  const uint64_t failed0 = failures();
  ctrl->measures->on = true;
  const double cpu0 = CpuSeconds();
  const int64_t sw0 = Switches();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const double cpu1 = CpuSeconds();
  const int64_t sw1 = Switches();
  ctrl->measures->on = false;
  const int64_t firings = ctrl->firings.load();
  const uint64_t failed = failures() - failed0;
  const auto stopping = std::chrono::steady_clock::now();
  s->Stop();
  const double stopSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();

  const double n = static_cast<double>(std::max<int64_t>(1, firings));
  const double per = (cpu1 - cpu0) / n * 1000;
  const double sw = static_cast<double>(sw1 - sw0) / n;
  PrintRow("task: schedule wait returned, after due", ctrl->measures->wake, per, sw);
  PrintRow("task: collect call began, after the wait", ctrl->measures->collect, per, sw);
  std::printf(
      "\n(queue %llu, pool %llu: collects %lld; firings failed in the window %llu (\"limit "
      "exceeded\"); refused starts %lld; the scheduler's stop took %.2f s)\n\n",
      static_cast<unsigned long long>(o.queue), static_cast<unsigned long long>(o.pool),
      static_cast<long long>(firings), static_cast<unsigned long long>(failed),
      static_cast<long long>(ctrl->refused.load()), stopSeconds);
}

// The floor: as many threads, the same due times, nothing else.
void FloorLateness(const Options& o) {
  Samples bare;
  bare.Reserve(static_cast<size_t>(o.tasks) * static_cast<size_t>(o.seconds + 1) * 2);
  std::atomic<bool> measuring{false};
  std::atomic<bool> done{false};
  std::atomic<int64_t> wakes{0};
  std::vector<std::thread> waiters;
  waiters.reserve(static_cast<size_t>(o.tasks));
  const auto start = Clock::now() + 2s;
  for (int i = 0; i < o.tasks; ++i) {
    waiters.emplace_back([&, due = start + Spacing(o) * i] {
      auto next = due;
      while (!done.load()) {
        std::this_thread::sleep_until(next);
        auto woke = Clock::now();
        if (measuring.load()) {
          bare.Add((woke - next).count());
          wakes.fetch_add(1);
        }
        next = woke + 1s;
      }
    });
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(o.warmup));
  measuring = true;
  const double cpu0 = CpuSeconds();
  const int64_t sw0 = Switches();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const double cpu1 = CpuSeconds();
  const int64_t sw1 = Switches();
  measuring = false;
  done = true;
  for (auto& w : waiters) w.join();
  const double n = static_cast<double>(std::max<int64_t>(1, wakes.load()));
  PrintRow("floor: bare timed wait woke", bare, (cpu1 - cpu0) / n * 1000,
           static_cast<double>(sw1 - sw0) / n);
}

// A schedule that is always due: firings follow each other without a wait, so their cost shows
// without the timer's.
class AlwaysDue final : public zelk::pkg::schedule::Schedule {
 public:
  zelk::pkg::schedule::ScheduleState GetState() const override {
    return zelk::pkg::schedule::ScheduleState::kActive;
  }
  zelk::Result<> Validate() override { return {}; }
  zelk::Result<zelk::pkg::schedule::Response> Wait(TimePoint,
                                                   const zelk::pkg::sync::Context& ctx) override {
    if (ctx.IsDone()) return zelk::Fail(*ctx.Err());
    return zelk::pkg::schedule::Response(zelk::pkg::schedule::ScheduleState::kActive, 0,
                                         zelk::pkg::chrono::Now());
  }
  std::unique_ptr<zelk::pkg::schedule::Schedule> Clone() const override {
    return std::make_unique<AlwaysDue>();
  }
};

// One task firing back to back for a while: the CPU of a firing itself.
void BackToBack(const Options& o) {
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kFatal);
  auto ctrl = std::make_shared<LeanController>();
  auto s = zs::New(zs::GetDefaultConfig());
  s->AddPluginsController(ctrl, 1);
  if (!s->Start()) return;
  zelk::scheduler::workflow::SchedulerWorkflow wf;
  wf.Version = zelk::scheduler::workflow::TaskVersion::kPluginsV1;
  auto made = s->CreateTask(std::make_shared<AlwaysDue>(), wf, false, {});
  auto e = std::make_unique<LeanController::Entry>();
  e->task = made.task;
  ctrl->tasks.emplace(made.task->ID(), std::move(e));
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  s->StartTask(made.task->ID());
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const uint64_t hits = made.task->HitCount();
  const double cpu1 = CpuSeconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s->Stop();
  std::printf("\n## One task firing back to back (no waits), %d s\n\n", o.seconds);
  std::printf("| firings per second | CPU per 1,000 firings |\n|---|---|\n");
  std::printf("| %.0f | %.1f ms |\n", static_cast<double>(hits) / wall,
              (cpu1 - cpu0) / static_cast<double>(hits) * 1e6);
}

// A collector job whose Run notes when it began.
class TimedJob final : public zs::coreJob {
 public:
  TimedJob()
      : coreJob("timed", {}, "bench", zs::jobType::kCollector, zelk::pkg::chrono::Now() + 1h) {}
  zelk::scheduler::plugin::Metrics Metrics() const override { return {}; }
  void Run() override { ran = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point ran;
};

void SubmitToRun(const Options& o) {
  auto wm = zs::newWorkManager();
  wm->Start();
  Samples run, round;
  run.Reserve(static_cast<size_t>(o.samples));
  round.Reserve(static_cast<size_t>(o.samples));
  for (int i = 0; i < o.samples; ++i) {
    auto j = std::make_shared<TimedJob>();
    auto submitted = std::chrono::steady_clock::now();
    auto errs = wm->Work(j)->Promise()->Await();
    auto back = std::chrono::steady_clock::now();
    if (!errs.empty()) continue;
    run.Add((j->ran - submitted).count());
    round.Add((back - submitted).count());
  }
  wm->Stop();

  Samples hand, handRound;
  hand.Reserve(static_cast<size_t>(o.samples));
  handRound.Reserve(static_cast<size_t>(o.samples));
  zelk::pkg::sync::Channel<std::chrono::steady_clock::time_point> to(0);
  zelk::pkg::sync::Channel<std::chrono::steady_clock::time_point> from(0);
  std::thread receiver([&] {
    while (auto sent = to.Recv()) {
      auto got = std::chrono::steady_clock::now();
      hand.Add((got - *sent).count());
      from.Send(got);
    }
  });
  for (int i = 0; i < o.samples; ++i) {
    auto sent = std::chrono::steady_clock::now();
    to.Send(sent);
    from.Recv();
    handRound.Add((std::chrono::steady_clock::now() - sent).count());
  }
  to.Close();
  receiver.join();

  std::printf("\n## Work manager: submit to run, %d jobs one at a time\n\n", o.samples);
  std::printf("| measure | p50 | p99 |\n|---|---|---|\n");
  std::printf("| submit to Run began | %.1f µs | %.1f µs |\n", run.Quantile(0.5),
              run.Quantile(0.99));
  std::printf("| submit to promise awaited | %.1f µs | %.1f µs |\n", round.Quantile(0.5),
              round.Quantile(0.99));
  std::printf("| floor: hand-over to a waiting Recv | %.1f µs | %.1f µs |\n", hand.Quantile(0.5),
              hand.Quantile(0.99));
  std::printf("| floor: hand-over and back | %.1f µs | %.1f µs |\n", handRound.Quantile(0.5),
              handRound.Quantile(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (o.only.empty() || o.only == "work") SubmitToRun(o);
  if (o.only.empty() || o.only == "loop") BackToBack(o);
  if (o.only.empty() || o.only == "tasks" || o.only == "floor") PrintHeader(o);
  if (o.only.empty() || o.only == "tasks") TaskLateness(o);
  if (o.only.empty() || o.only == "floor") FloorLateness(o);
  return 0;
}
