/*
 * Converts the JSON of plugins, metrics, tasks and watch lines to the model structs and back.
 * Decoding is table-driven: a json::Record binds JSON keys to struct members, and small codecs
 * take over where the JSON form differs from the member's type, as for versions, timestamps and
 * runtime kinds. The larger records are composed of the smaller ones. Encoding does not use these
 * tables but writes field by field through json::Writer, so a field that has to travel both ways
 * must be added in both places. Failures come back as Result values.
 */
#include "model/model.h"

#include <utility>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::model {
namespace json = pkg::json;
namespace {

// A null succeeds and leaves the version as it was, while any other non-string is an error. The
// text is parsed into a temporary first, so a version that does not parse leaves out untouched.
json::Codec<pkg::semverutil::Version> VersionCodec() {
  return json::Custom<pkg::semverutil::Version>(
      "semver.Version", [](const nlohmann::json& v, pkg::semverutil::Version& out) -> Result<void> {
        if (v.is_null()) return {};
        if (!v.is_string()) {
          return Failf("json: cannot unmarshal {} into Go value of type string", json::KindName(v));
        }
        auto parsed = pkg::semverutil::FromString(v.get<std::string>());
        if (!parsed) return Unexpected(parsed.error());
        out = std::move(*parsed);
        return {};
      });
}

// Returns the parsed time together with the text it came from, so that an encoder can repeat the
// original characters instead of a reformatted time. A null counts as a non-string here and fails,
// which is why the codecs below test for null before they call this.
Result<Timestamp> ReadTimestamp(const nlohmann::json& v) {
  if (!v.is_string()) {
    return Failf("json: cannot unmarshal {} into Go value of type time.Time", json::KindName(v));
  }
  std::string text = v.get<std::string>();
  auto t = pkg::timefmt::ParseRFC3339Nano(text);
  if (!t) return Unexpected(t.error());
  return Timestamp{*t, std::move(text)};
}

// For plain members: a null is accepted and keeps the current value. The two optional codecs below
// clear the member instead.
json::Codec<Timestamp> TimestampCodec() {
  return json::Custom<Timestamp>("time.Time",
                                 [](const nlohmann::json& v, Timestamp& out) -> Result<void> {
                                   if (v.is_null()) return {};
                                   auto t = ReadTimestamp(v);
                                   if (!t) return Unexpected(t.error());
                                   out = std::move(*t);
                                   return {};
                                 });
}

// A null clears the optional, so a value left in a reused struct does not survive it. A text that
// does not parse is an error and keeps the old value.
json::Codec<std::optional<Timestamp>> OptionalTimestampCodec() {
  return json::Custom<std::optional<Timestamp>>(
      "*time.Time", [](const nlohmann::json& v, std::optional<Timestamp>& out) -> Result<void> {
        if (v.is_null()) {
          out.reset();
          return {};
        }
        auto t = ReadTimestamp(v);
        if (!t) return Unexpected(t.error());
        out = std::move(*t);
        return {};
      });
}

// Reads through ReadTimestamp, so it accepts and rejects the same input, but keeps just the
// instant and drops the source text. WriteSchedule therefore has to format these times anew.
json::Codec<std::optional<TimePoint>> OptionalTimePointCodec() {
  return json::Custom<std::optional<TimePoint>>(
      "*time.Time", [](const nlohmann::json& v, std::optional<TimePoint>& out) -> Result<void> {
        if (v.is_null()) {
          out.reset();
          return {};
        }
        auto t = ReadTimestamp(v);
        if (!t) return Unexpected(t.error());
        out = t->time;
        return {};
      });
}

// A task version from its name or its number (a fraction is cut); other kinds leave it.
json::Codec<int64_t> TaskVersionCodec() {
  return json::Custom<int64_t>(
      "TaskVersion", [](const nlohmann::json& v, int64_t& out) -> Result<void> {
        if (v.is_string()) {
          const auto& s = v.get_ref<const std::string&>();
          // The names are compared with exact case. Any other text is accepted as 3, which
          // TaskVersionWord prints as "Invalid"; "pluginsv2" ends up there too.
          out = s == "Unknown" ? 0 : s == "PluginsV1" ? 1 : s == "PluginsV2" ? 2 : 3;
        } else if (json::IsNumber(v)) {
          double d = 0;
          // The number goes through a double so that forms with a fraction or an exponent are read
          // as well: 2.7 gives 2 and 1e0 gives 1. If the text cannot be converted, out keeps its
          // value and the decode still succeeds.
          if (json::ParseFloat64(json::NumberText(v), d)) {
            out = static_cast<int64_t>(d);
          }
        }
        return {};
      });
}

// Maps the runtime's name to the number that RuntimeWord turns back into a name; a change to one
// needs the same change to the other. Unlike a task version, an unknown name is an error here and
// leaves out unchanged. A null clears the optional, which keeps "not given" apart from 0, the
// number of "local".
json::Codec<std::optional<int64_t>> RuntimeCodec() {
  return json::Custom<std::optional<int64_t>>(
      "*RuntimeKind", [](const nlohmann::json& v, std::optional<int64_t>& out) -> Result<void> {
        if (v.is_null()) {
          out.reset();
          return {};
        }
        if (!v.is_string()) {
          return Failf("json: cannot unmarshal {} into Go value of type string", json::KindName(v));
        }
        const auto& s = v.get_ref<const std::string&>();
        if (s == "local") {
          out = 0;
        } else if (s == "remote") {
          out = 1;
        } else if (s == "embedded") {
          out = 2;
        } else if (s == "unknown-v1") {
          // Negative, so it lies outside the run 0 to 2 of the other kinds.
          out = -1;
        } else {
          return Failf("Cannot unmarshal {} as plugin.RuntimeKind", s);
        }
        return {};
      });
}

// Built on the first call, which C++ makes safe for concurrent callers, and deliberately left on
// the heap: with no destructor run at exit, the returned reference stays valid for the whole life
// of the process. The other record functions follow the same pattern.
const json::Record<PolicyTable>& PolicyRecord() {
  static const auto* r =
      new json::Record<PolicyTable>(json::Record<PolicyTable>("RuleTable")
                                        .Field("name", &PolicyTable::name)
                                        .Field("type", &PolicyTable::type)
                                        .Field("default", &PolicyTable::default_value)
                                        .Field("required", &PolicyTable::required)
                                        .Field("minimum", &PolicyTable::minimum)
                                        .Field("maximum", &PolicyTable::maximum));
  return *r;
}

// The record of a dynamic element is built in place because no other table here needs it, whereas
// the policy rows share PolicyRecord with LoadedPluginRecord.
const json::Record<Metric>& MetricRecord() {
  static const auto* r = new json::Record<Metric>(
      json::Record<Metric>("Metric")
          .Field("last_advertised_timestamp", &Metric::LastAdvertisedTimestamp)
          .Field("namespace", &Metric::Namespace)
          .Field("version", &Metric::Version, VersionCodec())
          .Field("dynamic", &Metric::Dynamic)
          .Field("dynamic_elements", &Metric::DynamicElements,
                 json::ListOf(json::Record<DynamicElement>("DynamicElement")
                                  .Field("index", &DynamicElement::Index)
                                  .Field("name", &DynamicElement::Name)
                                  .Field("description", &DynamicElement::Description)))
          .Field("description", &Metric::Description)
          .Field("unit", &Metric::Unit)
          .Field("policy", &Metric::Policy, json::ListOf(PolicyRecord()))
          .Field("href", &Metric::Href));
  return *r;
}

// Describes the full plugin with its policy, as it appears inside a load result. Its
// loaded_timestamp is bound without a timestamp codec, in contrast to the one in
// ShortPluginRecord, so the two members are not interchangeable.
const json::Record<LoadedPlugin>& LoadedPluginRecord() {
  static const auto* r = new json::Record<LoadedPlugin>(
      json::Record<LoadedPlugin>("LoadedPlugin")
          .Field("name", &LoadedPlugin::Name)
          .Field("version", &LoadedPlugin::Version, VersionCodec())
          .Field("type", &LoadedPlugin::Type)
          .Field("signed", &LoadedPlugin::Signed)
          .Field("status", &LoadedPlugin::Status)
          .Field("loaded_timestamp", &LoadedPlugin::LoadedTimestamp)
          .Field("href", &LoadedPlugin::Href)
          .Field("policy", &LoadedPlugin::Policy, json::ListOf(PolicyRecord())));
  return *r;
}

// Both timestamps are optional so that a plugin without them differs from one with a zero time.
// The runtime and the task version arrive as names but are stored as numbers, which is the work of
// the last two codecs.
const json::Record<ShortPlugin>& ShortPluginRecord() {
  static const auto* r = new json::Record<ShortPlugin>(
      json::Record<ShortPlugin>("ShortPlugin")
          .Field("name", &ShortPlugin::Name)
          .Field("version", &ShortPlugin::Version, VersionCodec())
          .Field("type", &ShortPlugin::Type)
          .Field("signed", &ShortPlugin::Signed)
          .Field("status", &ShortPlugin::Status)
          .Field("loaded_timestamp", &ShortPlugin::LoadedTimestamp, OptionalTimestampCodec())
          .Field("href", &ShortPlugin::Href)
          .Field("last_hit_timestamp", &ShortPlugin::LastHitTimestamp, OptionalTimestampCodec())
          .Field("pprof_port", &ShortPlugin::PprofPort)
          .Field("runtime", &ShortPlugin::Runtime, RuntimeCodec())
          .Field("task_version", &ShortPlugin::TaskVersion, TaskVersionCodec()));
  return *r;
}

// Shared by both task records and by ReadSchedule, so a key added here is understood in all three
// places.
const json::Record<Schedule>& ScheduleRecord() {
  static const auto* r = new json::Record<Schedule>(
      json::Record<Schedule>("Schedule")
          .Field("type", &Schedule::Type)
          .Field("interval", &Schedule::Interval)
          .Field("start_timestamp", &Schedule::StartTimestamp, OptionalTimePointCodec())
          .Field("stop_timestamp", &Schedule::StopTimestamp, OptionalTimePointCodec())
          .Field("count", &Schedule::Count));
  return *r;
}

// The schedule is wrapped in OptionalOf, since a task may come without one; readers of Schedule_
// must check it before use.
const json::Record<ScheduledTask>& ScheduledTaskRecord() {
  static const auto* r = new json::Record<ScheduledTask>(
      json::Record<ScheduledTask>("ScheduledTask")
          .Field("id", &ScheduledTask::ID)
          .Field("name", &ScheduledTask::Name)
          .Field("deadline", &ScheduledTask::Deadline)
          .Field("schedule", &ScheduledTask::Schedule_, json::OptionalOf(ScheduleRecord()))
          .Field("creation_timestamp", &ScheduledTask::CreationTimestamp)
          .Field("last_run_timestamp", &ScheduledTask::LastRunTimestamp)
          .Field("hit_count", &ScheduledTask::HitCount)
          .Field("miss_count", &ScheduledTask::MissCount)
          .Field("failed_count", &ScheduledTask::FailedCount)
          .Field("last_failure_message", &ScheduledTask::LastFailureMessage)
          .Field("task_state", &ScheduledTask::State)
          .Field("href", &ScheduledTask::Href)
          .Field("workflow", &ScheduledTask::Workflow));
  return *r;
}

// The three times use TimestampCodec and so keep their source text, which WriteHistoryItem later
// repeats. A null time leaves the member at the value it had.
const json::Record<ActionHistoryItem>& HistoryItemRecord() {
  static const auto* r = new json::Record<ActionHistoryItem>(
      json::Record<ActionHistoryItem>("actionHistoryItem")
          .Field("err", &ActionHistoryItem::Err)
          .Field("locked_time", &ActionHistoryItem::LockedTime, TimestampCodec())
          .Field("locking_time", &ActionHistoryItem::LockingTime, TimestampCodec())
          .Field("status", &ActionHistoryItem::Status)
          .Field("unlocked_time", &ActionHistoryItem::UnlockedTime, TimestampCodec()));
  return *r;
}

// Flattens part of the JSON: "counters" and "last_measurement" are objects there, but their values
// are direct members of PluginInfo. For example, {"counters": {"total_metrics": 5}} sets
// TotalMetrics to 5. EncodeTasks rebuilds the nesting, so the shape must agree in both.
const json::Record<PluginInfo>& PluginInfoRecord() {
  static const auto* r = new json::Record<PluginInfo>(
      json::Record<PluginInfo>("pluginInfo")
          .Field("href", &PluginInfo::Href)
          .Field("name", &PluginInfo::Name)
          .Field("type", &PluginInfo::Type)
          .Field("version", &PluginInfo::Version)
          .Field("key", &PluginInfo::Key)
          .Field("history",
                 [](const nlohmann::json& v, PluginInfo& out) -> Result<void> {
                   static const auto* history = new json::Record<ActionHistory>(
                       json::Record<ActionHistory>("actionHistory")
                           .Field("recent_events", &ActionHistory::RecentEvents,
                                  json::ListOf(HistoryItemRecord()))
                           .Field("recent_errors", &ActionHistory::RecentErrors,
                                  json::ListOf(HistoryItemRecord())));
                   // The keys of this object are action names, which are data and not known
                   // beforehand, so it is read as a map from name to ActionHistory instead of
                   // through fixed fields.
                   return json::DecodeValue(v, out.History.Actions, json::MapOf(*history));
                 })
          .Field("counters",
                 [](const nlohmann::json& v, PluginInfo& out) -> Result<void> {
                   static const auto* counters = new json::Record<PluginInfo>(
                       json::Record<PluginInfo>("countersInfo")
                           .Field("total_metrics", &PluginInfo::TotalMetrics));
                   // Decodes the inner object into the same PluginInfo that the outer record is
                   // filling. The separate record makes total_metrics count only inside
                   // "counters", not at the plugin's top level.
                   return json::DecodeValue(v, out, *counters);
                 })
          .Field("last_measurement", [](const nlohmann::json& v, PluginInfo& out) -> Result<void> {
            static const auto* m = new json::Record<PluginInfo>(
                json::Record<PluginInfo>("measurementInfo")
                    .Field("timestamp", &PluginInfo::MeasurementTime, TimestampCodec())
                    .Field("processed_metrics", &PluginInfo::ProcessedMetrics)
                    .Field("duration", &PluginInfo::Duration));
            return json::DecodeValue(v, out, *m);
          }));
  return *r;
}

// The reading side of EncodeTasks: the keys here and there must stay the same for a task list to
// survive being written and read again.
const json::Record<TaskResponse>& TaskRecord() {
  static const auto* r = new json::Record<TaskResponse>(
      json::Record<TaskResponse>("TaskResponse")
          .Field("id", &TaskResponse::ID)
          .Field("href", &TaskResponse::Href)
          .Field("name", &TaskResponse::Name)
          .Field("deadline", &TaskResponse::Deadline)
          .Field("creation_timestamp", &TaskResponse::CreationTimestamp)
          .Field("last_run_timestamp", &TaskResponse::LastRunTimestamp)
          .Field("hit_count", &TaskResponse::HitCount)
          .Field("miss_count", &TaskResponse::MissCount)
          .Field("task_state", &TaskResponse::State)
          .Field("workflow", &TaskResponse::Workflow)
          .Field("master_id", &TaskResponse::MasterID)
          .Field("failed_count", &TaskResponse::FailedCount)
          .Field("schedule", &TaskResponse::Schedule_, json::OptionalOf(ScheduleRecord()))
          .Field("plugins_used", &TaskResponse::PluginsUsed, json::ListOf(PluginInfoRecord())));
  return *r;
}

// Writes default, minimum and maximum just when they are set, so a reader can tell "no limit" from
// a limit of 0. The required flag is written even when it is false.
void WritePolicy(json::Writer& w, const std::vector<PolicyTable>& policy) {
  w.BeginArray();
  for (const auto& p : policy) {
    w.BeginObject().Field("name", p.name).Field("type", p.type);
    if (p.default_value) w.Field("default", *p.default_value);
    w.Field("required", p.required);
    if (p.minimum) w.Field("minimum", *p.minimum);
    if (p.maximum) w.Field("maximum", *p.maximum);
    w.EndObject();
  }
  w.EndArray();
}

// Leaves out whatever is not set, so a schedule with nothing set becomes an empty object. The
// caller writes the key first; this adds the value alone.
void WriteSchedule(json::Writer& w, const Schedule& s) {
  w.BeginObject().FieldOmitEmpty("type", s.Type).FieldOmitEmpty("interval", s.Interval);
  if (s.StartTimestamp) {
    w.Field("start_timestamp", pkg::timefmt::FormatRFC3339Nano(*s.StartTimestamp));
  }
  if (s.StopTimestamp) {
    w.Field("stop_timestamp", pkg::timefmt::FormatRFC3339Nano(*s.StopTimestamp));
  }
  w.FieldOmitEmpty("count", s.Count).EndObject();
}

void WriteHistoryItem(json::Writer& w, const ActionHistoryItem& item) {
  // Prefers the text that was read, so a decoded time is written back character for character. A
  // Timestamp that did not come from ReadTimestamp may have no text, and then its time is
  // formatted.
  auto time_text = [](const Timestamp& t) {
    return t.text.empty() ? pkg::timefmt::FormatRFC3339Nano(t.time) : t.text;
  };
  w.BeginObject()
      .Field("err", item.Err)
      .Field("locked_time", time_text(item.LockedTime))
      .Field("locking_time", time_text(item.LockingTime))
      .Field("status", item.Status)
      .Field("unlocked_time", time_text(item.UnlockedTime))
      .EndObject();
}

}  // namespace

// The inverse of TaskVersionCodec for 0, 1 and 2. Any other number, say 7, prints as "Invalid",
// which the codec reads back as 3 and which then prints as "Invalid" again.
std::string_view TaskVersionWord(int64_t version) {
  switch (version) {
    case 0:
      return "Unknown";
    case 1:
      return "PluginsV1";
    case 2:
      return "PluginsV2";
    default:
      return "Invalid";
  }
}

// The inverse of RuntimeCodec for the four kinds it knows. The fallback "invalid" is for display:
// the codec rejects that word, so it does not read back.
std::string_view RuntimeWord(int64_t kind) {
  switch (kind) {
    case 0:
      return "local";
    case 1:
      return "remote";
    case 2:
      return "embedded";
    case -1:
      return "unknown-v1";
    default:
      return "invalid";
  }
}

Result<void> DecodeMetrics(std::string_view body, std::vector<Metric>& out) {
  return json::Decode(body, out, json::ListOf(MetricRecord()));
}

Result<void> DecodePlugins(std::string_view body, std::vector<ShortPlugin>& out) {
  return json::Decode(body, out, json::ListOf(ShortPluginRecord()));
}

Result<void> DecodeLoadResult(std::string_view body, LoadPluginResult& out) {
  static const auto* item = new json::Record<LoadPluginResultItem>(
      json::Record<LoadPluginResultItem>("LoadPluginResultItem")
          .Field("loaded_plugin",
                 [](const nlohmann::json& v, LoadPluginResultItem& out) -> Result<void> {
                   if (v.is_null()) {
                     out.Plugin.reset();
                     return {};
                   }
                   // Allocates only if there is no plugin yet and otherwise fills the existing one
                   // in place, so other holders of that shared pointer see the new values. A null
                   // resets the pointer instead, and that leaves their plugin alone.
                   if (!out.Plugin) out.Plugin = std::make_shared<LoadedPlugin>();
                   return json::DecodeValue(v, *out.Plugin, LoadedPluginRecord());
                 })
          .Field("plugin_api_version", &LoadPluginResultItem::PluginAPIVersion,
                 TaskVersionCodec()));
  return json::Decode(body, out, json::ListOf(*item));
}

Result<void> DecodeScheduledTasks(std::string_view body, std::vector<ScheduledTask>& out) {
  return json::Decode(body, out, json::ListOf(ScheduledTaskRecord()));
}

Result<void> DecodeTasks(std::string_view body, std::vector<TaskResponse>& out) {
  return json::Decode(body, out, json::ListOf(TaskRecord()));
}

Result<void> DecodeWatchMetric(std::string_view line, TaskWatchMetric& out) {
  // Numbers of the stream are read as 64-bit floats: 1000000 prints as 1e+06.
  auto v = json::Parse(line, {.numbers = json::Numbers::kFloat64});
  // The line is parsed separately from the binding because the number option belongs to the
  // parser. A line that is not valid JSON returns here with out untouched.
  if (!v) return Unexpected(v.error());
  static const auto* r = new json::Record<TaskWatchMetric>(
      json::Record<TaskWatchMetric>("TaskWatchMetric")
          .Field("namespace", &TaskWatchMetric::Namespace)
          .Field("data", &TaskWatchMetric::Data)
          .Field("tags", &TaskWatchMetric::Tags)
          .Field("timestamp", &TaskWatchMetric::Timestamp_)
          .Field("source_task_id", &TaskWatchMetric::SourceTaskID));
  return json::DecodeValue(*v, out, *r);
}

Result<void> DecodeErrorResp(std::string_view body, ErrorResp& out) {
  static const auto* r = new json::Record<ErrorResp>(
      json::Record<ErrorResp>("errorResp").Field("error", &ErrorResp::Error_));
  return json::Decode(body, out, *r);
}

// Takes a value that is already parsed, for callers that find the schedule inside a larger
// document, and accepts the same keys as a schedule within a task.
Result<void> ReadSchedule(const nlohmann::json& value, Schedule& out) {
  return json::DecodeValue(value, out, ScheduleRecord());
}

// Produces indented JSON, an array with one object per item. An item without a plugin still gets
// its "loaded_plugin" key, with null, and an empty result gives an empty array.
Result<std::string> EncodeLoadResult(const LoadPluginResult& result) {
  json::Writer w(json::IndentedOptions());
  w.BeginArray();
  for (const auto& item : result) {
    w.BeginObject().Key("loaded_plugin");
    if (item.Plugin) {
      const LoadedPlugin& p = *item.Plugin;
      w.BeginObject()
          .Field("name", p.Name)
          .Field("version", p.Version.String())
          .Field("type", p.Type)
          .Field("signed", p.Signed)
          .Field("status", p.Status)
          .Field("loaded_timestamp", p.LoadedTimestamp)
          .Field("href", p.Href);
      // An empty policy drops the key altogether instead of writing an empty array.
      if (!p.Policy.empty()) {
        w.Key("policy");
        WritePolicy(w, p.Policy);
      }
      w.EndObject();
    } else {
      w.Null();
    }
    w.Field("plugin_api_version", TaskVersionWord(item.PluginAPIVersion)).Key("Err");
    // Only the presence of an error reaches the output, as an empty object against null; its
    // message is not written.
    if (item.Err) {
      w.BeginObject().EndObject();
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  return std::move(w).Finish();
}

// Writes the nested layout that TaskRecord and PluginInfoRecord read. Workflow, master ID and
// schedule are left out when unset, while "plugins_used" is written even if it is an empty array.
// The order of the calls fixes the order of the keys, and each Key must be followed by exactly one
// value.
Result<std::string> EncodeTasks(const std::vector<TaskResponse>& tasks) {
  json::Writer w(json::IndentedOptions());
  w.BeginArray();
  for (const auto& t : tasks) {
    w.BeginObject()
        .Field("id", t.ID)
        .Field("href", t.Href)
        .Field("name", t.Name)
        .Field("deadline", t.Deadline)
        .Field("creation_timestamp", t.CreationTimestamp)
        .Field("last_run_timestamp", t.LastRunTimestamp)
        .Field("hit_count", t.HitCount)
        .Field("miss_count", t.MissCount)
        .Field("task_state", t.State);
    if (t.Workflow) w.Field("workflow", *t.Workflow);
    if (t.MasterID) w.Field("master_id", *t.MasterID);
    w.Field("failed_count", t.FailedCount);
    if (t.Schedule_) {
      w.Key("schedule");
      WriteSchedule(w, *t.Schedule_);
    }
    w.Key("plugins_used").BeginArray();
    for (const auto& p : t.PluginsUsed) {
      w.BeginObject()
          .Field("href", p.Href)
          .Field("name", p.Name)
          .Field("type", p.Type)
          .Field("version", p.Version)
          .Field("key", p.Key)
          .Key("history")
          .BeginObject();
      // Both arrays are written for each action even when empty, so a reader finds the two keys in
      // any action's object.
      for (const auto& [action, h] : p.History.Actions) {
        w.Key(action).BeginObject().Key("recent_events").BeginArray();
        for (const auto& item : h.RecentEvents) WriteHistoryItem(w, item);
        w.EndArray().Key("recent_errors").BeginArray();
        for (const auto& item : h.RecentErrors) WriteHistoryItem(w, item);
        w.EndArray().EndObject();
      }
      // This first closes the history object. The flat members are then put back into the
      // "counters" and "last_measurement" objects, and the measurement's time follows the same
      // rule as in WriteHistoryItem: source text first, formatted time if there is none.
      w.EndObject()
          .Key("counters")
          .BeginObject()
          .Field("total_metrics", p.TotalMetrics)
          .EndObject()
          .Key("last_measurement")
          .BeginObject()
          .Field("timestamp", p.MeasurementTime.text.empty()
                                  ? pkg::timefmt::FormatRFC3339Nano(p.MeasurementTime.time)
                                  : p.MeasurementTime.text)
          .Field("processed_metrics", p.ProcessedMetrics)
          .Field("duration", p.Duration)
          .EndObject()
          .EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  return std::move(w).Finish();
}

// Writes one object in the indented form, so it spans several lines and does not have the one-line
// form of the stream it came from.
Result<std::string> EncodeWatchMetric(const TaskWatchMetric& m) {
  json::Writer w(json::IndentedOptions());
  w.BeginObject()
      .Field("namespace", m.Namespace)
      .Field("data", m.Data)
      .Field("tags", m.Tags)
      .Field("timestamp", m.Timestamp_)
      .Field("source_task_id", m.SourceTaskID)
      .EndObject();
  return std::move(w).Finish();
}

}  // namespace zelk::model
