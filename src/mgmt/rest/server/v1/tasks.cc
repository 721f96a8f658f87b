#include <sstream>

#include "core/task_manifest/manifest.h"
#include "mgmt/rest/api/tasks.h"
#include "mgmt/rest/server/v1/api_v1.h"
#include "mgmt/rest/server/v1/response.h"
#include "mgmt/rest/server/v2/shared.h"

namespace zelk::mgmt::rest::server::v1 {

void apiV1::addTask(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  if (taskManager_ == nullptr) {
    Write(500, Error("no task manager"), w);
    return;
  }
  auto body = r.ReadAllBody();
  if (!body) {
    Write(500, Error(body.error().Text()), w);
    return;
  }
  // Starting and stopping plugins for the task can take longer than the write limit (each
  // load or unload is bounded by plugin control): the answer must still reach the client.
  w.LiftWriteLimit();
  std::istringstream in(*body);
  auto task = core::task_manifest::CreateTaskFromContent(in, std::nullopt, taskManager_.get());
  if (!task) {
    Write(500, Error(task.error().Text()), w);
    return;
  }
  AddScheduledTask out = AddSchedulerTaskFromTask(**task);
  out.Href = v2::TaskURI(settings_.protocol, r.Host(), "v1", out.ID);
  Write(201, out, w);
}

void apiV1::getTasks(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  ScheduledTaskListReturned out;
  if (taskManager_ != nullptr) {
    for (const auto& [id, t] : taskManager_->GetTasks()) {
      if (t == nullptr) continue;
      ScheduledTask rec = SchedulerTaskFromTask(*t);
      rec.Href = v2::TaskURI(settings_.protocol, r.Host(), "v1", rec.ID);
      out.ScheduledTasks.push_back(std::move(rec));
    }
  }
  out.Sort();
  Write(200, out, w);
}

void apiV1::getTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  if (taskManager_ == nullptr) {
    Write(500, Error("no task manager"), w);
    return;
  }
  auto t = taskManager_->GetTask(std::string(ps.ByName("id")));
  if (!t) {
    Write(404, Error(t.error().Text()), w);
    return;
  }
  ScheduledTaskReturned out;
  out.AddScheduledTask = AddSchedulerTaskFromTask(**t);
  out.AddScheduledTask.Href =
      v2::TaskURI(settings_.protocol, r.Host(), "v1", out.AddScheduledTask.ID);
  Write(200, out, w);
}

void apiV1::startTask(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (taskManager_ == nullptr) {
    Write(500, Error("no task manager"), w);
    return;
  }
  // Starting and stopping plugins for the task can take longer than the write limit (each
  // load or unload is bounded by plugin control): the answer must still reach the client.
  w.LiftWriteLimit();
  auto errs = taskManager_->StartTask(id);
  if (errs.empty()) {
    Write(200, ScheduledTaskStarted(id), w);
    return;
  }
  const std::string first = errs.front() ? errs.front()->Error() : std::string();
  int code = 500;
  if (v2::IsTaskNotFound(first)) {
    code = 404;
  } else if (first.find("Task is disabled. Cannot be started") != std::string::npos) {
    code = 409;
  }
  Write(code, FromZelkErrors(errs), w);
}

void apiV1::stopTask(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (taskManager_ == nullptr) {
    Write(500, Error("no task manager"), w);
    return;
  }
  // Starting and stopping plugins for the task can take longer than the write limit (each
  // load or unload is bounded by plugin control): the answer must still reach the client.
  w.LiftWriteLimit();
  auto errs = taskManager_->StopTask(id);
  if (errs.empty()) {
    Write(200, ScheduledTaskStopped(id), w);
    return;
  }
  const std::string first = errs.front() ? errs.front()->Error() : std::string();
  Write(v2::IsTaskNotFound(first) ? 404 : 500, FromZelkErrors(errs), w);
}

void apiV1::removeTask(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (taskManager_ == nullptr) {
    Write(500, Error("no task manager"), w);
    return;
  }
  if (auto removed = taskManager_->RemoveTask(id, false); !removed) {
    const std::string text = removed.error().Text();
    Write(v2::IsTaskNotFound(text) ? 404 : 500, Error(text), w);
    return;
  }
  Write(200, ScheduledTaskRemoved(id), w);
}

void apiV1::enableTask(api::ResponseWriter& w, api::Request&, const api::Params& ps) {
  const std::string id(ps.ByName("id"));
  if (taskManager_ == nullptr) {
    Write(500, Error("no task manager"), w);
    return;
  }
  auto t = taskManager_->EnableTask(id);
  if (!t) {
    const std::string text = t.error().Text();
    Write(v2::IsTaskNotFound(text) ? 404 : 500, Error(text), w);
    return;
  }
  ScheduledTaskEnabled out;
  out.AddScheduledTask = AddSchedulerTaskFromTask(**t);
  Write(200, out, w);
}

void apiV1::watchTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  if (taskManager_ == nullptr) {
    Write(500, Error("no task manager"), w);
    return;
  }
  v2::StreamOptions o;
  o.api = "v1";
  o.module = "_mgmt-rest-v1";
  o.wg = settings_.wg;
  o.kill = settings_.kill;
  o.log_steps = true;
  o.fail = [&w](int code, const std::string& text) { Write(code, Error(text), w); };
  o.on_end = [](api::ResponseWriter& out) {
    // The status and headers went out with the first event: only the envelope follows.
    if (auto text = Render(200, ScheduledTaskWatchingEnded()); text) (void)out.Write(*text);
  };
  v2::ServeTaskWatch(*taskManager_, std::string(ps.ByName("id")), w, r, o);
}

}  // namespace zelk::mgmt::rest::server::v1
