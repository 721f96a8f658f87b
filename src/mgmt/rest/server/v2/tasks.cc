#include <algorithm>
#include <sstream>

#include "core/task_manifest/manifest.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/v2/api_v2.h"
#include "mgmt/rest/server/v2/shared.h"
#include "mgmt/rest/server/v2/task_record.h"
#include "mgmt/rest/server/v2/write.h"
#include "pkg/duration/duration.h"
#include "pkg/schedule/cron_schedule.h"
#include "pkg/schedule/windowed.h"
#include "scheduler/wfconfig/v1/wmap.h"

namespace zelk::mgmt::rest::server::v2 {

void Task::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("id", ID)
      .FieldOmitEmpty("name", Name)
      .FieldOmitEmpty("deadline", Deadline);
  if (!Workflow.empty()) w.Key("workflow").RawJson(Workflow);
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
      .FieldOmitEmpty("task_state", State)
      .FieldOmitEmpty("href", Href)
      .EndObject();
}

namespace {

Task RecordOf(const core::task::Task& t) {
  Task r;
  r.ID = t.ID();
  r.Name = t.GetName();
  r.Deadline = pkg::duration::Format(t.DeadlineDuration());
  if (auto wmap = t.WMap(); wmap != nullptr) {
    if (auto text = wmap->ToMaskedJson(); text) r.Workflow = std::move(*text);
  }
  r.CreationTimestamp = UnixSeconds(t.CreationTime());
  r.LastRunTimestamp = UnixSeconds(t.LastRunTime());
  if (r.LastRunTimestamp < 0) r.LastRunTimestamp = -1;
  r.HitCount = t.HitCount();
  r.MissCount = t.MissedCount();
  r.FailedCount = t.FailedCount();
  r.LastFailureMessage = t.LastFailureMessage();
  r.State = std::string(core::task::String(t.State()));
  return r;
}

// {"tasks": [...]}, the list always written.
struct TasksResponse {
  std::vector<Task> Tasks;

  void WriteJson(pkg::json::Writer& w) const {
    w.BeginObject().Key("tasks").BeginArray();
    for (const auto& t : Tasks) t.WriteJson(w);
    w.EndArray().EndObject();
  }
};

Error PlainError(std::string text) { return Error{.ErrorMessage = std::move(text), .Fields = {}}; }

}  // namespace

Task SchedulerTaskFromTask(const core::task::Task& t) { return RecordOf(t); }

Task AddSchedulerTaskFromTask(const core::task::Task& t) {
  Task r = RecordOf(t);
  auto sched = t.Schedule();
  r.Schedule = AssertSchedule(sched.get());
  return r;
}

std::optional<core::task_manifest::Schedule> AssertSchedule(const pkg::schedule::Schedule* s) {
  if (s == nullptr) return std::nullopt;
  if (const auto* cron = dynamic_cast<const pkg::schedule::CronSchedule*>(s)) {
    core::task_manifest::Schedule out;
    out.Type = "cron";
    out.Interval = cron->Entry();
    return out;
  }
  if (const auto* win = dynamic_cast<const pkg::schedule::WindowedSchedule*>(s)) {
    core::task_manifest::Schedule out;
    out.Type = "windowed";
    out.Interval = pkg::duration::Format(win->Interval);
    out.StartTimestamp = win->StartTime;
    out.StopTimestamp = win->StopTime;
    return out;
  }
  return std::nullopt;
}

void apiV2::addTask(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  if (taskManager_ == nullptr) {
    Write(500, PlainError("no task manager"), w);
    return;
  }
  auto body = r.ReadAllBody();
  if (!body) {
    Write(500, PlainError(body.error().Text()), w);
    return;
  }
  // Starting and stopping plugins for the task can take longer than the write limit (each
  // load or unload is bounded by plugin control): the answer must still reach the client.
  w.LiftWriteLimit();
  std::istringstream in(*body);
  auto task = core::task_manifest::CreateTaskFromContent(in, std::nullopt, taskManager_.get());
  if (!task) {
    Write(500, PlainError(task.error().Text()), w);
    return;
  }
  Task out = AddSchedulerTaskFromTask(**task);
  out.Href = TaskURI(settings_.protocol, r.Host(), "v2", out.ID);
  Write(201, out, w);
}

void apiV2::getTasks(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  TasksResponse out;
  if (taskManager_ != nullptr) {
    for (const auto& [id, t] : taskManager_->GetTasks()) {
      if (t == nullptr) continue;
      Task rec = SchedulerTaskFromTask(*t);
      rec.Href = TaskURI(settings_.protocol, r.Host(), "v2", rec.ID);
      out.Tasks.push_back(std::move(rec));
    }
  }
  std::stable_sort(out.Tasks.begin(), out.Tasks.end(), [](const Task& a, const Task& b) {
    return a.CreationTimestamp < b.CreationTimestamp;
  });
  Write(200, out, w);
}

void apiV2::getTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (taskManager_ == nullptr) {
    Write(500, PlainError("no task manager"), w);
    return;
  }
  auto t = taskManager_->GetTask(id);
  if (!t) {
    Write(404, PlainError(t.error().Text()), w);
    return;
  }
  Task out = AddSchedulerTaskFromTask(**t);
  out.Href = TaskURI(settings_.protocol, r.Host(), "v2", out.ID);
  Write(200, out, w);
}

void apiV2::updateTaskState(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (taskManager_ == nullptr) {
    Write(500, PlainError("no task manager"), w);
    return;
  }
  const api::Values q = r.Query();
  core::serror::ZelkErrors errs;
  if (!q.Has("action")) {
    errs.push_back(core::serror::New(zelk::Error("no action was specified in the request")));
  } else {
    const std::string_view action = q.Get("action");
    // Starting and stopping plugins for the task can take longer than the write limit (each
    // load or unload is bounded by plugin control): the answer must still reach the client.
    w.LiftWriteLimit();
    if (action == "stop") {
      errs = taskManager_->StopTask(id);
    } else if (action == "start") {
      errs = taskManager_->StartTask(id);
    } else if (action == "enable") {
      if (auto t = taskManager_->EnableTask(id); !t) {
        errs.push_back(core::serror::New(zelk::Error(t.error().Text())));
      }
    } else {
      errs.push_back(core::serror::New(zelk::Error("wrong action requested")));
    }
  }
  if (errs.empty()) {
    Write(204, w);
    return;
  }
  const std::string first = errs.front() ? errs.front()->Error() : std::string();
  int code = 500;
  if (first == "no action was specified in the request" || first == "wrong action requested") {
    code = 400;
  } else if (IsTaskNotFound(first)) {
    code = 404;
  } else if (first.find("Task is disabled") != std::string::npos) {
    code = 409;
  }
  Write(code, FromZelkErrors(errs), w);
}

void apiV2::removeTask(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (taskManager_ == nullptr) {
    Write(500, PlainError("no task manager"), w);
    return;
  }
  if (auto removed = taskManager_->RemoveTask(id, false); !removed) {
    const std::string text = removed.error().Text();
    Write(IsTaskNotFound(text) ? 404 : 500, PlainError(text), w);
    return;
  }
  Write(204, w);
}

void apiV2::watchTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  if (taskManager_ == nullptr) {
    Write(500, PlainError("no task manager"), w);
    return;
  }
  StreamOptions o;
  o.api = "v2";
  o.module = "_mgmt-rest-v2";
  o.wg = settings_.wg;
  o.kill = settings_.kill;
  o.fail = [&w](int code, const std::string& text) { Write(code, PlainError(text), w); };
  ServeTaskWatch(*taskManager_, std::string(ps.ByName("id")), w, r, o);
}

}  // namespace zelk::mgmt::rest::server::v2
