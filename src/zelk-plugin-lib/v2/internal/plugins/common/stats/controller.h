// The statistics controller of a v2 plugin: one thread owns the statistics document and applies,
// in the order they were queued, the updates that the load, unload, collect, publish and stream
// paths send it; the statistics server asks it for copies of the document.
//
//   auto c = NewController(ctx, "cpu", "1.0.0", PluginType::kCollector, options);
//   (*c)->UpdateLoadStat("t1", R"({"interval": "10s"})", {"/cpu/*"});
//   (*c)->UpdateExecutionStat("t1", 10, true, start, end);
//   std::optional<std::shared_ptr<const Statistics>> doc = (*c)->RequestStat().Recv();
//   (*c)->Close();
//
// Updates cost one queue insertion (they wait only while 100 are pending). A request is answered
// once every update queued before it has been applied. After Close, or once `ctx` ended, updates
// return at once and the reply slot of a request closes without a document; a request that was
// pending then is closed the same way, so no caller waits for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/chrono/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/statistics.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace zelk::plugin_lib::v2::internal::plugins::common::stats {

// Where one copy of the document arrives: it holds one document, or closes without one.
using ReplySlot = pkg::sync::Channel<std::shared_ptr<const Statistics>>;

class Controller {
 public:
  virtual ~Controller() = default;
  // Stops the controller's thread.
  virtual void Close() = 0;
  virtual ReplySlot RequestStat() = 0;
  // One collect or publish of `n` metrics that ran from `start` to `end`; `success` is not used.
  virtual void UpdateExecutionStat(std::string_view task_id, int64_t n, bool success,
                                   TimePoint start, TimePoint end) = 0;
  // A task was loaded with `config` (its JSON configuration) and `filters` (requested metrics).
  virtual void UpdateLoadStat(std::string_view task_id, std::string config,
                              std::vector<std::string> filters) = 0;
  // A stream that began at `start` sent a chunk of `n` metrics at `chunk_time`.
  virtual void UpdateStreamingStat(std::string_view task_id, int64_t n, TimePoint start,
                                   TimePoint chunk_time) = 0;
  virtual void UpdateUnloadStat(std::string_view task_id) = 0;
};

// The controller of a plugin without statistics: updates do nothing, and RequestStat's slot
// is closed without a document (a receive on it, also in a Select, ends at once).
class EmptyController final : public Controller {
 public:
  void Close() override {}
  ReplySlot RequestStat() override {
    ReplySlot slot(1);
    slot.Close();
    return slot;
  }
  void UpdateExecutionStat(std::string_view, int64_t, bool, TimePoint, TimePoint) override {}
  void UpdateLoadStat(std::string_view, std::string, std::vector<std::string>) override {}
  void UpdateStreamingStat(std::string_view, int64_t, TimePoint, TimePoint) override {}
  void UpdateUnloadStat(std::string_view) override {}
};

// What tests and the in-process start may replace.
struct ControllerSeams {
  // "Now" of the start and load times; the system clock when null.
  pkg::chrono::Clock* clock = nullptr;
  // The process's arguments after the program name; /proc/self/cmdline when absent.
  std::optional<std::vector<std::string>> args;
};

// A StatisticsController when `options.EnableStats`, else an EmptyController.
Result<std::shared_ptr<Controller>> NewController(const pkg::sync::Context& ctx, std::string name,
                                                  std::string version, PluginType type,
                                                  const runner::Options& options,
                                                  ControllerSeams seams = {});

// A controller with its thread running. Fails when the options cannot be encoded. The thread
// ends with Close, with the end of `ctx`, or when the controller is destroyed.
Result<std::shared_ptr<Controller>> NewStatsController(const pkg::sync::Context& ctx,
                                                       std::string name, std::string version,
                                                       PluginType type,
                                                       const runner::Options& options,
                                                       ControllerSeams seams = {});

}  // namespace zelk::plugin_lib::v2::internal::plugins::common::stats
