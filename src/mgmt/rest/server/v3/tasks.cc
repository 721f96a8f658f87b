// The task routes: create from a manifest, list, details, start and stop, remove.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/plugin/key.h"
#include "core/plugin/plugins_history.h"
#include "core/plugin/types.h"
#include "core/task/task.h"
#include "core/task_details.h"
#include "core/task_manifest/manifest.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/v3/api.h"
#include "mgmt/rest/server/v3/internal.h"
#include "pkg/duration/duration.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/json/writer.h"
#include "pkg/schedule/cron_schedule.h"
#include "pkg/schedule/streaming.h"
#include "pkg/schedule/windowed.h"
#include "scheduler/wfconfig/v1/wmap.h"

namespace zelk::mgmt::rest::server::v3 {
namespace {

using core::task::Task;
using core::task::TaskState;

// The hrefs of an answer's tasks ("<scheme><host>/v3/tasks/<id>"), made in one buffer.
class TaskHrefs {
 public:
  // The prefix is worked out once for each answer, so writing a task costs an append and not a
  // fresh look at the request.
  explicit TaskHrefs(const api::Request& r) : base_(HrefBase(r)) { base_ += "/v3/tasks/"; }
  // The returned view points into href_ and holds until the next call of Of or the end of this
  // object, so write or copy it before asking for another id. Assigning over the old text lets the
  // buffer keep its capacity from task to task.
  std::string_view Of(std::string_view id) {
    href_.assign(base_).append(id);
    return href_;
  }

 private:
  std::string base_;
  std::string href_;
};

// The task object's own keys up to "task_state", from one view of the task (`id` as the caller
// read it); the caller adds the rest and closes it.
void WriteTaskHead(pkg::json::Writer& jw, TaskHrefs& hrefs, std::string_view id,
                   const core::task::ListView& v) {
  jw.BeginObject();
  jw.ConstField("id", id);
  jw.ConstField("href", hrefs.Of(id));
  jw.ConstField("name", v.name);
  jw.ConstField("deadline", pkg::duration::Format(v.deadline));
  jw.ConstFieldOmitEmpty("creation_timestamp", UnixSeconds(v.creation_time));
  // A task that has not run yet still shows this key: its time comes out as -62135596800, the Unix
  // seconds of 0001-01-01 UTC, which is not zero and so does not count as empty.
  jw.ConstFieldOmitEmpty("last_run_timestamp", UnixSeconds(v.last_run_time));
  jw.ConstFieldOmitEmpty("hit_count", v.hit_count);
  jw.ConstFieldOmitEmpty("miss_count", v.missed_count);
  jw.ConstField("task_state", core::task::String(v.state));
}

// The object of a listed or created task.
void WriteTask(pkg::json::Writer& jw, TaskHrefs& hrefs, std::string_view id,
               const core::task::ListView& v) {
  WriteTaskHead(jw, hrefs, id, v);
  // The head leaves its object open, which is why this key can still be added here.
  // WriteTaskDetails puts the same key further down, after the workflow.
  jw.ConstFieldOmitEmpty("master_id", v.master_id);
  jw.EndObject();
}

// The record's kind follows from the schedule object's class and not from the word used in the
// manifest: a manifest of type "simple" comes back as "windowed". A null pointer fails each cast
// and ends in nullopt, as does a class not named here.
std::optional<core::task_manifest::Schedule> ScheduleRecord(const pkg::schedule::Schedule* s) {
  core::task_manifest::Schedule rec;
  if (const auto* win = dynamic_cast<const pkg::schedule::WindowedSchedule*>(s)) {
    rec.Type = "windowed";
    rec.Interval = pkg::duration::Format(win->Interval);
    rec.StartTimestamp = win->StartTime;
    rec.StopTimestamp = win->StopTime;
  } else if (const auto* cron = dynamic_cast<const pkg::schedule::CronSchedule*>(s)) {
    rec.Type = "cron";
    // A cron schedule has no duration, so its entry text travels in the interval field.
    rec.Interval = cron->Entry();
  } else if (dynamic_cast<const pkg::schedule::StreamingSchedule*>(s) != nullptr) {
    rec.Type = "streaming";
  } else {
    return std::nullopt;
  }
  return rec;
}

// `details` may be null, and then the object simply has no "plugins_used". The keys go out in the
// order of the calls below, so moving a block changes the answer's text.
void WriteTaskDetails(pkg::json::Writer& jw, const api::Request& r, const Task& t,
                      const core::TaskDetails* details) {
  TaskHrefs hrefs(r);
  core::task::ListView view;
  // The head and "master_id" share this one reading of the task. The failed count, schedule and
  // workflow come from calls of their own and may be slightly newer on a running task.
  t.ReadListView(view);
  WriteTaskHead(jw, hrefs, t.ID(), view);
  jw.FieldOmitEmpty("failed_count", t.FailedCount());
  if (auto schedule = t.Schedule()) {
    // The key is written only once there is a record to follow it, since a key without a value
    // would break the JSON. The workflow below keeps to the same rule.
    if (auto rec = ScheduleRecord(schedule.get())) {
      jw.Key("schedule");
      rec->WriteJson(jw);
    }
  }
  if (auto wmap = t.WMap()) {
    if (auto text = wmap->ToMaskedJson()) jw.Key("workflow").RawJson(*text);
  }
  jw.FieldOmitEmpty("master_id", view.master_id);
  // decltype does not evaluate its operand, so the null `details` is not followed here. It only
  // names the list type, of which an empty one is made.
  const auto plugins = details ? details->Plugins() : decltype(details->Plugins()){};
  if (!plugins.empty()) {
    const auto history = details->ActionsHistory();
    jw.Key("plugins_used").BeginArray();
    for (const auto& p : plugins) {
      if (!p) continue;
      // A type name that is not known becomes kInvalid instead of ending the answer, so the plugin
      // is still listed and still gets a key.
      const auto type =
          core::plugin::ToPluginType(p->TypeName()).value_or(core::plugin::PluginType::kInvalid);
      // One key serves the href, the "key" field and the history lookup, so the three agree. It
      // holds the sanitized name, while "name" below shows the plugin's name as it is.
      const std::string key =
          core::plugin::PluginKey(type, pkg::fileutils::SanitizeFilename(p->Name()), p->Version(),
                                  p->RuntimeKind())
              .String();
      jw.BeginObject();
      (void)p->Details().WriteJsonFields(jw);
      jw.Field("href", fmt::format("{}/v3/plugins/{}", HrefBase(r), key));
      jw.Field("name", p->Name());
      jw.Field("type", p->TypeName());
      jw.Field("version", p->Version().String());
      jw.Field("key", key);
      jw.Key("history");
      // Both the whole history and the entry for this plugin and task may be absent. Either way
      // "history" becomes an empty object, so a reader finds an object under that key in both
      // cases.
      std::shared_ptr<const core::plugin::ActionsHistory> h =
          history ? history->ForPluginAndTask(key, t.ID()) : nullptr;
      if (h) {
        core::WriteJson(jw, *h);
      } else {
        jw.BeginObject().EndObject();
      }
      jw.EndObject();
    }
    jw.EndArray();
  }
  jw.EndObject();
}

// The errors of one task as one text, joined by ",".
std::string ToSingleError(const core::serror::ZelkErrors& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += ',';
    // A null entry keeps its place in the text: an error "a" followed by a null one gives
    // "a,<nil>".
    out += e ? e->Error() : "<nil>";
  }
  return out;
}

}  // namespace

void apiV3::handleTaskCreate(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  if (!taskManager_) {
    writeError(w, "no task manager is bound", 500);
    return;
  }
  auto body = r.ReadAllBody();
  if (!body) {
    writeError(w, body.error(), body.error().Is(api::BodyTooLarge()) ? 413 : 400);
    return;
  }
  // Starting and stopping plugins for the task can take longer than the write limit (each
  // load or unload is bounded by plugin control): the answer must still reach the client.
  w.LiftWriteLimit();
  // The body is moved into the stream, so `body` must not be read from here on.
  std::istringstream in(std::move(*body));
  auto created = core::task_manifest::CreateTasksFromContent(in, std::nullopt, taskManager_.get());
  if (!created) {
    writeError(w, created.error(), 400);
    return;
  }
  // The names are set before the answer is written, because WriteTask takes the name from the view
  // read below. A manifest without a name yields one that starts with "REST-".
  for (const auto& t : *created) {
    t->SetName(core::task_manifest::CustomizedDefaultTaskName(t->ID(), t->GetName(), "REST"));
  }
  TaskHrefs hrefs(r);
  writeResponse(w, 201, [&](pkg::json::Writer& jw) {
    core::task::ListView view;
    jw.BeginArray();
    for (const auto& t : *created) {
      t->ReadListView(view);
      WriteTask(jw, hrefs, t->ID(), view);
    }
    jw.EndArray();
  });
}

// Lists the spinning and firing tasks, or the whole table for "all=true". The comparison is exact,
// so "all=1" still gives the short list.
void apiV3::handleTasksList(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  if (!taskManager_) {
    writeError(w, "no task manager is bound", 500);
    return;
  }
  // The answer is written while the task manager walks its table; each task is read once.
  struct Listing {
    pkg::json::Writer* jw;
    TaskHrefs hrefs;
    bool all;
    bool any = false;
  } listing{nullptr, TaskHrefs(r), r.Query().Get("all") == "true"};
  writeResponse(w, 200, [&listing, this](pkg::json::Writer& jw) {
    // The writer exists only inside this callback, so the pointer starts as null and is set before
    // the walk begins.
    listing.jw = &jw;
    taskManager_->VisitTasks([&listing](const std::string& id, const Task& t) {
      // Each request thread keeps its view, so the texts reuse their storage.
      thread_local core::task::ListView view;
      t.ReadListView(view);
      if (!listing.all && view.state != TaskState::kSpinning && view.state != TaskState::kFiring) {
        return;
      }
      // The array is opened by the first task that passes the filter, since nobody knows
      // beforehand whether one will. With no such task the answer is null, not an empty array.
      if (!listing.any) listing.jw->BeginArray();
      listing.any = true;
      WriteTask(*listing.jw, listing.hrefs, id, view);
    });
    if (listing.any) {
      jw.EndArray();
    } else {
      jw.Null();
    }
  });
}

void apiV3::handleTaskDetails(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  if (!taskManager_) {
    writeError(w, "no task manager is bound", 500);
    return;
  }
  // An id that matches nothing is no error here: the map is empty and the answer is 200 with "[]".
  // Changing the state or removing treats the same case as a 400.
  const api::TaskMap tasks = taskManager_->GetTasks({std::string(ps.ByName("taskID"))});
  // The details of all matched tasks are collected before the answer starts, so a failure can
  // still be sent as a plain 400. The shared pointers keep the tasks alive while they are written.
  std::vector<std::pair<std::shared_ptr<Task>, std::shared_ptr<const core::TaskDetails>>> found;
  for (const auto& [id, t] : tasks) {
    auto details = taskManager_->TaskDetails(id);
    if (!details) {
      writeError(w, details.error(), 400);
      return;
    }
    found.emplace_back(t, *details);
  }
  writeResponse(w, 200, [&](pkg::json::Writer& jw) {
    jw.BeginArray();
    for (const auto& [t, details] : found) WriteTaskDetails(jw, r, *t, details.get());
    jw.EndArray();
  });
}

void apiV3::handleTaskChangeState(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  const api::Values query = r.Query();
  const auto actions = query.All("action");
  // This also catches a request without an action, which gets the same text as one with two. It
  // runs before the check for a task manager.
  if (actions.size() != 1) {
    writeError(w, "only one action is allowed", 400);
    return;
  }
  if (!taskManager_) {
    writeError(w, "no task manager is bound", 500);
    return;
  }
  const std::string_view action = actions[0];
  const std::string_view selector = ps.ByName("taskID");
  std::optional<std::string> err;
  if (action == "start" || action == "stop") {
    // Starting and stopping plugins for the task can take longer than the write limit (each
    // load or unload is bounded by plugin control): the answer must still reach the client.
    w.LiftWriteLimit();
    const api::TaskMap tasks = taskManager_->GetTasks({std::string(selector)});
    if (tasks.empty()) {
      err = fmt::format("task(s) not found: {}", selector);
    } else {
      // A failure does not end the loop, so the remaining tasks are still started or stopped. The
      // errors of one task are joined by "," and those of different tasks by a space: "errors
      // while starting tasks: [a,b c]".
      std::vector<std::string> failures;
      for (const auto& [id, t] : tasks) {
        auto errs = action == "start" ? taskManager_->StartTask(id) : taskManager_->StopTask(id);
        if (!errs.empty()) failures.push_back(ToSingleError(errs));
      }
      if (!failures.empty()) {
        err = fmt::format("errors while {} tasks: [{}]",
                          action == "start" ? "starting" : "stopping", fmt::join(failures, " "));
      }
    }
  } else {
    err = fmt::format("invalid action: {}", action);
  }
  if (err) {
    writeError(w, fmt::format("can't perform a given action: {}", *err), 400);
    return;
  }
  writeResponseBytes(w, 200, "");
}

void apiV3::handleTaskRemove(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  if (!taskManager_) {
    writeError(w, "no task manager is bound", 500);
    return;
  }
  const std::string_view selector = ps.ByName("taskID");
  const api::TaskMap tasks = taskManager_->GetTasks({std::string(selector)});
  if (tasks.empty()) {
    writeError(w, fmt::format("task(s) not found: {}", selector), 400);
    return;
  }
  // Stopping a running task first may take a while.
  w.LiftWriteLimit();
  for (const auto& [id, t] : tasks) {
    // The first failure ends the request with a 400, and tasks removed before it stay removed.
    if (auto removed = taskManager_->RemoveTask(id, true); !removed) {
      writeError(w, removed.error(), 400);
      return;
    }
  }
  // Removal answers with the text "null", whereas a change of state answers with an empty body.
  writeResponseBytes(w, 200, "null");
}

}  // namespace zelk::mgmt::rest::server::v3
