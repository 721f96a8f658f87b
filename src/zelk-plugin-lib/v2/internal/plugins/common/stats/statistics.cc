/*
 * Turns a statistics document into JSON text in one pass over a streaming writer. The order of the
 * calls is the order of the members in the text, and each key must be followed by exactly one
 * value. The helpers each write one such value, for a key their caller has just written. Every
 * "Ago" is measured against the one `now` passed in, so the ages within a document agree with each
 * other.
 */
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/statistics.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/duration/duration.h"
#include "pkg/json/json.h"

namespace zelk::plugin_lib::v2::internal::plugins::common::stats {
namespace {

using pkg::json::Writer;

void WriteEventTimes(Writer& w, TimePoint t, TimePoint now) {
  w.BeginObject()
      .Field("Time", pkg::timefmt::FormatStampMicro(t, pkg::timefmt::Zone::kLocal))
      .Field("Ago", pkg::duration::Format(Since(t, now)))
      .EndObject();
}

void WriteProcessingTimes(Writer& w, const processingTimes& p) {
  w.BeginObject()
      .Field("Total", pkg::duration::Format(p.Total))
      .Field("Average", pkg::duration::Format(p.Average))
      .Field("Maximum", pkg::duration::Format(p.Maximum))
      .EndObject();
}

// Writes one value in each case, as the key is already out: null for an empty text, the parsed
// JSON if it parses, else the text itself.
void WriteConfiguration(Writer& w, const std::string& configuration) {
  if (configuration.empty()) {
    w.Null();
    return;
  }
  // Kept as text so the record stays light; its numbers keep their digits.
  auto doc = pkg::json::Parse(configuration, {.numbers = pkg::json::Numbers::kRaw});
  if (doc) {
    w.Json(*doc);
  } else {
    // Text that is not JSON goes out as a quoted string, which keeps the whole document parseable.
    w.String(configuration);
  }
}

}  // namespace

Duration Since(TimePoint from, TimePoint to) {
  int64_t d = 0;
  // The builtin reports overflow and leaves a wrapped value in d, which is then replaced. The sign
  // follows from the order of the instants: from the zero time to a present-day instant gives the
  // largest duration, the reverse the smallest.
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &d)) {
    d = from < to ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Duration(d);
}

Result<std::string> MarshalStatistics(const Statistics& stats, TimePoint now,
                                      const pkg::json::WriterOptions& options) {
  Writer w(options);
  const pluginInfo& info = stats.PluginInfo;
  w.BeginObject().Key("Plugin info").BeginObject();
  w.Field("Name", info.Name)
      .Field("Version", info.Version)
      .Field("Type", info.Type)
      .Field("Command-line options", info.CmdLineOptions)
      .Key("Options");
  // Writes the value for the "Options" key into the same writer. If that fails, the half-written
  // text is dropped and the caller gets only the error.
  if (auto written = runner::WriteOptions(w, info.Options); !written) {
    return Unexpected(written.error());
  }
  w.Key("Started");
  WriteEventTimes(w, info.Started, now);
  w.EndObject();

  const tasksSummary& summary = stats.TasksSummary;
  w.Key("Tasks summary").BeginObject();
  w.Key("Counters")
      .BeginObject()
      .Field("Currently active tasks", summary.Counters.CurrentlyActiveTasks)
      .Field("Total active tasks", summary.Counters.TotalActiveTasks)
      .Field("Total execution requests", summary.Counters.TotalExecutionRequests)
      .EndObject();
  w.Key("Processing times");
  WriteProcessingTimes(w, summary.ProcessingTimes);
  w.EndObject();

  w.Key("Task details").BeginObject();
  // The map is sorted by task id, so equal documents give equal text whatever order the tasks were
  // loaded in.
  for (const auto& [id, d] : stats.TasksDetails) {
    w.Key(id).BeginObject().Key("Configuration");
    WriteConfiguration(w, d.Configuration);
    // Leaves out both key and value when there are no filters, so readers must not expect the
    // member.
    w.FieldOmitEmpty("Requested metrics (filters)", d.Filters);
    w.Key("Counters")
        .BeginObject()
        .Field("Collect requests", d.Counters.CollectRequests)
        .Field("Total metrics", d.Counters.TotalMetrics)
        .Field("Average metrics / Execution", d.Counters.AvgMetricsPerExecution)
        .EndObject();
    w.Key("Loaded");
    WriteEventTimes(w, d.Loaded, now);
    w.Key("Processing times");
    WriteProcessingTimes(w, d.ProcessingTimes);
    w.Key("Last execution").BeginObject().Key("Timestamp");
    WriteEventTimes(w, d.LastMeasurement.Timestamp, now);
    w.Field("Duration", pkg::duration::Format(d.LastMeasurement.Duration))
        .Field("Processed metrics", d.LastMeasurement.ProcessedMetrics)
        .EndObject();
    w.EndObject();
  }
  w.EndObject().EndObject();
  // Finish is called on an rvalue and may consume the writer, so it has to be the last use of w.
  return std::move(w).Finish();
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::common::stats
