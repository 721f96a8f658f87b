// What both bridges share: the accumulator an input reports into, the adders that keep its
// reports (a list for one gather, queues for a stream), and the conversion of one measurement into
// namespaced metrics of plugin library v2 (`addMetric`), with the namespace, field and statsd-name
// helpers the v1 bridge uses too.
//
//   auto adder = std::make_shared<SliceAdder>();
//   inputAccumulator acc(std::chrono::nanoseconds(0), adder);
//   input->Gather(acc);
//   for (InputMetric& m : adder->TakeMetrics()) addMetric(log, ctx, std::move(m), loaded);
//
// Adders take reports from several threads of an input at once. A ChanAdder whose stream ended
// (End) discards what arrives afterwards, so an input that still reports, or stops, never waits.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"

namespace zelk::plugin_lib::v2::plugin {
class CollectContext;
}  // namespace zelk::plugin_lib::v2::plugin

namespace zelk::plugins::bridge::common {

using inputs::Fields;
using inputs::Tags;
using inputs::TimePoint;

// One input a bridge program serves: the name the task uses, the registry's name, settings
// forced onto the input's configuration, and how the program runs it.
struct InputSpec {
  std::string PluginName;
  std::string InputName;
  std::map<std::string, pkg::value::Value> Config;
  bool IsStreaming = false;
  bool IsRegular = false;
};

// The program's full version, set by its entry before anything else runs.
void SetFullVersion(std::string version);
// "26.4.8" (no leading "v").
std::string FullVersion();

// One measurement as an input reported it.
struct InputMetric {
  std::string Name;
  ::zelk::plugins::bridge::inputs::Fields Fields;
  ::zelk::plugins::bridge::inputs::Tags Tags;
  ::zelk::plugins::bridge::inputs::TimePoint Timestamp{};
};

class adder {
 public:
  virtual ~adder() = default;
  virtual void AddError(Error err) = 0;
  virtual void AddMetric(InputMetric m) = 0;
  // Several at once; one hand-over.
  virtual void AddMetrics(std::vector<InputMetric> ms) {
    for (auto& m : ms) AddMetric(std::move(m));
  }
};

// Keeps one gather's reports in arrival order.
class SliceAdder final : public adder {
 public:
  void AddError(Error err) override;
  void AddMetric(InputMetric m) override;
  void AddMetrics(std::vector<InputMetric> ms) override;
  std::vector<InputMetric> TakeMetrics();
  std::vector<Error> TakeErrors();

 private:
  std::mutex mu_;
  std::vector<InputMetric> metrics_;
  std::vector<Error> errors_;
};

// Hands a stream's reports over on bounded queues: a full queue makes the input wait, and once
// the stream ended (End) everything is discarded.
class ChanAdder final : public adder {
 public:
  // Both queues hold `capacity` entries.
  explicit ChanAdder(size_t capacity);
  void AddError(Error err) override;
  void AddMetric(InputMetric m) override;
  void AddMetrics(std::vector<InputMetric> ms) override;
  // Closes both queues: waiting and later reports are dropped.
  void End();

  pkg::sync::BatchQueue<InputMetric> Metrics;
  pkg::sync::Channel<Error> Errors;
};

// The accumulator the bridges give an input: every report becomes an InputMetric for the adder,
// its time rounded to the precision.
class inputAccumulator final : public inputs::Accumulator {
 public:
  inputAccumulator(std::chrono::nanoseconds precision, std::shared_ptr<adder> a)
      : precision_(precision), adder_(std::move(a)) {}

  void AddFields(std::string name, Fields fields, Tags tags,
                 std::optional<TimePoint> time = std::nullopt) override;
  // The measurement keeps its own time, rounded.
  void AddMetric(inputs::Metric m) override;
  void AddMetrics(std::vector<inputs::Metric> ms) override;
  void SetPrecision(std::chrono::nanoseconds precision) override { precision_ = precision; }
  void AddError(std::optional<Error> err) override;

 private:
  std::chrono::nanoseconds precision_;
  std::shared_ptr<adder> adder_;
};

// `time` (now when absent) rounded to the nearest multiple of `precision`, halfway up; a precision
// of zero or less keeps it.
TimePoint getTime(std::optional<TimePoint> time, std::chrono::nanoseconds precision);

// One configured input of a task and how its measurements are named.
struct LoadedInput {
  std::shared_ptr<inputs::Input> input;
  std::string inputName;   // the registry's name
  std::string pluginName;  // the name the task uses
  std::optional<std::string> prefix;
  std::optional<std::string> suffix;
  std::string fieldDelimiter;
  bool useJSONFields = false;
  std::optional<std::string> namespaceSeparator;
  bool isStreaming = false;
};

// Adds the metrics of `m` to `ctx` (one per field, or one JSON value of all fields); failures are
// logged and skipped.
void addMetric(const pkg::log::Entry& log, plugin_lib::v2::plugin::CollectContext& ctx,
               InputMetric m, const LoadedInput& l);

// Each element trimmed and its awkward characters replaced (the `extra` old/new pairs first).
std::vector<std::string> SanitizeNamespace(const std::vector<std::string>& ns,
                                           const std::vector<std::string>& extra);

// When every field name splits at `delimiter` into the same non-empty prefix and a short name:
// the fields under their short names and `ns` with the prefix appended; otherwise both unchanged.
std::pair<Fields, std::vector<std::string>> SplitFields(Fields fields, std::vector<std::string> ns,
                                                        std::string_view delimiter);

struct StatsdName {
  std::string name;
  std::optional<Tags> tags;
  std::optional<Error> error;
};
// "req#host=a,env=b" gives req and its tags; "cannot parse x=y pairs" for a malformed tag list.
StatsdName ParseNVStatsdName(const std::string& name);

// Gives the input a logger with the field "input" = `name`, when it has a place for one.
void SetInputLogger(const std::string& name, inputs::Input& input);

// The fields as one JSON object, keys ascending; an error for a value JSON cannot hold.
Result<std::string> FieldsJSON(const Fields& fields);

}  // namespace zelk::plugins::bridge::common
