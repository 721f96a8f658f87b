// task create: a task-creation request from a task, workflow or plugin manifest and the schedule
// options.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zelkctl/app.h"
#include "pkg/cron/cron.h"
#include "pkg/duration/duration.h"
#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"
#include "pkg/paths/paths.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/yaml/yaml.h"
#include "scheduler/wfconfig/v1/from_file.h"
#include "scheduler/wfconfig/v2/plugins.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::cmd::zelkctl {
namespace {

namespace json = pkg::json;
namespace v1 = scheduler::wfconfig::v1;
namespace v2 = scheduler::wfconfig::v2;
using pkg::flags::UsageError;
using pkg::timefmt::TimePoint;

// The working record of one run, filled from a manifest and then from the options.
struct task {
  std::string Name;
  // Stays 0 when a task manifest gives no version. The workflow path sets 1 and the plugin path
  // sets 2.
  int64_t Version = 0;
  // Passed on as text; it is not parsed here.
  std::string Deadline;
  std::optional<std::string> Workflow;  // the workflow map as JSON
  // Empty means the manifest had no schedule, which validateScheduleExists reports differently
  // from a schedule with nothing in it.
  std::optional<model::Schedule> Schedule;
  // Remains -1, and is sent as -1, unless the manifest or the option gives a number.
  int64_t MaxFailures = -1;
  std::optional<std::string> Plugins;  // the plugins list as JSON
};

// Used both for the "plugins" field of a task manifest and for a plugin manifest, so the request
// carries the same form either way.
Result<std::string> PluginsJson(const v2::WorkflowPlugins& plugins) {
  json::Writer w;
  v2::WriteJson(w, plugins);
  return std::move(w).Finish();
}

// The decoding table for task manifests, built on first use and kept for the life of the process.
// Fields with their own reader are checked by parsing them into their real type, so a malformed
// workflow or plugin list fails here and not after the request is sent.
const json::Record<task>& TaskRecord() {
  static const auto* r = new json::Record<task>(
      json::Record<task>("task")
          .Field("name", &task::Name)
          .Field("version",
                 [](const nlohmann::json& v, task& out) -> Result<void> {
                   // Starts from the current number and is written back even when the read fails;
                   // the caller drops the task on an error.
                   auto version = static_cast<scheduler::workflow::TaskVersion>(out.Version);
                   auto r = scheduler::workflow::ReadTaskVersion(v, version);
                   out.Version = static_cast<int64_t>(version);
                   return r;
                 })
          .Field("deadline", &task::Deadline)
          .Field("workflow",
                 [](const nlohmann::json& v, task& out) -> Result<void> {
                   // An explicit null counts as leaving the field out. Schedule and plugins below
                   // treat it the same way.
                   if (v.is_null()) {
                     out.Workflow.reset();
                     return {};
                   }
                   // The map is read into its type and written out again, so what is sent is the
                   // form ToJson produces and not the user's own text.
                   v1::WorkflowMap wmap;
                   if (auto r = v1::ReadWorkflowMap(v, wmap); !r) return r;
                   auto text = wmap.ToJson();
                   if (!text) return Unexpected(text.error());
                   out.Workflow = std::move(*text);
                   return {};
                 })
          .Field("schedule",
                 [](const nlohmann::json& v, task& out) -> Result<void> {
                   if (v.is_null()) {
                     out.Schedule.reset();
                     return {};
                   }
                   // A schedule that already exists is read into, not replaced.
                   if (!out.Schedule) out.Schedule.emplace();
                   return model::ReadSchedule(v, *out.Schedule);
                 })
          .Field("max-failures", &task::MaxFailures)
          .Field("plugins", [](const nlohmann::json& v, task& out) -> Result<void> {
            if (v.is_null()) {
              out.Plugins.reset();
              return {};
            }
            v2::WorkflowPlugins plugins;
            if (auto r = v2::ReadWorkflowPlugins(v, plugins); !r) return r;
            auto text = PluginsJson(plugins);
            if (!text) return Unexpected(text.error());
            out.Plugins = std::move(*text);
            return {};
          }));
  return *r;
}

// The part of the path from its last "." on, unless a "/" follows it.
std::string Suffix(const std::string& path) {
  // "task.tar.json" gives ".json", while "conf.d/task" gives nothing because the dot belongs to a
  // directory. Case is kept, so ".JSON" does not match the ".json" the callers compare with.
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  return path.substr(dot);
}

// Reads the whole file into memory. The suffix serves only to label error messages; choosing a
// parser is left to the caller.
Result<std::string> ReadManifest(const std::string& path, const std::string& suffix) {
  const std::string clean = pkg::paths::Clean(path);
  // Binary mode keeps the bytes as they are, so offsets and line counts refer to the real file.
  std::ifstream in(clean, std::ios::binary);
  if (!in) {
    return Failf("File error [{}] - open {}: {}\n", suffix, clean, std::strerror(errno));
  }
  std::ostringstream data;
  // An empty file gives an empty text and no error here; the parser gets to see it.
  data << in.rdbuf();
  if (in.bad()) return Failf("File error [{}] - read {}: input/output error\n", suffix, clean);
  return data.str();
}

// --- lines of JSON errors -------------------------------------------------------------------

// Finds the end offset of the first value whose key path ends with `path` (keys compared
// without regard to case).
class ValueLocator {
 public:
  // Keeps a view of the text, which must outlive the locator.
  ValueLocator(std::string_view text, std::vector<std::string> path)
      : text_(text), path_(std::move(path)) {}

  // Walks the text once from the start. The position and the result are members and are not reset,
  // so one locator serves one search.
  std::optional<size_t> Find() {
    std::vector<std::string> keys;
    Value(keys);
    return found_;
  }

 private:
  void Skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  // Must be called with the position on the opening quote, and leaves it just after the closing
  // one. An escape loses its backslash and the next character is taken literally, so an escaped
  // quote does not end the string.
  std::string String() {
    std::string out;
    ++pos_;  // opening quote
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') ++pos_;
      if (pos_ < text_.size()) out += text_[pos_++];
    }
    ++pos_;
    return out;
  }
  // Compares from the end of the key path: with the path "interval", the keys "schedule",
  // "interval" match. An empty path would match everything, so the caller does not search with
  // one.
  bool Matches(const std::vector<std::string>& keys) const {
    if (keys.size() < path_.size()) return false;
    for (size_t i = 0; i < path_.size(); ++i) {
      if (!json::bind_detail::EqualFold(keys[keys.size() - path_.size() + i], path_[i])) {
        return false;
      }
    }
    return true;
  }
  // Steps over one value of any kind and calls itself for nested ones. Afterwards the position is
  // just past the value and keys is as it was on entry. It checks little of the grammar, because
  // the search is made only on text that has already parsed.
  void Value(std::vector<std::string>& keys) {
    Skip();
    if (pos_ >= text_.size() || found_) return;
    const char c = text_[pos_];
    if (c == '{') {
      ++pos_;
      while (!found_) {
        Skip();
        if (pos_ >= text_.size() || text_[pos_] == '}') break;
        // Commas are simply skipped; whether they are well placed was settled by the parser.
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (text_[pos_] != '"') return;
        keys.push_back(String());
        Skip();
        if (pos_ < text_.size() && text_[pos_] == ':') ++pos_;
        Value(keys);
        // The test comes after the value was walked, so a nested match wins over the enclosing one
        // and the offset is the end of the value. In {"a": 12} the match for "a" is at 8, the
        // closing brace.
        if (!found_ && Matches(keys)) found_ = pos_;
        keys.pop_back();
      }
      ++pos_;
    } else if (c == '[') {
      ++pos_;
      while (!found_) {
        Skip();
        if (pos_ >= text_.size() || text_[pos_] == ']') break;
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        // Elements add no key of their own, so a field inside an array is found under the names
        // around the array.
        Value(keys);
      }
      ++pos_;
    } else if (c == '"') {
      String();
    } else {
      // A number, true, false or null runs up to the next separator, closing bracket or space.
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' &&
             text_[pos_] != ']' && !std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        ++pos_;
      }
    }
  }

  std::string_view text_;
  std::vector<std::string> path_;
  size_t pos_ = 0;
  std::optional<size_t> found_;
};

// The main message is printed even if the line could not be found; the second line then tells why.
void PrintLine(std::string_view message, std::optional<Error> find_error) {
  std::cerr << message;
  if (find_error) {
    std::cerr << fmt::format("Couldn't find the line of the error due to error {}\n",
                             find_error->Text());
  }
}

// Writes the line of a JSON syntax error or type mismatch to standard error; other errors
// print nothing.
void showLineWithError(std::string_view data, const Error& err,
                       std::optional<int64_t> syntax_offset) {
  auto line_of = [&](int64_t offset) -> std::pair<int64_t, std::optional<Error>> {
    auto line = findLineNumber(data, offset);
    if (!line) return {0, line.error()};
    return {*line, std::nullopt};
  };
  // A syntax offset settles the kind of error. Without one the error text is examined for a type
  // mismatch.
  if (syntax_offset) {
    auto [line, find_error] = line_of(*syntax_offset);
    PrintLine(fmt::format("Fail: Cannot parse JSON due to a syntax error at line {}: {}\n", line,
                          err.Text()),
              find_error);
    return;
  }
  // "json: cannot unmarshal <kind> into Go struct field <record>.<path> of type <type>"
  static constexpr std::string_view kHead = "json: cannot unmarshal ";
  const std::string& text = err.Text();
  // The details are taken from the wording of the decoder's message. If that wording changes, the
  // line is no longer shown, while the caller still returns the error itself.
  if (!text.starts_with(kHead)) return;
  const size_t kind_end = text.find(' ', kHead.size());
  const size_t type_at = text.rfind(" of type ");
  if (kind_end == std::string::npos || type_at == std::string::npos) return;
  std::string kind = text.substr(kHead.size(), kind_end - kHead.size());
  // 9 is the length of " of type ".
  const std::string type = text.substr(type_at + 9);
  std::vector<std::string> path;
  static constexpr std::string_view kField = " into Go struct field ";
  // For "json: cannot unmarshal string into Go struct field task.schedule.count of type uint64"
  // the kind is "string", the type "uint64" and the path "schedule", "count". Messages that name
  // no field leave the path empty.
  if (size_t f = text.find(kField); f != std::string::npos && f < type_at) {
    std::string dotted = text.substr(f + kField.size(), type_at - f - kField.size());
    size_t start = dotted.find('.');  // the record's own name comes first
    while (start != std::string::npos) {
      size_t next = dotted.find('.', start + 1);
      path.push_back(dotted.substr(start + 1, next - start - 1));
      start = next;
    }
  }
  // When there is no path, or the path is not found, the end of the input is used and the last
  // line is reported.
  int64_t offset = static_cast<int64_t>(data.size());
  if (!path.empty()) {
    if (auto at = ValueLocator(data, path).Find()) offset = static_cast<int64_t>(*at);
  }
  auto [line, find_error] = line_of(offset);
  PrintLine(fmt::format("Fail: The JSON type '{}' cannot be converted into the C++ '{}' type. See "
                        "input file line {}\n",
                        kind, type, line),
            find_error);
}

// Parses JSON text keeping number literals; a syntax error comes with its offset.
Result<nlohmann::json> ParseJson(std::string_view data, std::optional<int64_t>& syntax_offset) {
  auto parsed = json::Parse(data, {.numbers = json::Numbers::kRaw});
  if (parsed) return parsed;
  // The refused text is parsed again only to learn where it breaks; the value is thrown away and
  // the first parser's error is what the caller gets. If this parser accepts the text, the offset
  // is its end.
  try {
    nlohmann::json ignored = nlohmann::json::parse(data);
    syntax_offset = static_cast<int64_t>(data.size());
  } catch (const nlohmann::json::parse_error& e) {
    syntax_offset = static_cast<int64_t>(e.byte);
  } catch (...) {
    syntax_offset = static_cast<int64_t>(data.size());
  }
  return parsed;
}

// --- dates, times and schedules --------------------------------------------------------------

[[noreturn]] void ExitWithDateError(const std::string& message) {
  // Ends the process with status 1 and does not return an error, so callers of mergeDateTime never
  // see a bad date. The message goes to standard output.
  std::cout << fmt::format("Error creating task:\n{}\n", message) << std::flush;
  std::exit(1);
}

// A field that the layout does not mention stays 0.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

// Reads `value` against a layout made of the elements "1" (month, one or two digits), "02" (day,
// two digits), "2006" (year), "3" (hour of the 12-hour clock, one or two digits), "04" (minutes)
// and "PM" (AM or PM), and literal text.
Result<Civil> ParseLayout(std::string_view value, std::string_view layout) {
  // Both views shrink during the loop, so the full texts are copied for the error messages.
  const std::string shown_value(value);
  const std::string shown_layout(layout);
  auto fail = [&](std::string_view v, std::string_view elem) {
    return Failf("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", shown_value,
                 shown_layout, v, elem);
  };
  Civil c;
  bool pm = false, has_ampm = false;
  // Takes as many digits as it can up to max, and consumes nothing when there are fewer than min.
  // With 1 and 2 as limits, "12-25" gives 12 and "7-04" gives 7.
  auto digits = [&](size_t min, size_t max, int& out) -> bool {
    size_t n = 0;
    while (n < max && n < value.size() && std::isdigit(static_cast<unsigned char>(value[n]))) ++n;
    if (n < min) return false;
    std::from_chars(value.data(), value.data() + n, out);
    value.remove_prefix(n);
    return true;
  };
  while (!layout.empty()) {
    std::string_view rest = value;
    if (layout.starts_with("2006")) {
      if (!digits(4, 4, c.year)) return fail(rest, "2006");
      layout.remove_prefix(4);
    } else if (layout.starts_with("02")) {
      // The day needs both digits: "7-04-2030" is read, "7-4-2030" is refused.
      if (!digits(2, 2, c.day)) return fail(rest, "02");
      layout.remove_prefix(2);
    } else if (layout.starts_with("04")) {
      if (!digits(2, 2, c.minute)) return fail(rest, "04");
      layout.remove_prefix(2);
    } else if (layout.starts_with("PM")) {
      if (value.starts_with("PM") || value.starts_with("AM")) {
        pm = value.starts_with("PM");
        has_ampm = true;
        value.remove_prefix(2);
      } else {
        return fail(rest, "PM");
      }
      layout.remove_prefix(2);
    } else if (layout.front() == '1') {
      if (!digits(1, 2, c.month)) return fail(rest, "1");
      layout.remove_prefix(1);
    } else if (layout.front() == '3') {
      if (!digits(1, 2, c.hour)) return fail(rest, "3");
      layout.remove_prefix(1);
    } else {
      if (value.empty() || value.front() != layout.front()) {
        return fail(rest, layout.substr(0, 1));
      }
      value.remove_prefix(1);
      layout.remove_prefix(1);
    }
  }
  if (!value.empty()) {
    return Failf("parsing time \"{}\": extra text: \"{}\"", shown_value, value);
  }
  if (has_ampm) {
    if (c.hour < 1 || c.hour > 12)
      return Failf("parsing time \"{}\": hour out of range", shown_value);
    // 12 is the first hour of each half: 12AM becomes 0, 12PM becomes 12 and 3PM becomes 15.
    c.hour = c.hour % 12 + (pm ? 12 : 0);
  }
  if (c.minute > 59) return Failf("parsing time \"{}\": minute out of range", shown_value);
  // The date is checked only if a year was read, because a time-only layout leaves month and day
  // at 0.
  if (c.year != 0) {
    if (c.month < 1 || c.month > 12) {
      return Failf("parsing time \"{}\": month out of range", shown_value);
    }
    // The calendar check catches days that the month lacks, such as 2-30, or 2-29 outside a leap
    // year.
    const std::chrono::year_month_day ymd{std::chrono::year(c.year),
                                          std::chrono::month(static_cast<unsigned>(c.month)),
                                          std::chrono::day(static_cast<unsigned>(c.day))};
    if (c.day < 1 || !ymd.ok()) return Failf("parsing time \"{}\": day out of range", shown_value);
  }
  return c;
}

constexpr char kDateLayout[] = "1-02-2006";
constexpr char kTimeLayout[] = "3:04PM";
// Has to stay the time layout, a space and the date layout, since mergeDateTime joins the two
// texts that way.
constexpr char kDateTimeLayout[] = "3:04PM 1-02-2006";

// Lets "3:04pm" through, as the layout accepts AM and PM only in capitals.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// One second ahead of the clock. It is the window start when a duration comes with neither a start
// nor a stop.
TimePoint Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
         std::chrono::seconds(1);
}

// Combines a time and a date option into one instant, or nothing if both are empty. A date alone
// means midnight UTC. A time is read on the local clock, on the given date or else today: "3:30pm"
// with "7-04-2030" is 15:30 local time on that day. Text that cannot be read ends the process.
std::optional<TimePoint> mergeDateTime(const std::string& time_text, const std::string& date_text) {
  if (time_text.empty() && date_text.empty()) return std::nullopt;
  // The base is now on the local calendar, or midnight UTC of the given date.
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() +
                                                         std::chrono::seconds(1));
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, while Civil holds them as people write them.
  Civil base{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0, 0};
  TimePoint result{};
  if (!date_text.empty()) {
    auto d = ParseLayout(Upper(date_text), kDateLayout);
    if (!d) ExitWithDateError(d.error().Text());
    base = *d;
    std::tm utc{};
    utc.tm_year = d->year - 1900;
    utc.tm_mon = d->month - 1;
    utc.tm_mday = d->day;
    result = TimePoint(std::chrono::seconds(::timegm(&utc)));
  }
  if (!time_text.empty()) {
    const std::string upper = Upper(time_text);
    // The time is tried on its own first, so that the message for a bad time quotes only what the
    // user typed.
    if (auto t = ParseLayout(upper, kTimeLayout); !t) ExitWithDateError(t.error().Text());
    // The padding matches the fixed widths in the layout: month 7, day 4 and year 2030 become
    // "7-04-2030".
    const std::string combined =
        fmt::format("{} {}-{:02}-{:04}", upper, base.month, base.day, base.year);
    auto c = ParseLayout(combined, kDateTimeLayout);
    if (!c) ExitWithDateError(c.error().Text());
    std::tm tm{};
    tm.tm_year = c->year - 1900;
    tm.tm_mon = c->month - 1;
    tm.tm_mday = c->day;
    tm.tm_hour = c->hour;
    tm.tm_min = c->minute;
    // A negative value makes mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    result = TimePoint(std::chrono::seconds(std::mktime(&tm)));
  }
  return result;
}

// A text option counts as given when it was set or is not empty.
bool Given(Context& ctx, std::string_view name) {
  return ctx.IsSet(name) || !ctx.Text(name).empty();
}

// Expects t.Schedule to be set. A schedule with no type becomes windowed; one of another type is
// refused and not converted.
Result<void> setWindowedSchedule(task& t, std::optional<TimePoint> start,
                                 std::optional<TimePoint> stop,
                                 std::optional<std::chrono::nanoseconds> duration) {
  model::Schedule& s = *t.Schedule;
  if (s.Type.empty()) s.Type = "windowed";
  if (s.Type != "windowed") {
    return Failf(
        "Usage error (schedule type mismatch); cannot replace existing schedule of type '{}' "
        "with a new, 'windowed' schedule",
        s.Type);
  }
  // A duration needs at most one end of the window and yields the other: a stop at 10:00 with 30m
  // gives a start at 9:30. Only ends from the command line count here, so a window in the manifest
  // is replaced as a whole.
  if (duration) {
    if (start && stop) {
      return Fail(
          "Usage error (too many parameters); the window start, stop, and duration cannot all be "
          "specified for a 'windowed' schedule");
    }
    if (start) {
      stop = *start + *duration;
    } else if (stop) {
      start = *stop - *duration;
    } else {
      start = Now();
      stop = *start + *duration;
    }
    s.StartTimestamp = start;
    s.StopTimestamp = stop;
    return {};
  }
  // With no duration, only the ends that were given replace those of the manifest.
  if (start) s.StartTimestamp = start;
  if (stop) s.StopTimestamp = stop;
  return {};
}

// Lays the schedule options over the manifest's schedule and settles its type. A missing type is
// filled in, but an existing one is never changed to another; that is an error.
Result<void> setScheduleFromCliOptions(task& t, Context& ctx) {
  if (!t.Schedule) t.Schedule.emplace();
  model::Schedule& s = *t.Schedule;
  std::optional<TimePoint> start = mergeDateTime(ctx.Text("start-time"), ctx.Text("start-date"));
  std::optional<TimePoint> stop = mergeDateTime(ctx.Text("stop-time"), ctx.Text("stop-date"));
  std::optional<std::chrono::nanoseconds> duration;
  // Dates and the duration are parsed before the type is looked at, so malformed ones are refused
  // for a streaming schedule too.
  if (Given(ctx, "duration")) {
    auto d = pkg::duration::ParseChrono(ctx.Text("duration"));
    if (!d) return Failf("Usage error (bad duration format); {}", d.error().Text());
    duration = *d;
  }
  // A streaming schedule is left exactly as the manifest has it; interval and count are not asked
  // for.
  if (s.Type == "streaming") return {};
  // The option wins over the manifest, whose interval is the fallback.
  std::string interval = Given(ctx, "interval") ? ctx.Text("interval") : s.Interval;
  if (interval.empty()) {
    return Fail(
        "Usage error (missing interval value); when constructing a new task schedule an interval "
        "must be provided");
  }
  if (Given(ctx, "count")) {
    auto count = stringValToUint(ctx.Text("count"));
    if (!count) return Failf("Usage error (bad count format); {}", count.error().Text());
    s.Count = *count;
  }
  // Any start, stop or duration makes the schedule windowed. With none of them, a manifest that is
  // already windowed stays so.
  const bool windowed =
      start || stop || duration || (!start && !stop && !duration && s.Type == "windowed");
  bool cron = false;
  if (!interval.empty()) {
    // A duration is tried first and a cron entry second: "1s" passes as a duration, "0 * * * * *"
    // only as a cron entry.
    if (!pkg::duration::Parse(interval)) {
      if (!pkg::cron::Parse(interval)) {
        return Failf(
            "Usage error (bad interval value): cannot parse interval value '{}' either as a "
            "duration or a cron entry",
            interval);
      }
      cron = true;
      if (windowed) {
        return Failf(
            "Usage error; cannot use a cron entry ('{}') as the interval for a 'windowed' "
            "schedule",
            interval);
      }
    }
    // Stored only once it is known to be usable.
    s.Interval = interval;
  }
  if (windowed) return setWindowedSchedule(t, start, stop, duration);
  if (cron) {
    if (!s.Type.empty() && s.Type != "cron") {
      return Failf(
          "Usage error; cannot replace existing schedule of type '{}' with a new, 'cron' schedule",
          s.Type);
    }
    s.Type = "cron";
  } else {
    if (!s.Type.empty() && s.Type != "simple") {
      return Failf(
          "Usage error; cannot replace existing schedule of type '{}' with a new, 'simple' "
          "schedule",
          s.Type);
    }
    s.Type = "simple";
  }
  return {};
}

// Options override the manifest, and whatever is not given leaves the manifest's value in place.
// The workflow and plugin paths use it to fill a task that starts nearly empty.
Result<void> mergeCliOptions(task& t, Context& ctx) {
  if (Given(ctx, "name")) t.Name = ctx.Text("name");
  if (Given(ctx, "deadline")) t.Deadline = ctx.Text("deadline");
  if (Given(ctx, "max-failures")) {
    auto n = stringValToInt(ctx.Text("max-failures"));
    if (!n) return Unexpected(n.error());
    t.MaxFailures = *n;
  }
  return setScheduleFromCliOptions(t, ctx);
}

// Tells a missing schedule from one whose fields are all unset, so each gets its own message.
Result<void> validateScheduleExists(const std::optional<model::Schedule>& s) {
  if (!s) return Fail("Error: Task manifest did not include a schedule");
  if (s->Type.empty() && s->Interval.empty() && !s->StartTimestamp && !s->StopTimestamp &&
      s->Count == 0) {
    return Fail(
        "Error: Task manifest included an empty schedule. Task manifests need to include a "
        "schedule.");
  }
  return {};
}

Result<void> validateTask(const task& t) {
  if (auto r = validateScheduleExists(t.Schedule); !r) return r;
  // 0 is accepted because it is what a manifest without a version leaves.
  if (t.Version != 0 && t.Version != 1 && t.Version != 2) {
    return Fail("Error: Invalid version provided for task manifest");
  }
  return {};
}

// Sends the request and prints the created tasks; the daemon's refusal comes back one piece per
// line.
Result<void> Send(const task& t, Context& ctx, bool plugin_path) {
  mgmt::rest::client::TaskCreation req;
  req.schedule = t.Schedule ? *t.Schedule : model::Schedule{};
  // A plugin manifest sends no workflow. A task manifest may send a workflow, plugins or both, as
  // it contains them.
  req.workflow_json = plugin_path ? std::nullopt : t.Workflow;
  req.deadline = t.Deadline;
  req.plugins_json = t.Plugins;
  req.start = !(ctx.IsSet("no-start") && ctx.Switch("no-start"));
  req.max_failures = t.MaxFailures;
  req.name = t.Name;
  req.version = t.Version;
  auto created = client().CreateTask(req);
  if (!created) {
    // For a plugin manifest the refusal is printed here and also returned unchanged; the other
    // paths return one text split into lines.
    if (plugin_path) {
      std::cout << fmt::format("Error creating task: {}\n", created.error().Text());
      return Unexpected(created.error());
    }
    std::string text = "Error creating task: ";
    const std::string& e = created.error().Text();
    size_t start = 0;
    // "a -- b" becomes "Error creating task: a" and then "b" on the next line. The step of 4 skips
    // the separator.
    while (true) {
      size_t at = e.find(" -- ", start);
      text += e.substr(start, at - start) + "\n";
      if (at == std::string::npos) break;
      start = at + 4;
    }
    return Fail(text);
  }
  for (const auto& c : *created) {
    std::cout << "Task created\n"
              << fmt::format("ID: {}\n", c.ID) << fmt::format("Name: {}\n", c.Name)
              << fmt::format("State: {}\n", c.State);
  }
  return {};
}

Result<void> createTaskUsingTaskManifest(Context& ctx) {
  std::cout << "Using task manifest to create task\n";
  const std::string path = ctx.Text("task-manifest");
  const std::string suffix = Suffix(path);
  // The file is read before the suffix is judged, so a missing file is reported as such even if
  // its type is not supported.
  auto data = ReadManifest(path, suffix);
  if (!data) return Unexpected(data.error());
  task t;
  if (suffix == ".yml" || suffix == ".yaml") {
    // YAML is turned into a JSON value first, so the same field table decodes both formats. No
    // line number is shown for YAML errors.
    auto value = pkg::yaml::ToJSON(*data);
    if (!value) return Failf("Error parsing YAML file input - {}\n", value.error().Text());
    if (auto r = json::DecodeValue(*value, t, TaskRecord()); !r) {
      return Failf("Error parsing YAML file input - {}\n", r.error().Text());
    }
  } else if (suffix == ".json") {
    std::optional<int64_t> offset;
    auto value = ParseJson(*data, offset);
    if (!value) {
      showLineWithError(*data, value.error(), offset);
      return Failf("Error parsing JSON file input - {}\n", value.error().Text());
    }
    if (auto r = json::DecodeValue(*value, t, TaskRecord()); !r) {
      // The text has parsed, so there is no syntax offset; passing none selects the type mismatch
      // report.
      showLineWithError(*data, r.error(), std::nullopt);
      return Failf("Error parsing JSON file input - {}\n", r.error().Text());
    }
  } else {
    return Failf("Unsupported file type {}\n", suffix);
  }
  // Validation must come before the merge: the merge creates a schedule when there is none, after
  // which a manifest without one could no longer be told apart.
  if (auto r = validateTask(t); !r) return r;
  if (auto r = mergeCliOptions(t, ctx); !r) return r;
  return Send(t, ctx, false);
}

Result<void> createTaskUsingWFManifest(Context& ctx) {
  std::cout << "Using workflow manifest to create task\n";
  const std::string path = ctx.Text("workflow-manifest");
  const std::string suffix = Suffix(path);
  auto data = ReadManifest(path, suffix);
  if (!data) return Unexpected(data.error());
  // The task starts with an empty schedule, so its interval can come only from the command line.
  if (!Given(ctx, "interval")) {
    return Fail("Workflow manifest requires that an interval be set via a command-line flag.");
  }
  // A placeholder, since the map is known only after parsing. Each branch below either assigns it
  // or returns.
  Result<v1::WorkflowMap> wmap = Fail("");
  if (suffix == ".yml" || suffix == ".yaml") {
    wmap = v1::FromYaml(*data);
    if (!wmap) return Failf("Error parsing YAML file input - {}\n", wmap.error().Text());
  } else if (suffix == ".json") {
    std::optional<int64_t> offset;
    // This parse serves only to find a syntax error and its line; FromJson then reads the text
    // itself.
    if (auto value = ParseJson(*data, offset); !value) {
      showLineWithError(*data, value.error(), offset);
      return Failf("Error parsing JSON file input - {}\n", value.error().Text());
    }
    wmap = v1::FromJson(*data);
    if (!wmap) {
      showLineWithError(*data, wmap.error(), std::nullopt);
      return Failf("Error parsing JSON file input - {}\n", wmap.error().Text());
    }
  } else {
    return Failf("Unsupported file type {}\n", suffix);
  }
  task t;
  t.Version = 1;
  t.Schedule.emplace();
  auto text = wmap->ToJson();
  if (!text) return Unexpected(text.error());
  t.Workflow = std::move(*text);
  if (auto r = mergeCliOptions(t, ctx); !r) return r;
  return Send(t, ctx, false);
}

// Follows the same steps as the workflow path but fills Plugins with version 2 and leaves Workflow
// empty.
Result<void> createTaskUsingPluginManifest(Context& ctx) {
  std::cout << "Using plugin manifest to create task\n";
  const std::string path = ctx.Text("plugin-manifest");
  const std::string suffix = Suffix(path);
  auto data = ReadManifest(path, suffix);
  if (!data) return Unexpected(data.error());
  if (!Given(ctx, "interval")) {
    return Fail("Workflow manifest requires that an interval be set via a command-line flag.");
  }
  v2::WorkflowPlugins plugins;
  if (suffix == ".yml" || suffix == ".yaml") {
    auto value = pkg::yaml::ToJSON(*data);
    if (!value) {
      return Failf("Error parsing YAML plugin workflow input - {}\n", value.error().Text());
    }
    if (auto r = v2::ReadWorkflowPlugins(*value, plugins); !r) {
      return Failf("Error parsing YAML plugin workflow input - {}\n", r.error().Text());
    }
  } else if (suffix == ".json") {
    std::optional<int64_t> offset;
    auto value = ParseJson(*data, offset);
    if (!value) {
      showLineWithError(*data, value.error(), offset);
      return Failf("Error parsing JSON plugin workflow file input - {}\n", value.error().Text());
    }
    if (auto r = v2::ReadWorkflowPlugins(*value, plugins); !r) {
      showLineWithError(*data, r.error(), std::nullopt);
      return Failf("Error parsing JSON plugin workflow file input - {}\n", r.error().Text());
    }
  } else {
    return Failf("Unsupported file type {}\n", suffix);
  }
  task t;
  t.Version = 2;
  t.Schedule.emplace();
  auto text = PluginsJson(plugins);
  if (!text) return Unexpected(text.error());
  t.Plugins = std::move(*text);
  if (auto r = mergeCliOptions(t, ctx); !r) return r;
  // The true flag keeps the workflow out of the request and makes Send print a refusal itself.
  return Send(t, ctx, true);
}

// Meant for failed conversions: whatever is not out of range is reported as a syntax problem.
std::string ReasonOf(std::errc ec) {
  return ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
}

}  // namespace

Result<int64_t> findLineNumber(std::string_view data, int64_t offset) {
  // An offset equal to the size is valid and stands for the end of the input.
  if (offset < 0 || offset > static_cast<int64_t>(data.size())) {
    return Failf("Couldn't find offset {} within the input.", offset);
  }
  int64_t line = 1;
  for (int64_t i = 0; i <= offset && i < static_cast<int64_t>(data.size()); ++i) {
    if (data[static_cast<size_t>(i)] == '\n') ++line;
  }
  return line;
}

Result<int64_t> stringValToInt(std::string_view text) {
  int64_t v = 0;
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so it is removed: "+5" gives 5.
  if (digits.starts_with("+")) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty()) ec = std::errc::invalid_argument;
  // from_chars stops at the first character it cannot use, so "12x" would pass as 12. Checking ec
  // first keeps an earlier out-of-range reason.
  if (ec == std::errc() && end != digits.data() + digits.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) {
    return Failf("Value '{}' cannot be parsed as an integer ({})", text, ReasonOf(ec));
  }
  return v;
}

// Works like stringValToInt over the unsigned range: 18446744073709551615 is the largest value
// accepted, and one more is out of range.
Result<uint64_t> stringValToUint(std::string_view text) {
  uint64_t v = 0;
  std::string_view digits = text;
  if (digits.starts_with("+")) digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A minus sign is a syntax error here, even in "-0".
  if (digits.empty() || text.starts_with("-")) ec = std::errc::invalid_argument;
  if (ec == std::errc() && end != digits.data() + digits.size()) ec = std::errc::invalid_argument;
  if (ec != std::errc()) {
    return Failf("Value '{}' cannot be parsed as an unsigned integer ({})", text, ReasonOf(ec));
  }
  return v;
}

// The first manifest option in this order wins: task, workflow, plugin. Any others given with it
// are ignored without a message.
Result<void> createTask(Context& ctx) {
  if (ctx.IsSet("task-manifest")) return createTaskUsingTaskManifest(ctx);
  if (ctx.IsSet("workflow-manifest")) return createTaskUsingWFManifest(ctx);
  if (ctx.IsSet("plugin-manifest")) return createTaskUsingPluginManifest(ctx);
  return Unexpected(
      UsageError(ctx,
                 "Must provide either --task-manifest, --workflow-manifest or --plugin-manifest "
                 "arguments "));
}

}  // namespace zelk::cmd::zelkctl
