// The answers of REST API v1 (deprecated): every answer is one envelope {"meta": {"code",
// "message", "type", "version": 1}, "body": ...} whose body is one of 19 body types, written
// with two-blank indentation, a literal "&", no final line feed and the header "Deprecated:
// true". Clients of v1 read an envelope back into its typed body with UnmarshalJSON.
//
//   v1::Write(404, v1::FromZelkError(*zerr), w);
//   v1::Write(200, v1::ScheduledTaskStarted{.ID = id}, w);
//
//   v1::APIResponse r;
//   if (auto ok = r.UnmarshalJSON(text); !ok) ...           // "Cannot unmarshal body: ..."
//   auto list = std::dynamic_pointer_cast<v1::PluginList>(r.Body);
//
// Nothing here keeps state between calls, and the reader needs nothing of the server: only the
// HTTP answer interface for Write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/node.h"
#include "core/cpolicy/node.h"
#include "core/serror/serror.h"
#include "core/task_manifest/manifest.h"
#include "mgmt/rest/api/http.h"
#include "mgmt/rest/server/v2/stream.h"
#include "pkg/errors/errors.h"
#include "pkg/json/writer.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::core::task {
class Task;
}  // namespace zelk::core::task

namespace zelk::mgmt::rest::server::v1 {

// Every body: its message, its type string and its JSON form.
class Body {
 public:
  virtual ~Body() = default;
  virtual std::string ResponseBodyMessage() const = 0;
  virtual std::string ResponseBodyType() const = 0;
  virtual void WriteJson(pkg::json::Writer& w) const = 0;
};

// One rule of a configuration policy: {"name", "type", "default", "required", "minimum",
// "maximum"}, the three values left out when absent.
using PolicyTable = core::cpolicy::RuleTable;

struct LoadedPlugin {
  std::string Name;
  // Semantic Versioning text.
  std::string Version;
  std::string TypeName;
  bool Signed = false;
  std::string Status;
  int64_t LoadedTimestamp = 0;
  std::string Href;
  // "policy", left out when empty.
  std::vector<PolicyTable> ConfigPolicy;

  void WriteJson(pkg::json::Writer& w) const;
};

struct AvailablePlugin {
  std::string Name;
  std::string Version;
  std::string TypeName;
  int64_t HitCount = 0;
  int64_t LastHitTimestamp = 0;
  uint32_t ID = 0;
  std::string Href;
  std::string PprofPort;

  void WriteJson(pkg::json::Writer& w) const;
};

struct DynamicElement {
  int64_t Index = 0;
  std::string Name;
  std::string Description;

  void WriteJson(pkg::json::Writer& w) const;
};

struct Metric {
  int64_t LastAdvertisedTimestamp = 0;
  std::string Namespace;
  std::string Version;
  bool Dynamic = false;
  std::vector<DynamicElement> DynamicElements;
  std::string Description;
  std::string Unit;
  std::vector<PolicyTable> Policy;
  std::string Href;

  void WriteJson(pkg::json::Writer& w) const;
};

// The task record of AddScheduledTask and ScheduledTask.
struct TaskRecord {
  std::string ID;
  std::string Name;
  // A duration text ("55s").
  std::string Deadline;
  std::optional<core::task_manifest::Schedule> Schedule;
  int64_t CreationTimestamp = 0;
  // -1 when the task never ran.
  int64_t LastRunTimestamp = 0;
  uint64_t HitCount = 0;
  uint64_t MissCount = 0;
  uint64_t FailedCount = 0;
  std::string LastFailureMessage;
  std::string State;
  std::string Href;
  // The workflow map's JSON text; empty when the task has none.
  std::string Workflow;

  // The creation time rebuilt from CreationTimestamp (whole seconds).
  pkg::timefmt::TimePoint CreationTime() const;
  void WriteJson(pkg::json::Writer& w) const;
};

class Error final : public Body {
 public:
  std::string ErrorMessage;
  std::map<std::string, std::string> Fields;

  Error() = default;
  Error(std::string message, std::map<std::string, std::string> fields = {})
      : ErrorMessage(std::move(message)), Fields(std::move(fields)) {}
  std::string ResponseBodyMessage() const override { return ErrorMessage; }
  std::string ResponseBodyType() const override { return "error"; }
  void WriteJson(pkg::json::Writer& w) const override;
  // The body as an error value: its text is the message.
  zelk::Error AsError() const { return zelk::Error(ErrorMessage); }
};

class PluginsLoaded final : public Body {
 public:
  std::vector<LoadedPlugin> LoadedPlugins;

  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "plugins_loaded"; }
  void WriteJson(pkg::json::Writer& w) const override;
};

class PluginUnloaded final : public Body {
 public:
  std::string Name;
  std::string Version;
  std::string TypeName;

  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "plugin_unloaded"; }
  void WriteJson(pkg::json::Writer& w) const override;
};

class PluginList final : public Body {
 public:
  std::vector<LoadedPlugin> LoadedPlugins;
  std::vector<AvailablePlugin> AvailablePlugins;

  std::string ResponseBodyMessage() const override { return "Plugin list returned"; }
  std::string ResponseBodyType() const override { return "plugin_list_returned"; }
  void WriteJson(pkg::json::Writer& w) const override;
  // Sorts the loaded plugins by name, type, version (Semantic Versioning order) and loaded time;
  // the running instances keep their order.
  void Sort();
  static bool Less(const LoadedPlugin& a, const LoadedPlugin& b);
};

class PluginReturned final : public Body, public LoadedPlugin {
 public:
  PluginReturned() = default;
  explicit PluginReturned(LoadedPlugin p) : LoadedPlugin(std::move(p)) {}
  std::string ResponseBodyMessage() const override { return "Plugin returned"; }
  std::string ResponseBodyType() const override { return "plugin_returned"; }
  void WriteJson(pkg::json::Writer& w) const override { LoadedPlugin::WriteJson(w); }
};

class MetricReturned final : public Body {
 public:
  std::optional<v1::Metric> Metric;

  std::string ResponseBodyMessage() const override { return "Metric returned"; }
  std::string ResponseBodyType() const override { return "metric_returned"; }
  void WriteJson(pkg::json::Writer& w) const override;
};

class MetricsReturned final : public Body {
 public:
  std::vector<v1::Metric> Metrics;

  std::string ResponseBodyMessage() const override { return "Metrics returned"; }
  std::string ResponseBodyType() const override { return "metrics_returned"; }
  void WriteJson(pkg::json::Writer& w) const override;
  // By "<namespace>:<version>" in byte order.
  void Sort();
};

// The three configuration bodies are the configuration node itself.
class ConfigItemBody : public Body {
 public:
  std::shared_ptr<core::cdata::ConfigDataNode> Node = core::cdata::ConfigDataNode::New();

  void WriteJson(pkg::json::Writer& w) const override;
};

class PluginConfigItem final : public ConfigItemBody {
 public:
  std::string ResponseBodyMessage() const override { return "Plugin config item retrieved"; }
  std::string ResponseBodyType() const override { return "config_plugin_item_returned"; }
};

class SetPluginConfigItem final : public ConfigItemBody {
 public:
  std::string ResponseBodyMessage() const override { return "Plugin config item(s) set"; }
  std::string ResponseBodyType() const override { return "config_plugin_item_created"; }
};

class DeletePluginConfigItem final : public ConfigItemBody {
 public:
  std::string ResponseBodyMessage() const override { return "Plugin config item field(s) deleted"; }
  std::string ResponseBodyType() const override { return "config_plugin_item_deleted"; }
};

class AddScheduledTask final : public Body, public TaskRecord {
 public:
  AddScheduledTask() = default;
  explicit AddScheduledTask(TaskRecord t) : TaskRecord(std::move(t)) {}
  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "scheduled_task_created"; }
  void WriteJson(pkg::json::Writer& w) const override { TaskRecord::WriteJson(w); }
};

class ScheduledTask final : public Body, public TaskRecord {
 public:
  ScheduledTask() = default;
  explicit ScheduledTask(TaskRecord t) : TaskRecord(std::move(t)) {}
  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "scheduled_task"; }
  void WriteJson(pkg::json::Writer& w) const override { TaskRecord::WriteJson(w); }
};

class ScheduledTaskReturned final : public Body {
 public:
  v1::AddScheduledTask AddScheduledTask;

  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "scheduled_task_returned"; }
  void WriteJson(pkg::json::Writer& w) const override { AddScheduledTask.WriteJson(w); }
};

class ScheduledTaskEnabled final : public Body {
 public:
  v1::AddScheduledTask AddScheduledTask;

  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "scheduled_task_enabled"; }
  void WriteJson(pkg::json::Writer& w) const override { AddScheduledTask.WriteJson(w); }
};

class ScheduledTaskListReturned final : public Body {
 public:
  std::vector<v1::ScheduledTask> ScheduledTasks;

  std::string ResponseBodyMessage() const override { return "Scheduled tasks retrieved"; }
  std::string ResponseBodyType() const override { return "scheduled_task_list_returned"; }
  void WriteJson(pkg::json::Writer& w) const override;
  // Oldest first; equal creation times by name.
  void Sort();
};

// {"id"} bodies.
class ScheduledTaskStarted final : public Body {
 public:
  std::string ID;
  explicit ScheduledTaskStarted(std::string id = "") : ID(std::move(id)) {}
  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "scheduled_task_started"; }
  void WriteJson(pkg::json::Writer& w) const override;
};

class ScheduledTaskStopped final : public Body {
 public:
  std::string ID;
  explicit ScheduledTaskStopped(std::string id = "") : ID(std::move(id)) {}
  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "scheduled_task_stopped"; }
  void WriteJson(pkg::json::Writer& w) const override;
};

class ScheduledTaskRemoved final : public Body {
 public:
  std::string ID;
  explicit ScheduledTaskRemoved(std::string id = "") : ID(std::move(id)) {}
  std::string ResponseBodyMessage() const override;
  std::string ResponseBodyType() const override { return "scheduled_task_removed"; }
  void WriteJson(pkg::json::Writer& w) const override;
};

class ScheduledTaskWatchingEnded final : public Body {
 public:
  std::string ResponseBodyMessage() const override { return "Task watching ended"; }
  std::string ResponseBodyType() const override { return "schedule_task_watch_ended"; }
  void WriteJson(pkg::json::Writer& w) const override;
};

struct APIResponseMeta {
  int64_t Code = 0;
  std::string Message;
  std::string Type;
  int64_t Version = 1;
};

struct APIResponse {
  APIResponseMeta Meta;
  std::shared_ptr<v1::Body> Body;
  // For the client's own use; not part of the JSON form.
  std::string JSONResponse;

  // Reads an envelope: a text that is not JSON fails with the reader's error, one without
  // "meta" with "Unable to parse JSON response", a body that does not read with UnmarshalBody's
  // error (the envelope is then left unchanged).
  Result<void> UnmarshalJSON(std::string_view text);
};

// The body of `type` read from `text`; "Cannot unmarshal body: invalid type" for a type string
// outside the 19.
Result<std::shared_ptr<Body>> UnmarshalBody(std::string_view type, std::string_view text);

// The envelope text of `body` with status `code`: indented by two blanks, "<", ">" escaped,
// "&" literal, no final line feed. Fails when the body has no JSON form (a NaN, say).
Result<std::string> Render(int code, const Body& body);

// Writes one v1 answer: "Deprecated: true", the status unless one was already sent, the
// envelope. No Content-Type is set: the plain-text default applies. An envelope that cannot be
// encoded is logged and answered with an Error envelope saying so.
void Write(int code, const Body& body, api::ResponseWriter& w);

// The message is the error's full text; each field in plain text form.
Error FromZelkError(const core::serror::ZelkError& err);
// "error <i>: <text> " per error; the fields of error i as "<key>_err_<i>".
Error FromZelkErrors(const core::serror::ZelkErrors& errs);

// A task as the v1 routes show it: with its schedule (created, shown and enabled tasks) or
// without (the task list). The href is left for the handler.
AddScheduledTask AddSchedulerTaskFromTask(const core::task::Task& t);
ScheduledTask SchedulerTaskFromTask(const core::task::Task& t);

// The events of a watch stream; v2 writes the same form.
using StreamedMetric = v2::StreamedMetric;
using StreamedMetrics = v2::StreamedMetrics;
using StreamedTaskEvent = v2::StreamedTaskEvent;
using v2::Sort;

}  // namespace zelk::mgmt::rest::server::v1
