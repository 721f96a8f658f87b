#include "mgmt/rest/server/v1/response.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/task/task.h"
#include "mgmt/rest/server/v2/task_record.h"
#include "mgmt/rest/server/v2/write.h"
#include "pkg/duration/duration.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/value/value.h"
#include "scheduler/wfconfig/v1/wmap.h"

namespace zelk::mgmt::rest::server::v1 {
namespace {

using nlohmann::json;
namespace pj = pkg::json;

void WritePolicy(pj::Writer& w, std::string_view key, const std::vector<PolicyTable>& rows) {
  if (rows.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& r : rows) r.WriteJson(w);
  w.EndArray();
}

int64_t UnixSeconds(pkg::timefmt::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Readers of decoded values; numbers may be raw (their literal kept).

Result<std::string> GetString(const json& v, std::string_view key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) {
    return std::unexpected(zelk::Error(fmt::format(
        "json: cannot unmarshal {} into field \"{}\" of type string", v.type_name(), key)));
  }
  return v.get<std::string>();
}

template <typename I>
Result<I> GetInteger(const json& v, std::string_view key) {
  if (v.is_null()) return I{};
  const std::string text = pj::NumberText(v);
  I out{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(zelk::Error(
        fmt::format("json: cannot unmarshal {} into field \"{}\" of an integer type",
                    text.empty() ? std::string(v.type_name()) : "number " + text, key)));
  }
  return out;
}

Result<bool> GetBool(const json& v, std::string_view key) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) {
    return std::unexpected(zelk::Error(fmt::format(
        "json: cannot unmarshal {} into field \"{}\" of type bool", v.type_name(), key)));
  }
  return v.get<bool>();
}

const json& Member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? kNull : *it;
}

Result<void> CheckObject(const json& v, std::string_view what) {
  if (v.is_null() || v.is_object()) return {};
  return std::unexpected(zelk::Error(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", v.type_name(), what)));
}

#define ZELK_READ(target, expr)                                  \
  do {                                                           \
    auto zelk_read_ = (expr);                                    \
    if (!zelk_read_) return std::unexpected(zelk_read_.error()); \
    (target) = std::move(*zelk_read_);                           \
  } while (0)

Result<std::optional<core::ctypes::ConfigValue>> GetConfigValue(const json& v) {
  if (v.is_null()) return std::optional<core::ctypes::ConfigValue>();
  json wrap = json::object();
  wrap["v"] = v;
  auto text = pj::Marshal(wrap);
  if (!text) return std::unexpected(text.error());
  auto node = core::cdata::ConfigDataNode::New();
  if (auto r = node->UnmarshalJSON(*text); !r) return std::unexpected(r.error());
  auto table = node->TableCopy();
  auto it = table.find("v");
  if (it == table.end()) return std::optional<core::ctypes::ConfigValue>();
  return std::optional<core::ctypes::ConfigValue>(it->second);
}

Result<std::vector<PolicyTable>> ReadPolicy(const json& v) {
  std::vector<PolicyTable> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::unexpected(zelk::Error("json: policy must be a list"));
  for (const auto& e : v) {
    if (auto r = CheckObject(e, "PolicyTable"); !r) return std::unexpected(r.error());
    PolicyTable row;
    ZELK_READ(row.Name, GetString(Member(e, "name"), "name"));
    ZELK_READ(row.Type, GetString(Member(e, "type"), "type"));
    ZELK_READ(row.Default, GetConfigValue(Member(e, "default")));
    ZELK_READ(row.Required, GetBool(Member(e, "required"), "required"));
    ZELK_READ(row.Minimum, GetConfigValue(Member(e, "minimum")));
    ZELK_READ(row.Maximum, GetConfigValue(Member(e, "maximum")));
    out.push_back(std::move(row));
  }
  return out;
}

Result<LoadedPlugin> ReadLoadedPlugin(const json& v) {
  if (auto r = CheckObject(v, "LoadedPlugin"); !r) return std::unexpected(r.error());
  LoadedPlugin p;
  ZELK_READ(p.Name, GetString(Member(v, "name"), "name"));
  ZELK_READ(p.Version, GetString(Member(v, "version"), "version"));
  ZELK_READ(p.TypeName, GetString(Member(v, "type"), "type"));
  ZELK_READ(p.Signed, GetBool(Member(v, "signed"), "signed"));
  ZELK_READ(p.Status, GetString(Member(v, "status"), "status"));
  ZELK_READ(p.LoadedTimestamp,
            GetInteger<int64_t>(Member(v, "loaded_timestamp"), "loaded_timestamp"));
  ZELK_READ(p.Href, GetString(Member(v, "href"), "href"));
  ZELK_READ(p.ConfigPolicy, ReadPolicy(Member(v, "policy")));
  return p;
}

Result<AvailablePlugin> ReadAvailablePlugin(const json& v) {
  if (auto r = CheckObject(v, "AvailablePlugin"); !r) return std::unexpected(r.error());
  AvailablePlugin p;
  ZELK_READ(p.Name, GetString(Member(v, "name"), "name"));
  ZELK_READ(p.Version, GetString(Member(v, "version"), "version"));
  ZELK_READ(p.TypeName, GetString(Member(v, "type"), "type"));
  ZELK_READ(p.HitCount, GetInteger<int64_t>(Member(v, "hitcount"), "hitcount"));
  ZELK_READ(p.LastHitTimestamp,
            GetInteger<int64_t>(Member(v, "last_hit_timestamp"), "last_hit_timestamp"));
  ZELK_READ(p.ID, GetInteger<uint32_t>(Member(v, "id"), "id"));
  ZELK_READ(p.Href, GetString(Member(v, "href"), "href"));
  ZELK_READ(p.PprofPort, GetString(Member(v, "pprof_port"), "pprof_port"));
  return p;
}

template <typename T, typename F>
Result<std::vector<T>> ReadList(const json& v, F read) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return std::unexpected(
        zelk::Error(fmt::format("json: cannot unmarshal {} into a list", v.type_name())));
  }
  for (const auto& e : v) {
    auto one = read(e);
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<Metric> ReadMetric(const json& v) {
  if (auto r = CheckObject(v, "Metric"); !r) return std::unexpected(r.error());
  Metric m;
  ZELK_READ(m.LastAdvertisedTimestamp, GetInteger<int64_t>(Member(v, "last_advertised_timestamp"),
                                                           "last_advertised_timestamp"));
  ZELK_READ(m.Namespace, GetString(Member(v, "namespace"), "namespace"));
  ZELK_READ(m.Version, GetString(Member(v, "version"), "version"));
  ZELK_READ(m.Dynamic, GetBool(Member(v, "dynamic"), "dynamic"));
  ZELK_READ(m.DynamicElements,
            ReadList<DynamicElement>(
                Member(v, "dynamic_elements"), [](const json& e) -> Result<DynamicElement> {
                  if (auto r = CheckObject(e, "DynamicElement"); !r) {
                    return std::unexpected(r.error());
                  }
                  DynamicElement d;
                  ZELK_READ(d.Index, GetInteger<int64_t>(Member(e, "index"), "index"));
                  ZELK_READ(d.Name, GetString(Member(e, "name"), "name"));
                  ZELK_READ(d.Description, GetString(Member(e, "description"), "description"));
                  return d;
                }));
  ZELK_READ(m.Description, GetString(Member(v, "description"), "description"));
  ZELK_READ(m.Unit, GetString(Member(v, "unit"), "unit"));
  ZELK_READ(m.Policy, ReadPolicy(Member(v, "policy")));
  ZELK_READ(m.Href, GetString(Member(v, "href"), "href"));
  return m;
}

Result<std::optional<pkg::timefmt::TimePoint>> GetTime(const json& v, std::string_view key) {
  if (v.is_null()) return std::optional<pkg::timefmt::TimePoint>();
  auto text = GetString(v, key);
  if (!text) return std::unexpected(text.error());
  auto t = pkg::timefmt::ParseRFC3339Nano(*text);
  if (!t) return std::unexpected(t.error());
  return std::optional<pkg::timefmt::TimePoint>(*t);
}

Result<TaskRecord> ReadTask(const json& v) {
  if (auto r = CheckObject(v, "ScheduledTask"); !r) return std::unexpected(r.error());
  TaskRecord t;
  ZELK_READ(t.ID, GetString(Member(v, "id"), "id"));
  ZELK_READ(t.Name, GetString(Member(v, "name"), "name"));
  ZELK_READ(t.Deadline, GetString(Member(v, "deadline"), "deadline"));
  if (const json& s = Member(v, "schedule"); !s.is_null()) {
    if (auto r = CheckObject(s, "Schedule"); !r) return std::unexpected(r.error());
    core::task_manifest::Schedule sched;
    ZELK_READ(sched.Type, GetString(Member(s, "type"), "type"));
    ZELK_READ(sched.Interval, GetString(Member(s, "interval"), "interval"));
    ZELK_READ(sched.StartTimestamp, GetTime(Member(s, "start_timestamp"), "start_timestamp"));
    ZELK_READ(sched.StopTimestamp, GetTime(Member(s, "stop_timestamp"), "stop_timestamp"));
    ZELK_READ(sched.Count, GetInteger<uint64_t>(Member(s, "count"), "count"));
    t.Schedule = std::move(sched);
  }
  ZELK_READ(t.CreationTimestamp,
            GetInteger<int64_t>(Member(v, "creation_timestamp"), "creation_timestamp"));
  ZELK_READ(t.LastRunTimestamp,
            GetInteger<int64_t>(Member(v, "last_run_timestamp"), "last_run_timestamp"));
  ZELK_READ(t.HitCount, GetInteger<uint64_t>(Member(v, "hit_count"), "hit_count"));
  ZELK_READ(t.MissCount, GetInteger<uint64_t>(Member(v, "miss_count"), "miss_count"));
  ZELK_READ(t.FailedCount, GetInteger<uint64_t>(Member(v, "failed_count"), "failed_count"));
  ZELK_READ(t.LastFailureMessage,
            GetString(Member(v, "last_failure_message"), "last_failure_message"));
  ZELK_READ(t.State, GetString(Member(v, "task_state"), "task_state"));
  ZELK_READ(t.Href, GetString(Member(v, "href"), "href"));
  if (const json& wf = Member(v, "workflow"); !wf.is_null()) {
    auto text = pj::Marshal(wf);
    if (!text) return std::unexpected(text.error());
    t.Workflow = std::move(*text);
  }
  return t;
}

Result<std::string> GetID(const json& v) {
  if (auto r = CheckObject(v, "task id"); !r) return std::unexpected(r.error());
  return GetString(Member(v, "id"), "id");
}

template <typename B>
Result<std::shared_ptr<Body>> IDBody(const json& v) {
  auto id = GetID(v);
  if (!id) return std::unexpected(id.error());
  return std::make_shared<B>(std::move(*id));
}

template <typename B>
Result<std::shared_ptr<Body>> ConfigBody(const json& v) {
  auto body = std::make_shared<B>();
  auto text = pj::Marshal(v);
  if (!text) return std::unexpected(text.error());
  if (auto r = body->Node->UnmarshalJSON(*text); !r) return std::unexpected(r.error());
  return body;
}

using BodyReader = std::function<Result<std::shared_ptr<Body>>(const json&)>;

const std::map<std::string, BodyReader, std::less<>>& Readers() {
  static const auto* readers = new std::map<std::string, BodyReader, std::less<>>{
      {"error",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         if (auto r = CheckObject(v, "Error"); !r) return std::unexpected(r.error());
         auto e = std::make_shared<Error>();
         ZELK_READ(e->ErrorMessage, GetString(Member(v, "message"), "message"));
         const json& fields = Member(v, "fields");
         if (auto r = CheckObject(fields, "map[string]string"); !r) {
           return std::unexpected(r.error());
         }
         if (fields.is_object()) {
           for (const auto& [k, fv] : fields.items()) {
             ZELK_READ(e->Fields[k], GetString(fv, k));
           }
         }
         return e;
       }},
      {"plugins_loaded",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         if (auto r = CheckObject(v, "PluginsLoaded"); !r) return std::unexpected(r.error());
         auto b = std::make_shared<PluginsLoaded>();
         ZELK_READ(b->LoadedPlugins,
                   ReadList<LoadedPlugin>(Member(v, "loaded_plugins"), ReadLoadedPlugin));
         return b;
       }},
      {"plugin_unloaded",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         if (auto r = CheckObject(v, "PluginUnloaded"); !r) return std::unexpected(r.error());
         auto b = std::make_shared<PluginUnloaded>();
         ZELK_READ(b->Name, GetString(Member(v, "name"), "name"));
         ZELK_READ(b->Version, GetString(Member(v, "version"), "version"));
         ZELK_READ(b->TypeName, GetString(Member(v, "type"), "type"));
         return b;
       }},
      {"plugin_list_returned",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         if (auto r = CheckObject(v, "PluginList"); !r) return std::unexpected(r.error());
         auto b = std::make_shared<PluginList>();
         ZELK_READ(b->LoadedPlugins,
                   ReadList<LoadedPlugin>(Member(v, "loaded_plugins"), ReadLoadedPlugin));
         ZELK_READ(b->AvailablePlugins,
                   ReadList<AvailablePlugin>(Member(v, "available_plugins"), ReadAvailablePlugin));
         return b;
       }},
      {"plugin_returned",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         auto p = ReadLoadedPlugin(v);
         if (!p) return std::unexpected(p.error());
         return std::make_shared<PluginReturned>(std::move(*p));
       }},
      {"metric_returned",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         if (auto r = CheckObject(v, "MetricReturned"); !r) return std::unexpected(r.error());
         auto b = std::make_shared<MetricReturned>();
         if (const json& m = Member(v, "Metric"); !m.is_null()) {
           ZELK_READ(b->Metric, ReadMetric(m));
         }
         return b;
       }},
      {"metrics_returned",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         auto b = std::make_shared<MetricsReturned>();
         ZELK_READ(b->Metrics, ReadList<Metric>(v, ReadMetric));
         return b;
       }},
      {"config_plugin_item_returned", ConfigBody<PluginConfigItem>},
      {"config_plugin_item_created", ConfigBody<SetPluginConfigItem>},
      {"config_plugin_item_deleted", ConfigBody<DeletePluginConfigItem>},
      {"scheduled_task_created",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         auto t = ReadTask(v);
         if (!t) return std::unexpected(t.error());
         return std::make_shared<AddScheduledTask>(std::move(*t));
       }},
      {"scheduled_task",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         auto t = ReadTask(v);
         if (!t) return std::unexpected(t.error());
         return std::make_shared<ScheduledTask>(std::move(*t));
       }},
      {"scheduled_task_returned",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         auto t = ReadTask(v);
         if (!t) return std::unexpected(t.error());
         auto b = std::make_shared<ScheduledTaskReturned>();
         b->AddScheduledTask = v1::AddScheduledTask(std::move(*t));
         return b;
       }},
      {"scheduled_task_enabled",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         auto t = ReadTask(v);
         if (!t) return std::unexpected(t.error());
         auto b = std::make_shared<ScheduledTaskEnabled>();
         b->AddScheduledTask = v1::AddScheduledTask(std::move(*t));
         return b;
       }},
      {"scheduled_task_list_returned",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         if (auto r = CheckObject(v, "ScheduledTaskListReturned"); !r) {
           return std::unexpected(r.error());
         }
         auto b = std::make_shared<ScheduledTaskListReturned>();
         ZELK_READ(b->ScheduledTasks,
                   ReadList<ScheduledTask>(Member(v, "ScheduledTasks"),
                                           [](const json& e) -> Result<ScheduledTask> {
                                             auto t = ReadTask(e);
                                             if (!t) return std::unexpected(t.error());
                                             return ScheduledTask(std::move(*t));
                                           }));
         return b;
       }},
      {"scheduled_task_started", IDBody<ScheduledTaskStarted>},
      {"scheduled_task_stopped", IDBody<ScheduledTaskStopped>},
      {"scheduled_task_removed", IDBody<ScheduledTaskRemoved>},
      {"schedule_task_watch_ended",
       [](const json& v) -> Result<std::shared_ptr<Body>> {
         if (auto r = CheckObject(v, "ScheduledTaskWatchingEnded"); !r) {
           return std::unexpected(r.error());
         }
         return std::make_shared<ScheduledTaskWatchingEnded>();
       }},
  };
  return *readers;
}

#undef ZELK_READ

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t start = 0;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (; pos != std::string::npos; pos = s.find(from, start)) {
    out.append(s, start, pos - start).append(to);
    start = pos + from.size();
  }
  out.append(s, start);
  s = std::move(out);
}

TaskRecord RecordOf(const core::task::Task& t) {
  TaskRecord r;
  r.ID = t.ID();
  r.Name = t.GetName();
  r.Deadline = pkg::duration::Format(t.DeadlineDuration());
  r.CreationTimestamp = UnixSeconds(t.CreationTime());
  const pkg::timefmt::TimePoint last = t.LastRunTime();
  r.LastRunTimestamp = pkg::timefmt::IsZero(last) ? -1 : UnixSeconds(last);
  if (r.LastRunTimestamp < 0) r.LastRunTimestamp = -1;
  r.HitCount = t.HitCount();
  r.MissCount = t.MissedCount();
  r.FailedCount = t.FailedCount();
  r.LastFailureMessage = t.LastFailureMessage();
  r.State = std::string(core::task::String(t.State()));
  if (auto wmap = t.WMap(); wmap != nullptr) {
    if (auto text = wmap->ToMaskedJson(); text) r.Workflow = std::move(*text);
  }
  return r;
}

}  // namespace

void LoadedPlugin::WriteJson(pj::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .Field("version", Version)
      .Field("type", TypeName)
      .Field("signed", Signed)
      .Field("status", Status)
      .Field("loaded_timestamp", LoadedTimestamp)
      .Field("href", Href);
  WritePolicy(w, "policy", ConfigPolicy);
  w.EndObject();
}

void AvailablePlugin::WriteJson(pj::Writer& w) const {
  w.BeginObject()
      .Field("name", Name)
      .Field("version", Version)
      .Field("type", TypeName)
      .Field("hitcount", HitCount)
      .Field("last_hit_timestamp", LastHitTimestamp)
      .Field("id", ID)
      .Field("href", Href)
      .Field("pprof_port", PprofPort)
      .EndObject();
}

void DynamicElement::WriteJson(pj::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("index", Index)
      .FieldOmitEmpty("name", Name)
      .FieldOmitEmpty("description", Description)
      .EndObject();
}

void Metric::WriteJson(pj::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("last_advertised_timestamp", LastAdvertisedTimestamp)
      .FieldOmitEmpty("namespace", Namespace)
      .Field("version", Version)
      .Field("dynamic", Dynamic);
  if (!DynamicElements.empty()) {
    w.Key("dynamic_elements").BeginArray();
    for (const auto& d : DynamicElements) d.WriteJson(w);
    w.EndArray();
  }
  w.FieldOmitEmpty("description", Description).FieldOmitEmpty("unit", Unit);
  WritePolicy(w, "policy", Policy);
  w.Field("href", Href).EndObject();
}

pkg::timefmt::TimePoint TaskRecord::CreationTime() const {
  return pkg::timefmt::TimePoint(std::chrono::seconds(CreationTimestamp));
}

void TaskRecord::WriteJson(pj::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("name", Name).Field("deadline", Deadline);
  if (Schedule) {
    w.Key("schedule");
    Schedule->WriteJson(w);
  }
  w.FieldOmitEmpty("creation_timestamp", CreationTimestamp)
      .FieldOmitEmpty("last_run_timestamp", LastRunTimestamp)
      .FieldOmitEmpty("hit_count", HitCount)
      .FieldOmitEmpty("miss_count", MissCount)
      .FieldOmitEmpty("failed_count", FailedCount)
      .FieldOmitEmpty("last_failure_message", LastFailureMessage)
      .Field("task_state", State)
      .Field("href", Href);
  if (!Workflow.empty()) w.Key("workflow").RawJson(Workflow);
  w.EndObject();
}

void Error::WriteJson(pj::Writer& w) const {
  w.BeginObject().Field("message", ErrorMessage).Field("fields", Fields).EndObject();
}

std::string PluginsLoaded::ResponseBodyMessage() const {
  std::string out = "Plugins loaded: ";
  for (size_t i = 0; i < LoadedPlugins.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& p = LoadedPlugins[i];
    out += fmt::format("{}({} v{})", p.Name, p.TypeName, p.Version);
  }
  return out;
}

void PluginsLoaded::WriteJson(pj::Writer& w) const {
  w.BeginObject().Key("loaded_plugins").BeginArray();
  for (const auto& p : LoadedPlugins) p.WriteJson(w);
  w.EndArray().EndObject();
}

std::string PluginUnloaded::ResponseBodyMessage() const {
  return fmt::format("Plugin successfully unloaded ({}v{})", Name, Version);
}

void PluginUnloaded::WriteJson(pj::Writer& w) const {
  w.BeginObject().Field("name", Name).Field("version", Version).Field("type", TypeName).EndObject();
}

void PluginList::WriteJson(pj::Writer& w) const {
  w.BeginObject();
  if (!LoadedPlugins.empty()) {
    w.Key("loaded_plugins").BeginArray();
    for (const auto& p : LoadedPlugins) p.WriteJson(w);
    w.EndArray();
  }
  if (!AvailablePlugins.empty()) {
    w.Key("available_plugins").BeginArray();
    for (const auto& p : AvailablePlugins) p.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

bool PluginList::Less(const LoadedPlugin& a, const LoadedPlugin& b) {
  if (a.Name != b.Name) return a.Name < b.Name;
  if (a.TypeName != b.TypeName) return a.TypeName < b.TypeName;
  const auto va = pkg::semverutil::FromString(a.Version).value_or(pkg::semverutil::Version{});
  const auto vb = pkg::semverutil::FromString(b.Version).value_or(pkg::semverutil::Version{});
  if (const int c = pkg::semverutil::Compare(va, vb); c != 0) return c < 0;
  return a.LoadedTimestamp < b.LoadedTimestamp;
}

void PluginList::Sort() { std::stable_sort(LoadedPlugins.begin(), LoadedPlugins.end(), Less); }

void MetricReturned::WriteJson(pj::Writer& w) const {
  w.BeginObject().Key("Metric");
  if (Metric) {
    Metric->WriteJson(w);
  } else {
    w.Null();
  }
  w.EndObject();
}

void MetricsReturned::WriteJson(pj::Writer& w) const {
  w.BeginArray();
  for (const auto& m : Metrics) m.WriteJson(w);
  w.EndArray();
}

void MetricsReturned::Sort() {
  std::stable_sort(Metrics.begin(), Metrics.end(), [](const v1::Metric& a, const v1::Metric& b) {
    return fmt::format("{}:{}", a.Namespace, a.Version) <
           fmt::format("{}:{}", b.Namespace, b.Version);
  });
}

void ConfigItemBody::WriteJson(pj::Writer& w) const {
  if (Node == nullptr) {
    w.Null();
  } else {
    Node->WriteJson(w);
  }
}

std::string AddScheduledTask::ResponseBodyMessage() const {
  return fmt::format("Scheduled task created ({})", ID);
}
std::string ScheduledTask::ResponseBodyMessage() const {
  return fmt::format("Scheduled task created ({})", ID);
}
std::string ScheduledTaskReturned::ResponseBodyMessage() const {
  return fmt::format("Scheduled task ({}) returned", AddScheduledTask.ID);
}
std::string ScheduledTaskEnabled::ResponseBodyMessage() const {
  return fmt::format("Disabled task ({}) enabled", AddScheduledTask.ID);
}

void ScheduledTaskListReturned::WriteJson(pj::Writer& w) const {
  w.BeginObject().Key("ScheduledTasks").BeginArray();
  for (const auto& t : ScheduledTasks) t.WriteJson(w);
  w.EndArray().EndObject();
}

void ScheduledTaskListReturned::Sort() {
  std::stable_sort(ScheduledTasks.begin(), ScheduledTasks.end(),
                   [](const ScheduledTask& a, const ScheduledTask& b) {
                     if (a.CreationTimestamp != b.CreationTimestamp) {
                       return a.CreationTimestamp < b.CreationTimestamp;
                     }
                     return a.Name < b.Name;
                   });
}

std::string ScheduledTaskStarted::ResponseBodyMessage() const {
  return fmt::format("Scheduled task ({}) started", ID);
}
void ScheduledTaskStarted::WriteJson(pj::Writer& w) const {
  w.BeginObject().Field("id", ID).EndObject();
}
std::string ScheduledTaskStopped::ResponseBodyMessage() const {
  return fmt::format("Scheduled task ({}) stopped", ID);
}
void ScheduledTaskStopped::WriteJson(pj::Writer& w) const {
  w.BeginObject().Field("id", ID).EndObject();
}
std::string ScheduledTaskRemoved::ResponseBodyMessage() const {
  return fmt::format("Scheduled task ({}) removed", ID);
}
void ScheduledTaskRemoved::WriteJson(pj::Writer& w) const {
  w.BeginObject().Field("id", ID).EndObject();
}
void ScheduledTaskWatchingEnded::WriteJson(pj::Writer& w) const { w.BeginObject().EndObject(); }

Result<void> APIResponse::UnmarshalJSON(std::string_view text) {
  auto doc = pj::Parse(text, {.numbers = pj::Numbers::kRaw});
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    return std::unexpected(zelk::Error(fmt::format(
        "json: cannot unmarshal {} into Go value of type APIResponse", doc->type_name())));
  }
  auto meta_it = doc->find("meta");
  if (meta_it == doc->end() || meta_it->is_null()) {
    return std::unexpected(zelk::Error("Unable to parse JSON response"));
  }
  const json& meta = *meta_it;
  if (auto r = CheckObject(meta, "APIResponseMeta"); !r) return std::unexpected(r.error());
  APIResponseMeta m;
  auto code = GetInteger<int64_t>(Member(meta, "code"), "code");
  if (!code) return std::unexpected(code.error());
  m.Code = *code;
  auto message = GetString(Member(meta, "message"), "message");
  if (!message) return std::unexpected(message.error());
  m.Message = std::move(*message);
  auto type = GetString(Member(meta, "type"), "type");
  if (!type) return std::unexpected(type.error());
  m.Type = std::move(*type);
  auto version = GetInteger<int64_t>(Member(meta, "version"), "version");
  if (!version) return std::unexpected(version.error());
  m.Version = *version;

  auto it = Readers().find(m.Type);
  if (it == Readers().end()) {
    return std::unexpected(zelk::Error("Cannot unmarshal body: invalid type"));
  }
  auto body = it->second(Member(*doc, "body"));
  if (!body) return std::unexpected(body.error());
  Meta = std::move(m);
  Body = std::move(*body);
  return {};
}

Result<std::shared_ptr<Body>> UnmarshalBody(std::string_view type, std::string_view text) {
  auto it = Readers().find(type);
  if (it == Readers().end()) {
    return std::unexpected(zelk::Error("Cannot unmarshal body: invalid type"));
  }
  auto doc = pj::Parse(text, {.numbers = pj::Numbers::kRaw});
  if (!doc) return std::unexpected(doc.error());
  return it->second(*doc);
}

Result<std::string> Render(int code, const Body& body) {
  // Written compact, then indented as a whole: raw JSON inside (a task's workflow map) is laid
  // out like the rest of the envelope.
  pj::Writer w;
  w.BeginObject()
      .Key("meta")
      .BeginObject()
      .Field("code", code)
      .Field("message", body.ResponseBodyMessage())
      .Field("type", body.ResponseBodyType())
      .Field("version", 1)
      .EndObject()
      .Key("body");
  body.WriteJson(w);
  w.EndObject();
  auto compact = std::move(w).Finish();
  if (!compact) return compact;
  std::string text = pkg::json::Indent(*compact, "  ");
  ReplaceAll(text, "\\u0026", "&");
  return text;
}

void Write(int code, const Body& body, api::ResponseWriter& w) {
  w.Headers().Set("Deprecated", "true");
  w.WriteHeader(code);
  const pkg::log::Entry lg = pkg::log::Entry().With("_module", "_mgmt-rest-v1");
  auto text = Render(code, body);
  if (!text) {
    lg.WithError(text.error()).Error("Failed to encode the answer");
    // The status has gone out; say in the envelope's own form why the body did not.
    text = Render(code, Error(fmt::format("Failed to encode the answer: {}", text.error().Text())));
    if (!text) return;
  }
  if (auto wrote = w.Write(*text); !wrote) {
    lg.WithError(wrote.error()).Error("Failed to write the answer");
  }
}

Error FromZelkError(const core::serror::ZelkError& err) {
  Error out(err.Error());
  for (const auto& [k, v] : err.Fields()) out.Fields[k] = pkg::value::Sprint(v);
  return out;
}

Error FromZelkErrors(const core::serror::ZelkErrors& errs) {
  Error out;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (!errs[i]) continue;
    out.ErrorMessage += fmt::format("error {}: {} ", i, errs[i]->Error());
    for (const auto& [k, v] : errs[i]->Fields()) {
      out.Fields[fmt::format("{}_err_{}", k, i)] = pkg::value::Sprint(v);
    }
  }
  return out;
}

AddScheduledTask AddSchedulerTaskFromTask(const core::task::Task& t) {
  AddScheduledTask out(RecordOf(t));
  auto sched = t.Schedule();
  out.Schedule = v2::AssertSchedule(sched.get());
  return out;
}

ScheduledTask SchedulerTaskFromTask(const core::task::Task& t) {
  return ScheduledTask(RecordOf(t));
}

}  // namespace zelk::mgmt::rest::server::v1
