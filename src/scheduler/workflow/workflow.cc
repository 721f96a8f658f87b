/*
 * Turns workflow states and task versions into text, reads task versions from JSON and writes a
 * workflow as indented text. UnmarshalJSON parses and hands the value to ReadTaskVersion, which
 * matches strings against String(TaskVersion) and passes numbers through Truncate; Validate is a
 * separate step for the caller. SchedulerWorkflow::String takes the metrics' lines from
 * metricString and the nodes' lines from their own String.
 */
#include "scheduler/workflow/workflow.h"

#include <cmath>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::scheduler::workflow {
namespace {

constexpr std::string_view kNodeIndent = "      ";

// A float truncated toward zero into 64 bits, held at the nearest end where it does not fit.
int64_t Truncate(double f) {
  // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(f)) return std::numeric_limits<int64_t>::min();
  // The bound is 2^63, one above the largest int64_t, so it is excluded with >=; -2^63 does fit,
  // so the lower test is strict.
  if (f >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

}  // namespace

std::string_view String(State s) {
  switch (s) {
    case State::kStopped:
      return "Stopped";
    case State::kStarted:
      return "Started";
  }
  return "";
}

// ReadTaskVersion compares its input with these words, so changing one also changes which texts
// are read.
std::string_view String(TaskVersion v) {
  switch (v) {
    case TaskVersion::kUnknown:
      return "Unknown";
    case TaskVersion::kPluginsV1:
      return "PluginsV1";
    case TaskVersion::kPluginsV2:
      return "PluginsV2";
    default:
      return "Invalid";
  }
}

std::string MarshalJSON(TaskVersion v) { return fmt::format("\"{}\"", String(v)); }

Result<void> ReadTaskVersion(const nlohmann::json& value, TaskVersion& v) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Set first, so a text that matches nothing, such as "pluginsv1" or "2", ends as kInvalid; the
    // match is case-sensitive.
    v = TaskVersion::kInvalid;
    for (TaskVersion known :
         {TaskVersion::kUnknown, TaskVersion::kPluginsV1, TaskVersion::kPluginsV2}) {
      if (text == String(known)) {
        v = known;
        break;
      }
    }
    return {};
  }
  if (!pkg::json::IsNumber(value)) return {};
  // Versions are read as the platform's untyped decoder reads numbers: as a float64, so a number
  // that no float holds fails as it does there.
  double f = 0;
  if (pkg::json::IsRawNumber(value)) {
    if (!pkg::json::ParseFloat64(pkg::json::RawNumberText(value), f)) {
      return Failf("json: cannot unmarshal number {} into Go value of type float64",
                   pkg::json::RawNumberText(value));
    }
  } else {
    f = value.get<double>();
  }
  // Reached only once the number is read, so a failure leaves `v` alone. There is no range check:
  // 7 is stored as 7, which the enum's fixed underlying type allows.
  v = static_cast<TaskVersion>(Truncate(f));
  return {};
}

Result<void> UnmarshalJSON(std::string_view text, TaskVersion& v) {
  auto parsed = pkg::json::Parse(text, {.numbers = pkg::json::Numbers::kRaw});
  if (!parsed) return Fail(parsed.error());
  return ReadTaskVersion(*parsed, v);
}

bool Validate(TaskVersion v) {
  return v == TaskVersion::kUnknown || v == TaskVersion::kPluginsV1 || v == TaskVersion::kPluginsV2;
}

std::string metricString(std::string_view prefix, const RequestedMetrics& metrics) {
  std::string out;
  for (const auto& m : metrics) {
    out += fmt::format("{}Metric: {}\n{}  Version: {}\n", prefix, m->Namespace().String(), prefix,
                       m->Version().String());
  }
  return out;
}

std::string SchedulerWorkflow::String() const {
  // The qualifier is needed: inside the class, String names this method, which hides the free
  // functions.
  std::string out =
      fmt::format("Workflow\n  (Collector)\n    State: {}\n", workflow::String(State));
  out += metricString(kNodeIndent, Metrics);
  out += "    (Processor)\n";
  for (const auto& n : ProcessNodes) out += n->String({kNodeIndent});
  out += "    (Publishers)\n";
  for (const auto& n : PublishNodes) out += n->String({kNodeIndent});
  return out;
}

}  // namespace zelk::scheduler::workflow
