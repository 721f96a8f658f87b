/*
 * Implements the zelkctl task commands: each reads its arguments from the command-line context,
 * calls the daemon through client(), and either prints to standard output or returns an error. The
 * listing does the most work: it fetches the tasks, groups them by master ID or name, asks for the
 * details of each one and flattens everything into rows of seven cells. A leading "##" in a row's
 * first cell marks one level of indentation and also takes part in sorting, so it is turned into
 * spaces only after the table is rendered. The single-task commands share one argument check that
 * runs before the daemon is called.
 */
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "cmd/zelkctl/app.h"
#include "cmd/zelkctl/output.h"
#include "pkg/duration/duration.h"
#include "pkg/json/to_value.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::cmd::zelkctl {
namespace {

using pkg::flags::UsageError;

constexpr char kIncorrectUsage[] = "Incorrect usage";

// One task inside a group. Each entry of rows is a full table row, and its first cell, "##" marks
// included, is the key the rows are later sorted by.
struct TaskIDGroup {
  std::string task_id;
  std::string task_name;
  std::vector<std::vector<std::string>> rows = {};
  // When false, the line with the task's name is left out; listTasks does so for a task whose
  // details show no plugins.
  bool name_row = true;
};

// One top-level entry of the listing. master_task_id holds the task's name instead when the task
// has no master ID.
struct TaskMasterIDGroup {
  std::string master_task_id;
  // Sort rank of the group: 1 comes before 2. listTasks sets 2 when the last member it visits uses
  // plugins.
  int version = 1;
  std::string summary_status = {};
  std::vector<TaskIDGroup> tasks = {};
};

// Demands exactly one argument, so both a missing ID and a surplus argument give a usage error
// before any request is sent.
Result<std::string> OneTaskID(Context& ctx) {
  if (ctx.Args().size() != 1) return Unexpected(UsageError(ctx, kIncorrectUsage));
  return ctx.Arg(0);
}

// The UTC offset in seconds of an RFC 3339 text ("Z", "+02:00", "-05:30").
int64_t OffsetOf(std::string_view text) {
  if (text.ends_with("Z") || text.ends_with("z") || text.size() < 6) return 0;
  // The last six characters hold the offset. For "-05:30", h is 5 and m is 30, which gives -(18000
  // + 1800) = -19800.
  std::string_view tail = text.substr(text.size() - 6);
  if ((tail[0] != '+' && tail[0] != '-') || tail[3] != ':') return 0;
  // The digits are not checked here; convertTimestamp calls this only after the whole text has
  // parsed as RFC 3339.
  const int64_t h = (tail[1] - '0') * 10 + (tail[2] - '0');
  const int64_t m = (tail[4] - '0') * 10 + (tail[5] - '0');
  return (tail[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

}  // namespace

// Keeps the last two "/"-separated parts: "a/b/c" becomes "b/c", while "a/b" and "c" stay as they
// are.
std::string readableTaskName(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = name.find('/', start);
    // For the last part `at` is npos, so the count is larger than what remains and substr cuts it
    // at the end of the text.
    parts.push_back(name.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // The loop pushes at least one part, even for an empty name, so past this line there are two or
  // more and size() - 2 cannot wrap around.
  if (parts.size() == 1) return std::string(name);
  return std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
}

// Shows a time in the offset it was written with: "2024-03-01T23:30:00.250+02:00" gives
// "2024-03-01 23:30:00.25". Empty text and the zero time give "N/A", unreadable text gives "?".
std::string convertTimestamp(std::string_view text) {
  if (text.empty()) return "N/A";
  auto t = pkg::timefmt::ParseRFC3339Nano(text);
  if (!t) return "?";
  if (pkg::timefmt::IsZero(*t)) return "N/A";
  using namespace std::chrono;
  // The parsed value is an instant in UTC, so the offset is added back to get the wall-clock time
  // of the text, independent of this machine's time zone.
  const auto local = *t + seconds(OffsetOf(text));
  // floor rounds towards the past, which keeps the time of day non-negative for dates before 1970
  // too.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Up to three fraction digits, cut rather than rounded, trailing zeros left out.
  std::string frac = fmt::format("{:03}", hms.subseconds().count() / 1'000'000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // A fraction of 250 ms leaves "25"; a whole second leaves nothing, and then the dot is dropped
  // as well.
  if (!frac.empty()) out += "." + frac;
  return out;
}

// Turns the details of exactly one task into table rows: one for the workflow, if present, and one
// for each plugin used. Any other number of records is an error.
Result<std::vector<std::vector<std::string>>> parseTaskDataForTable(
    const std::vector<model::TaskResponse>& tasks) {
  if (tasks.size() != 1) return Fail("Invalid detailed tasks data");
  const model::TaskResponse& t = tasks.front();
  std::vector<std::vector<std::string>> rows;
  if (t.Workflow) {
    rows.push_back({"##" + t.ID, "collector",
                    t.LastRunTimestamp == model::kNeverRun ? "" : "collect", "", "", t.State,
                    "N/A"});
  }
  const bool streaming = t.Schedule_ && t.Schedule_->Type == "streaming";
  for (const auto& p : t.PluginsUsed) {
    const std::string last = p.History.LastAction();
    std::string status;
    // One character per recorded error slot of the last action: no error, error, no error reads
    // "+F+".
    for (const auto& e : p.History.ActionErrs(last)) status += e ? "F" : "+";
    // The total count applies only when a streaming task's last action was "publish"; every other
    // case shows the processed count.
    const int64_t processed = last == "publish" && streaming ? p.TotalMetrics : p.ProcessedMetrics;
    const model::Timestamp failed = p.History.LastFailureTime();
    // Six marks become six spaces, which puts plugins below the two-space level of the task. A
    // non-zero failure time is passed on as received, so it keeps its own offset.
    rows.push_back({"######" + p.Name, p.Type, last, pkg::duration::Format(p.Duration),
                    std::to_string(processed), status,
                    convertTimestamp(failed.IsZero() ? pkg::timefmt::FormatRFC3339Nano(
                                                           failed.time, pkg::timefmt::Zone::kUTC)
                                                     : failed.text)});
  }
  return rows;
}

// Makes one request for the list and one more for each task. Nothing is printed until all have
// succeeded, so a single failure ends the command with an error and no partial table.
Result<void> listTasks(Context& ctx) {
  auto tasks = client().GetTasks(ctx.Switch("show-all"));
  if (!tasks) return Failf("error getting tasks:\n{}\n", tasks.error().Text());

  // groupTasks: by master id, else by the name as received; names shown in their short form.
  std::vector<std::string> order;
  std::map<std::string, std::vector<model::TaskResponse>> groups;
  for (auto t : *tasks) {
    // The key is taken before the name is shortened. Tasks named "a/x/y" and "b/x/y" are both
    // shown as "x/y" but stay in separate groups.
    const std::string key = t.MasterID ? *t.MasterID : t.Name;
    t.Name = readableTaskName(t.Name);
    if (!groups.contains(key)) order.push_back(key);
    groups[key].push_back(std::move(t));
  }

  std::vector<TaskMasterIDGroup> listed;
  for (const std::string& key : order) {
    const auto& members = groups[key];
    TaskMasterIDGroup g{.master_task_id = key};
    // The group line carries a state only for a lone task that is not running; otherwise its
    // status cell stays blank.
    if (members.size() == 1 && members.front().State != "Running") {
      g.summary_status = members.front().State;
    }
    bool last_has_plugins = false;
    for (const auto& t : members) {
      auto details = client().GetTask(t.ID);
      if (!details) return Failf("can't obtain task information: {}", details.error().Text());
      TaskIDGroup tg{.task_id = t.ID, .task_name = t.Name};
      if (details->size() == 1 && details->front().PluginsUsed.empty()) tg.name_row = false;
      auto rows = parseTaskDataForTable(*details);
      if (!rows) return Failf("invalid task format: {}", rows.error().Text());
      tg.rows = std::move(*rows);
      last_has_plugins = details->size() == 1 && !details->front().PluginsUsed.empty();
      g.tasks.push_back(std::move(tg));
    }
    g.version = last_has_plugins ? 2 : 1;
    listed.push_back(std::move(g));
  }
  // The order is by rank first and then by master ID or name, compared byte by byte.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const TaskMasterIDGroup& a, const TaskMasterIDGroup& b) {
                     if (a.version != b.version) return a.version < b.version;
                     return a.master_task_id < b.master_task_id;
                   });

  std::vector<std::vector<std::string>> rows;
  for (auto& g : listed) {
    rows.push_back({g.master_task_id, "", "", "", "", g.summary_status, ""});
    std::stable_sort(
        g.tasks.begin(), g.tasks.end(),
        [](const TaskIDGroup& a, const TaskIDGroup& b) { return a.task_id < b.task_id; });
    for (auto& t : g.tasks) {
      if (t.name_row) rows.push_back({"##" + t.task_name, "", "", "", "", "", ""});
      // "#" sorts before digits and letters, so plugin rows ("######name") come ahead of a
      // workflow row ("##ID") whose ID starts with one of those.
      std::stable_sort(t.rows.begin(), t.rows.end(),
                       [](const auto& a, const auto& b) { return a[0] < b[0]; });
      rows.insert(rows.end(), t.rows.begin(), t.rows.end());
    }
  }
  std::string table = RenderTable(
      {"Task ID / Plugin", "Type", "Last action", "Duration", "Processed", "Status", "Last error"},
      rows);
  // Two marks are swapped for two spaces, so the column widths already computed by RenderTable
  // still hold. The search resumes behind each replacement, which turns "######" into six spaces
  // in three steps.
  for (size_t at = table.find("##"); at != std::string::npos; at = table.find("##", at + 2)) {
    table.replace(at, 2, "  ");
  }
  std::cout << table;
  return {};
}

Result<void> taskDetails(Context& ctx) {
  auto id = OneTaskID(ctx);
  if (!id) return Unexpected(id.error());
  auto tasks = client().GetTask(*id);
  if (!tasks) return Failf("can't obtain information about task: {}", tasks.error().Text());
  auto text = model::EncodeTasks(*tasks);
  if (!text) return Failf("ivalid task format: {}", text.error().Text());
  std::cout << *text << "\n";
  return {};
}

Result<void> startTask(Context& ctx) {
  auto id = OneTaskID(ctx);
  if (!id) return Unexpected(id.error());
  if (auto r = client().StartTask(*id); !r) return Failf("can't start task: {}", r.error().Text());
  std::cout << "Task started\n";
  return {};
}

Result<void> stopTask(Context& ctx) {
  auto id = OneTaskID(ctx);
  if (!id) return Unexpected(id.error());
  if (auto r = client().StopTask(*id); !r) return Failf("can't stop task: {}", r.error().Text());
  std::cout << "Task stopped\n";
  return {};
}

Result<void> removeTask(Context& ctx) {
  auto id = OneTaskID(ctx);
  if (!id) return Unexpected(id.error());
  if (auto r = client().RemoveTask(*id); !r) {
    return Failf("can't remove task: {}", r.error().Text());
  }
  std::cout << "Task removed\n";
  return {};
}

// Prints metrics until the stream ends, either as JSON or as "[time] namespace = value".
Result<void> watchTask(Context& ctx) {
  auto id = OneTaskID(ctx);
  if (!id) return Unexpected(id.error());
  const bool as_json = ctx.Switch("as-json");
  auto watch = client().WatchTask(*id);
  if (!watch) return Failf("can't watch task: {}", watch.error().Text());
  while (auto m = watch->metrics.Recv()) {
    if (as_json) {
      auto text = model::EncodeWatchMetric(*m);
      if (text) std::cout << *text << "\n";
    } else {
      std::cout << fmt::format("[{}] {} = {}\n", m->Timestamp_, m->Namespace,
                               pkg::value::Sprint(pkg::json::ToValue(m->Data)));
    }
    // Without the flush, a reader on a pipe would get lines only when the output buffer fills.
    std::cout.flush();
  }
  // Recv ends the loop both on a normal end and on a failure; Err tells the two apart.
  if (auto err = watch->Err()) return Unexpected(*err);
  return {};
}

}  // namespace zelk::cmd::zelkctl
