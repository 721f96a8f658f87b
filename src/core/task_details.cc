/*
 * Turns loosely typed statistics into plugin detail records and writes those records, and action
 * histories, as JSON. ToTaskInfo looks up each statistics entry's plugin information by key text
 * and copies values that have the expected type. On the writing side, WriteJsonFields fills an
 * object that its caller opened, WriteJson adds the braces, and MarshalJSON supplies the writer
 * and finishes it. CustomInfo is the one member that can make WriteJsonFields fail, because it is
 * raw text that must first pass the parser. The functions keep no state between calls.
 */
#include "core/task_details.h"

#include <utility>

#include "pkg/fileutils/fileutils.h"
#include "pkg/json/json.h"

namespace zelk::core {
namespace {

namespace json = pkg::json;
namespace timefmt = pkg::timefmt;

// Times are written as the platform writes its time values: RFC 3339 with nanoseconds, zero
// fraction digits dropped, in the host's zone.
std::string TimeText(timefmt::TimePoint t) {
  return timefmt::FormatRFC3339Nano(t, timefmt::Zone::kLocal);
}

// A raw JSON document as the writer of raw messages puts it: checked, then compacted (white
// space outside texts dropped) with <, >, & and U+2028/U+2029 inside texts escaped.
Result<std::string> CompactRaw(std::string_view raw) {
  // The parsed value is dropped: the output is built from the raw bytes, so key order and number
  // spelling (2.50) survive. The loop below does no checking of its own and relies on this to know
  // that its quotes pair up.
  if (auto parsed = json::Parse(raw, {.numbers = json::Numbers::kRaw}); !parsed) {
    return Fail(Error("json: error calling MarshalJSON for type json.RawMessage: " +
                      parsed.error().Text()));
  }
  std::string out;
  // Only a first estimate: an escaped < grows from one byte to six.
  out.reserve(raw.size());
  bool in_text = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_text = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        // An escape sequence is copied whole, so an escaped quote does not end the text.
        out += c;
        if (i + 1 < raw.size()) out += raw[++i];
        break;
      case '"':
        in_text = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters that start with
      // E2, such as the euro sign (E2 82 AC), are copied byte by byte.
      case '\xe2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

void WriteItem(json::Writer& w, const plugin::ActionHistoryItem& item) {
  w.BeginObject()
      .Field("locking_time", TimeText(item.LockingTime_))
      .Field("locked_time", TimeText(item.LockedTime_))
      .Field("unlocked_time", TimeText(item.UnlockedTime_))
      .Field("status", plugin::String(item.Status_))
      .Field("err", item.Err_)
      .EndObject();
}

// An empty list is written as [], not left out.
void WriteItems(json::Writer& w, const std::vector<plugin::ActionHistoryItem>& items) {
  w.BeginArray();
  for (const auto& item : items) WriteItem(w, item);
  w.EndArray();
}

// The statistic `key` of `stat` into `field`, when it is there with exactly the field's type.
template <typename T>
void LoadStatistic(const Statistic& stat, int64_t key, T& field) {
  auto it = stat.find(key);
  if (it == stat.end()) return;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, and it
  // converts nothing: an int64_t does not load into a double field.
  if (const T* v = std::any_cast<T>(&it->second)) field = *v;
}

}  // namespace

std::vector<TaskInfo> ToTaskInfo(const Statistics& statistics,
                                 const std::map<std::string, Info>& infos) {
  std::vector<TaskInfo> out;
  out.reserve(statistics.size());
  for (const auto& [key_text, stat] : statistics) {
    auto found = infos.find(key_text);
    const Info info = found == infos.end() ? Info{} : found->second;
    // Cleaning the name can make the key differ from key_text: "my plugin/x" becomes
    // "my-plugin-x".
    plugin::PluginKey key(info.PluginType, pkg::fileutils::SanitizeFilename(info.PluginName),
                          info.PluginVersion, info.RuntimeKind);

    TaskPluginDetails d;
    d.CustomInfo = info.CustomInfo;
    // The field's own type decides which stored type is accepted, so changing a field's type in
    // the header silently stops its statistic from loading.
    LoadStatistic(stat, 1, d.Loaded);
    LoadStatistic(stat, 4, d.Counters.CollectRequests);
    LoadStatistic(stat, 5, d.Counters.CollectRequestsSucceeded);
    LoadStatistic(stat, 6, d.Counters.CollectRequestsFailed);
    LoadStatistic(stat, 7, d.Counters.CollectSuccessRate);
    LoadStatistic(stat, 8, d.ProcessingTimes.Total);
    LoadStatistic(stat, 9, d.ProcessingTimes.Average);
    LoadStatistic(stat, 10, d.ProcessingTimes.Maximum);
    // Loaded into a temporary so that a value such as the number 5 leaves the default empty object
    // in place.
    nlohmann::json configuration;
    LoadStatistic(stat, 11, configuration);
    // Only a table is a configuration.
    if (configuration.is_object()) d.Configuration = std::move(configuration);
    LoadStatistic(stat, 12, d.Filters);
    LoadStatistic(stat, 13, d.Counters.TotalMetrics);
    LoadStatistic(stat, 15, d.Counters.AvgMetricsPerCollect);
    LoadStatistic(stat, 16, d.Counters.AvgWarningsPerCollect);
    LoadStatistic(stat, 18, d.LastMeasurement.Timestamp);
    LoadStatistic(stat, 19, d.LastMeasurement.Duration);
    LoadStatistic(stat, 20, d.LastMeasurement.ProcessedMetrics);

    // Taken while key still holds its values; the next statement moves them out.
    std::string text = key.String();
    out.emplace_back(std::move(text), std::move(d), std::move(key));
  }
  return out;
}

Result<void> TaskPluginDetails::WriteJsonFields(json::Writer& w) const {
  if (!Configuration.is_null() && !Configuration.empty()) w.Field("configuration", Configuration);
  w.FieldOmitEmpty("filters", Filters);
  if (!CustomInfo.empty()) {
    // Compacted before the key is written, so a failure never leaves a key without a value.
    Result<std::string> compact = CompactRaw(CustomInfo);
    if (!compact) return Fail(compact.error());
    w.Key("custom_info").RawJson(*compact);
  }
  w.Key("counters")
      .BeginObject()
      .Field("collect_requests", Counters.CollectRequests)
      .Field("collect_requests_succeeded", Counters.CollectRequestsSucceeded)
      .Field("collect_requests_failed", Counters.CollectRequestsFailed)
      .Field("collect_success_rate", Counters.CollectSuccessRate)
      .Field("total_metrics", Counters.TotalMetrics)
      .Field("avg_metrics_per_collect", Counters.AvgMetricsPerCollect)
      .Field("avg_warnings_per_collect", Counters.AvgWarningsPerCollect)
      .EndObject();
  w.Field("loaded", TimeText(Loaded));
  w.Key("processing_times")
      .BeginObject()
      .Field("total", static_cast<int64_t>(ProcessingTimes.Total.count()))
      .Field("average", static_cast<int64_t>(ProcessingTimes.Average.count()))
      .Field("maximum", static_cast<int64_t>(ProcessingTimes.Maximum.count()))
      .EndObject();
  w.Key("last_measurement")
      .BeginObject()
      .Field("timestamp", TimeText(LastMeasurement.Timestamp))
      .Field("processed_metrics", LastMeasurement.ProcessedMetrics)
      .Field("duration", static_cast<int64_t>(LastMeasurement.Duration.count()))
      .EndObject();
  return {};
}

Result<void> TaskPluginDetails::WriteJson(json::Writer& w) const {
  w.BeginObject();
  if (auto r = WriteJsonFields(w); !r) return r;
  w.EndObject();
  return {};
}

Result<std::string> TaskPluginDetails::MarshalJSON() const {
  json::Writer w;
  if (auto r = WriteJson(w); !r) return Fail(r.error());
  return std::move(w).Finish();
}

std::vector<std::shared_ptr<const PluginV2WithTaskDetails>> TaskDetail::Plugins() const {
  std::vector<std::shared_ptr<const PluginV2WithTaskDetails>> out;
  out.reserve(TaskInfo.size());
  // Each call copies every element, so the results stay valid when this record changes. The core::
  // prefix is needed because the member TaskInfo hides the type.
  for (const auto& info : TaskInfo) out.push_back(std::make_shared<core::TaskInfo>(info));
  return out;
}

void WriteJson(json::Writer& w, const plugin::ActionsHistory& history) {
  w.BeginObject();
  for (const auto& [action, h] : history) {
    w.Key(action).BeginObject();
    w.Key("recent_events");
    WriteItems(w, h.RecentEvents);
    w.Key("recent_errors");
    WriteItems(w, h.RecentErrors);
    w.EndObject();
  }
  w.EndObject();
}

// Writing a history reports no error of its own; the result is whatever Finish returns.
Result<std::string> MarshalJSON(const plugin::ActionsHistory& history) {
  json::Writer w;
  WriteJson(w, history);
  return std::move(w).Finish();
}

}  // namespace zelk::core
