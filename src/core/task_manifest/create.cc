// Task creation from manifests: reading the body, validation, the schedule, the options and the
// names of the tasks made.
#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "core/requested_plugin.h"
#include "core/task_manifest/manifest.h"
#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/schedule/cron_schedule.h"
#include "pkg/schedule/streaming.h"
#include "pkg/schedule/windowed.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/uuid/uuid.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

namespace zelk::core::task_manifest {
namespace {

namespace log = pkg::log;
namespace value = pkg::value;
using scheduler::workflow::TaskVersion;
using Tasks = std::vector<std::shared_ptr<task::Task>>;

// An error of task creation, logged with its message before it is returned.
Error Logged(const log::Entry& lg, std::string_view message, const Error& err) {
  lg.With("error", value::Value(pkg::stringutils::SanitizeError(err))).Error(message);
  return err;
}

value::Value ErrorList(const serror::ZelkErrors& errs) {
  value::List list;
  for (const auto& e : errs) list.emplace_back(e ? e->Error() : std::string("<nil>"));
  return list;
}

// The texts of `errs`, each followed by " -- ", the last separator cut off.
std::string Joined(const serror::ZelkErrors& errs) {
  std::string out;
  for (const auto& e : errs) out += (e ? e->Error() : std::string("<nil>")) + " -- ";
  if (!out.empty()) out.resize(out.size() - 4);
  return out;
}

serror::ZelkErrors ErrorsOf(const task::CreatedTask& made) {
  if (made.errors) {
    serror::ZelkErrors errs = made.errors->Errors();
    if (!errs.empty()) return errs;
  }
  if (!made.task) return {serror::New(Error("task creator gave no task"))};
  return {};
}

std::string IdPrefix(std::string_view id) { return std::string(id.substr(0, id.find('-'))); }

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

Result<void> validateTaskRequest(TaskCreationRequest& tr) {
  switch (tr.Version) {
    case TaskVersion::kUnknown:
    case TaskVersion::kPluginsV1:
      if (!tr.Schedule || tr.Schedule->IsZero()) {
        return Fail("task config must define a non-empty schedule");
      }
      if (!tr.WorkflowMap || !tr.WorkflowMap->Collect) {
        return Fail("task config must define a non-empty workflow");
      }
      if (!tr.Plugins.empty()) return Fail("task config cannot define plugins list");
      return {};
    case TaskVersion::kPluginsV2:
      if (!tr.Schedule || tr.Schedule->IsZero()) {
        tr.Schedule = std::make_shared<Schedule>(Schedule{.Type = "simple",
                                                          .Interval = "60s",
                                                          .StartTimestamp = std::nullopt,
                                                          .StopTimestamp = std::nullopt,
                                                          .Count = 0});
      }
      if (tr.WorkflowMap) return Fail("task config cannot define a workflow");
      if (tr.Plugins.empty()) return Fail("task config must define non-empty plugins list");
      return {};
    default:
      return Failf("invalid task version: {}", static_cast<int64_t>(tr.Version));
  }
}

// The tasks of a version-2 manifest: one per workflow, each with a schedule of its own. When one
// cannot be made, those made before it are removed again.
Result<Tasks> CreateAll(std::vector<scheduler::workflow::SchedulerWorkflow> workflows,
                        const std::shared_ptr<pkg::schedule::Schedule>& schedule, bool start,
                        const std::vector<task::TaskOption>& options, task::TaskCreator& creator,
                        const log::Entry& lg) {
  Tasks tasks;
  for (size_t i = 0; i < workflows.size(); ++i) {
    std::shared_ptr<pkg::schedule::Schedule> own =
        i == 0 ? schedule : std::shared_ptr<pkg::schedule::Schedule>(schedule->Clone());
    task::CreatedTask made = creator.CreateTask(own, std::move(workflows[i]), start, options);
    serror::ZelkErrors errs = ErrorsOf(made);
    if (errs.empty()) {
      tasks.push_back(std::move(made.task));
      continue;
    }
    lg.With("_block", "taskCreator")
        .With("plugin_no", static_cast<int64_t>(i))
        .With("errors", ErrorList(errs))
        .Error("error creating task");
    for (const auto& t : tasks) {
      if (auto r = creator.RemoveTask(t->ID(), true); !r) {
        lg.With("_block", "taskCreator")
            .With("task-id", t->ID())
            .With("error", value::Value(r.error()))
            .Error("cannot remove task of a failed manifest");
      }
    }
    return Fail(Joined(errs));
  }

  // One master id for the manifest's tasks, made from the first task's name.
  const std::string uuid = pkg::uuid::NewRandom();
  std::string name = tasks[0]->GetName();
  ReplaceAll(name, std::string("-").append(IdPrefix(tasks[0]->ID())), "");
  const std::string master_id = fmt::format("{}-{}", name, IdPrefix(uuid));
  for (size_t k = 0; k < tasks.size(); ++k) {
    tasks[k]->SetMasterID(master_id);
    tasks[k]->SetName(fmt::format("{}-{:02d}", tasks[k]->GetName(), k));
  }
  return tasks;
}

}  // namespace

BodyStatus UnmarshalBody(const std::function<Result<void>(std::string_view json)>& decode,
                         std::istream& body) {
  const int64_t limit = std::max<int64_t>(MaxFileSizeToRead(), 0);
  std::string data;
  char buf[65536];
  while (body) {
    body.read(buf, sizeof(buf));
    data.append(buf, static_cast<size_t>(body.gcount()));
    if (data.size() > static_cast<uint64_t>(limit)) {
      return {400, Errorf("request body is larger than max_file_size_to_read ({} bytes)", limit)};
    }
  }
  if (body.bad()) return {500, Error("cannot read request body")};

  std::string text = data;
  if (auto converted = pkg::yaml::ToJSONText(data)) {
    text = std::move(*converted);
  } else {
    log::Entry()
        .With("error", value::Value(converted.error()))
        .Debug("Task manifest is not a valid YAML, falling back to JSON");
  }
  if (auto r = decode(text); !r) return {400, r.error()};
  return {};
}

Result<Tasks> CreateTasksFromContent(std::istream& body, std::optional<bool> start,
                                     task::TaskCreator* creator) {
  const log::Entry lg = log::Entry().With("_function", "CreateTaskFromContent");
  if (creator == nullptr) return Fail("Missing workflow creation routine");

  TaskCreationRequest tr;
  BodyStatus read =
      UnmarshalBody([&tr](std::string_view text) { return UnmarshalJSON(text, tr); }, body);
  if (read.error) return Fail(Logged(lg, "cannot create task request", *read.error));
  if (!tr.Start) tr.Start = tr.Version == TaskVersion::kPluginsV2;
  if (auto r = validateTaskRequest(tr); !r) {
    return Fail(Logged(lg, "cannot validate task request", r.error()));
  }

  const Schedule& s = *tr.Schedule;
  auto schedule = makeSchedule(s.Type, s.Interval, s.StartTimestamp, s.StopTimestamp, s.Count);
  if (!schedule) return Fail(Logged(lg, "cannot make schedule", schedule.error()));

  std::vector<task::TaskOption> options;
  if (!tr.Deadline.empty()) {
    auto d = pkg::duration::ParseChrono(tr.Deadline);
    if (!d) return Fail(Logged(lg, "cannot parse duration", d.error()));
    options.push_back(TaskDeadlineDuration(*d));
  }
  if (!tr.Name.empty()) options.push_back(SetTaskName(tr.Name));
  if (tr.MaxFailures != 0) options.push_back(OptionStopOnFailure(tr.MaxFailures));
  if (tr.MaxMetricsBuffer != 0) options.push_back(SetMaxMetricsBuffer(tr.MaxMetricsBuffer));
  if (!tr.MaxCollectDuration.empty()) {
    auto d = pkg::duration::ParseChrono(tr.MaxCollectDuration);
    if (!d) return Fail(Logged(lg, "cannot parse duration", d.error()));
    options.push_back(SetMaxCollectDuration(*d));
  }
  const bool start_now = start.value_or(*tr.Start);

  switch (tr.Version) {
    case TaskVersion::kUnknown:
    case TaskVersion::kPluginsV1: {
      auto wf = tr.WorkflowMap->ToWorkflow(tr.Version);
      if (!wf) return Fail(Logged(lg, "cannot convert to workflow", wf.error()));
      task::CreatedTask made = creator->CreateTask(*schedule, std::move(*wf), start_now, options);
      serror::ZelkErrors errs = ErrorsOf(made);
      if (!errs.empty()) {
        lg.With("_block", "taskCreator")
            .With("errors", ErrorList(errs))
            .Error("error creating task");
        return Fail(Joined(errs));
      }
      made.task->SetWMap(tr.WorkflowMap);
      return Tasks{made.task};
    }
    case TaskVersion::kPluginsV2: {
      auto wfs = scheduler::wfconfig::v2::ToWorkflows(tr.Plugins, tr.Version);
      if (!wfs) return Fail(Logged(lg, "cannot convert to workflows", wfs.error()));
      return CreateAll(std::move(*wfs), *schedule, start_now, options, *creator, lg);
    }
    default:
      return Failf("invalid task version: {}", static_cast<int64_t>(tr.Version));
  }
}

Result<std::shared_ptr<task::Task>> CreateTaskFromContent(std::istream& body,
                                                          std::optional<bool> start,
                                                          task::TaskCreator* creator) {
  auto tasks = CreateTasksFromContent(body, start, creator);
  if (!tasks) return Fail(tasks.error());
  return tasks->front();
}

Result<std::shared_ptr<pkg::schedule::Schedule>> makeSchedule(
    std::string_view type, std::string_view interval, std::optional<pkg::timefmt::TimePoint> start,
    std::optional<pkg::timefmt::TimePoint> stop, uint64_t count) {
  if (type == "cron") {
    if (interval.empty()) return Fail("missing `interval` in configuration of schedule");
    std::shared_ptr<pkg::schedule::Schedule> s =
        pkg::schedule::NewCronSchedule(std::string(interval));
    if (auto r = s->Validate(); !r) return Fail(r.error());
    return s;
  }
  if (type == "simple" || type == "windowed") {
    if (interval.empty()) return Fail("missing `interval` in configuration of schedule");
    auto d = pkg::duration::ParseChrono(interval);
    if (!d) return Fail(d.error());
    std::shared_ptr<pkg::schedule::Schedule> s =
        pkg::schedule::NewWindowedSchedule(*d, start, stop, count);
    if (auto r = s->Validate(); !r) return Fail(r.error());
    return s;
  }
  if (type == "streaming") return std::make_shared<pkg::schedule::StreamingSchedule>();
  return Failf("unknown schedule type `{}`", type);
}

std::string DefaultTaskName(std::string_view id) { return "Task-" + IdPrefix(id); }

std::string CustomizedDefaultTaskName(std::string_view id, std::string_view name,
                                      std::string_view custom) {
  const std::string def = DefaultTaskName(id);
  std::string out(name);
  if (!out.starts_with(def)) return out;
  ReplaceAll(out, def, fmt::format("{}-{}", custom, IdPrefix(id)));
  return out;
}

task::TaskOption TaskDeadlineDuration(std::chrono::nanoseconds d) {
  return task::TaskOption([d](task::Task& t) {
    const std::chrono::nanoseconds previous = t.DeadlineDuration();
    log::Entry()
        .With("_module", "core")
        .With("_block", "TaskDeadlineDuration")
        .With("task-id", t.ID())
        .With("task-name", t.GetName())
        .With("task deadline duration", d)
        .Debug("Setting deadlineDuration on task");
    t.SetDeadlineDuration(d);
    return TaskDeadlineDuration(previous);
  });
}

task::TaskOption OptionStopOnFailure(int64_t limit) {
  return task::TaskOption([limit](task::Task& t) {
    const int64_t previous = t.GetStopOnFailure();
    log::Entry()
        .With("_module", "core")
        .With("_block", "OptionStopOnFailure")
        .With("task-id", t.ID())
        .With("task-name", t.GetName())
        .With("consecutive failure limit", limit)
        .Debug("Setting stop-on-failure limit for task");
    t.SetStopOnFailure(limit);
    return OptionStopOnFailure(previous);
  });
}

task::TaskOption SetTaskName(std::string name) {
  return task::TaskOption([name = std::move(name)](task::Task& t) {
    std::string previous = t.GetName();
    t.SetName(name);
    return SetTaskName(std::move(previous));
  });
}

task::TaskOption SetMaxMetricsBuffer(int64_t n) {
  return task::TaskOption([n](task::Task& t) {
    const int64_t previous = t.MaxMetricsBuffer();
    t.SetMaxMetricsBuffer(n);
    return SetMaxMetricsBuffer(previous);
  });
}

task::TaskOption SetMaxCollectDuration(std::chrono::nanoseconds d) {
  return task::TaskOption([d](task::Task& t) {
    const std::chrono::nanoseconds previous = t.MaxCollectDuration();
    t.SetMaxCollectDuration(d);
    return SetMaxCollectDuration(previous);
  });
}

}  // namespace zelk::core::task_manifest
