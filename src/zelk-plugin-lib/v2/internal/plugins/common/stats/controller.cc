#include "zelk-plugin-lib/v2/internal/plugins/common/stats/controller.h"

#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/redact/redact.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugin_lib::v2::internal::plugins::common::stats {
namespace {

namespace sync = pkg::sync;

constexpr size_t kUpdateQueueSize = 100;
constexpr size_t kRequestQueueSize = 10;

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The configuration as the document keeps it: JSON with the values of secret-like keys masked.
std::string MaskedConfiguration(const std::string& config) {
  if (config.empty()) return "";
  auto doc = pkg::json::Parse(config, {.numbers = pkg::json::Numbers::kRaw});
  Result<std::string> text =
      doc ? pkg::json::Marshal(pkg::redact::MaskSecrets(*doc))
          : pkg::json::Marshal(nlohmann::json(pkg::redact::Obfuscate(config)));
  return text ? *text : "";
}

class StatisticsController;

class StatCommand {
 public:
  explicit StatCommand(std::string task_id) : taskID(std::move(task_id)) {}
  virtual ~StatCommand() = default;
  virtual void ApplyStat(StatisticsController& c) = 0;
  virtual std::string_view Kind() const = 0;

  std::string taskID;
};

class StatisticsController final : public Controller {
 public:
  StatisticsController(const sync::Context& ctx, std::string name, std::string version,
                       PluginType type, const runner::Options& options, ControllerSeams seams)
      : pluginType(type),
        ctx(ctx),
        clock_(seams.clock != nullptr ? seams.clock : &pkg::chrono::SystemClock()),
        logger_(WithCtx(ctx)
                    .With("layer", "lib")
                    .With("module", "statistics")
                    .With("service", "stats")) {
    pluginInfo& info = stats.PluginInfo;
    info.Name = std::move(name);
    info.Version = std::move(version);
    info.Type = std::string(String(type));
    info.CmdLineOptions =
        pkg::redact::Obfuscate(JoinArgs(seams.args ? *seams.args : ProcessArgs()));
    info.Options = options;
    info.Started = clock_->Now();
  }

  ~StatisticsController() override {
    Close();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    std::call_once(startedSync, [this] {
      thread_ = pkg::recovery::Go("plugin-stats", logger_, [this] { Run(); });
    });
  }

  void Close() override { closeCh.Close(); }

  ReplySlot RequestStat() override {
    ReplySlot slot(1);
    if (Ended() || !incomingRequestCh.Send(slot)) slot.Close();
    return slot;
  }

  void UpdateExecutionStat(std::string_view task_id, int64_t n, bool success, TimePoint start,
                           TimePoint end) override;
  void UpdateLoadStat(std::string_view task_id, std::string config,
                      std::vector<std::string> filters) override;
  void UpdateStreamingStat(std::string_view task_id, int64_t n, TimePoint start,
                           TimePoint chunk_time) override;
  void UpdateUnloadStat(std::string_view task_id) override;

  Statistics& Record() { return stats; }

 private:
  bool Ended() const { return closeCh.IsClosed() || ctx.IsDone(); }

  void Enqueue(std::shared_ptr<StatCommand> cmd) {
    if (Ended()) return;
    // Fails at once once the thread has ended and closed the queue.
    incomingStatsCh.Send(std::move(cmd));
  }

  void Apply(StatCommand& cmd) {
    if (logger_.Enabled(pkg::log::Level::kTrace)) {
      logger_.With("task-id", cmd.taskID)
          .With("statistic-type", std::string(cmd.Kind()))
          .Trace("Applying statistic");
    }
    cmd.ApplyStat(*this);
  }

  void Run() {
    // Also when an update throws: no caller may wait for a thread that is gone.
    struct Shutdown {
      StatisticsController* c;
      ~Shutdown() {
        c->incomingStatsCh.Close();
        c->incomingRequestCh.Close();
        while (auto slot = c->incomingRequestCh.TryRecv()) slot->Close();
        while (c->incomingStatsCh.TryRecv()) {
        }
      }
    } shutdown{this};

    while (true) {
      std::optional<ReplySlot> slot;
      std::optional<std::shared_ptr<StatCommand>> cmd;
      int fired = sync::Select()
                      .Closed(closeCh)
                      .Done(ctx)
                      .Recv(incomingRequestCh, &slot)
                      .Recv(incomingStatsCh, &cmd)
                      .Run();
      if (fired == 0 || fired == 1) return;
      if (fired == 2 && slot) {
        // What was queued before the request belongs in its answer.
        for (size_t i = 0; i < kUpdateQueueSize; ++i) {
          auto pending = incomingStatsCh.TryRecv();
          if (!pending) break;
          Apply(**pending);
        }
        slot->TrySend(std::make_shared<const Statistics>(stats));
      } else if (fired == 3 && cmd) {
        Apply(**cmd);
      }
    }
  }

  PluginType pluginType;
  std::once_flag startedSync;
  sync::Channel<std::shared_ptr<StatCommand>> incomingStatsCh{kUpdateQueueSize};
  sync::Channel<ReplySlot> incomingRequestCh{kRequestQueueSize};
  sync::Signal closeCh;
  Statistics stats;
  sync::Context ctx;
  pkg::chrono::Clock* clock_;
  pkg::log::Entry logger_;
  // Last: joined before anything it uses goes.
  std::jthread thread_;
};

// Details of a task, made empty (with a zero load time) when an update comes first.
taskDetails& DetailsOf(Statistics& s, const std::string& task_id) {
  return s.TasksDetails[task_id];
}

class loadTaskStat final : public StatCommand {
 public:
  loadTaskStat(std::string_view task_id, std::string config, std::vector<std::string> filters,
               TimePoint loaded)
      : StatCommand(std::string(task_id)),
        config(std::move(config)),
        filters(std::move(filters)),
        loaded(loaded) {}
  std::string_view Kind() const override { return "Load"; }
  void ApplyStat(StatisticsController& c) override {
    Statistics& s = c.Record();
    ++s.TasksSummary.Counters.CurrentlyActiveTasks;
    ++s.TasksSummary.Counters.TotalActiveTasks;
    taskDetails d;
    d.Configuration = MaskedConfiguration(config);
    d.Filters = std::move(filters);
    d.Loaded = loaded;
    s.TasksDetails.insert_or_assign(taskID, std::move(d));
  }

  std::string config;
  std::vector<std::string> filters;
  // Taken when the load reported itself, not when the thread got to it.
  TimePoint loaded;
};

class unloadTaskStat final : public StatCommand {
 public:
  explicit unloadTaskStat(std::string_view task_id) : StatCommand(std::string(task_id)) {}
  std::string_view Kind() const override { return "Unload"; }
  void ApplyStat(StatisticsController& c) override {
    Statistics& s = c.Record();
    --s.TasksSummary.Counters.CurrentlyActiveTasks;
    s.TasksDetails.erase(taskID);
  }
};

class collectTaskStat final : public StatCommand {
 public:
  collectTaskStat(std::string_view task_id, int64_t n, bool success, TimePoint start, TimePoint end)
      : StatCommand(std::string(task_id)),
        metricsCount(n),
        success(success),
        startTime(start),
        processTime(end) {}
  std::string_view Kind() const override { return "Collect"; }
  void ApplyStat(StatisticsController& c) override {
    Statistics& s = c.Record();
    const Duration d = Since(startTime, processTime);

    tasksSummary& summary = s.TasksSummary;
    ++summary.Counters.TotalExecutionRequests;
    summary.ProcessingTimes.Total += d;
    summary.ProcessingTimes.Average =
        summary.ProcessingTimes.Total / summary.Counters.TotalExecutionRequests;
    if (d > summary.ProcessingTimes.Maximum) summary.ProcessingTimes.Maximum = d;

    taskDetails& t = DetailsOf(s, taskID);
    ++t.Counters.CollectRequests;
    t.Counters.TotalMetrics += metricsCount;
    t.ProcessingTimes.Total += d;
    t.ProcessingTimes.Average = t.ProcessingTimes.Total / t.Counters.CollectRequests;
    t.Counters.AvgMetricsPerExecution = t.Counters.TotalMetrics / t.Counters.CollectRequests;
    if (d > t.ProcessingTimes.Maximum) t.ProcessingTimes.Maximum = d;
    t.LastMeasurement =
        lastMeasurement{.Timestamp = processTime, .Duration = d, .ProcessedMetrics = metricsCount};
  }

  int64_t metricsCount;
  bool success;
  TimePoint startTime;
  TimePoint processTime;
};

class streamTaskStat final : public StatCommand {
 public:
  streamTaskStat(std::string_view task_id, int64_t n, TimePoint start, TimePoint chunk_time)
      : StatCommand(std::string(task_id)),
        metricsCount(n),
        startTime(start),
        lastUpdate(chunk_time) {}
  std::string_view Kind() const override { return "Streaming"; }
  void ApplyStat(StatisticsController& c) override {
    taskDetails& t = DetailsOf(c.Record(), taskID);
    t.ProcessingTimes.Total = Since(startTime, lastUpdate);
    t.Counters.CollectRequests = 1;
    t.Counters.TotalMetrics += metricsCount;
  }

  int64_t metricsCount;
  TimePoint startTime;
  TimePoint lastUpdate;
};

void StatisticsController::UpdateExecutionStat(std::string_view task_id, int64_t n, bool success,
                                               TimePoint start, TimePoint end) {
  Enqueue(std::make_shared<collectTaskStat>(task_id, n, success, start, end));
}

void StatisticsController::UpdateLoadStat(std::string_view task_id, std::string config,
                                          std::vector<std::string> filters) {
  Enqueue(std::make_shared<loadTaskStat>(task_id, std::move(config), std::move(filters),
                                         clock_->Now()));
}

void StatisticsController::UpdateStreamingStat(std::string_view task_id, int64_t n, TimePoint start,
                                               TimePoint chunk_time) {
  Enqueue(std::make_shared<streamTaskStat>(task_id, n, start, chunk_time));
}

void StatisticsController::UpdateUnloadStat(std::string_view task_id) {
  Enqueue(std::make_shared<unloadTaskStat>(task_id));
}

}  // namespace

Result<std::shared_ptr<Controller>> NewController(const sync::Context& ctx, std::string name,
                                                  std::string version, PluginType type,
                                                  const runner::Options& options,
                                                  ControllerSeams seams) {
  if (!options.EnableStats) return std::make_shared<EmptyController>();
  return NewStatsController(ctx, std::move(name), std::move(version), type, options,
                            std::move(seams));
}

Result<std::shared_ptr<Controller>> NewStatsController(const sync::Context& ctx, std::string name,
                                                       std::string version, PluginType type,
                                                       const runner::Options& options,
                                                       ControllerSeams seams) {
  if (auto encoded = runner::MarshalOptions(options); !encoded) {
    return Unexpected(encoded.error());
  }
  auto c = std::make_shared<StatisticsController>(ctx, std::move(name), std::move(version), type,
                                                  options, std::move(seams));
  c->Start();
  return c;
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::common::stats
