#include "core/task_manifest/manifest.h"

#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"

namespace zelk::core::task_manifest {
namespace {

namespace json = pkg::json;
namespace timefmt = pkg::timefmt;
namespace wfconfig = scheduler::wfconfig;
using scheduler::workflow::TaskVersion;

constexpr std::string_view kUnknownKey = "Unrecognized key '%v' in task creation request";

std::string Wrap(std::string_view key) { return fmt::format("%v (while parsing '{}')", key); }

template <typename T>
using FieldFn = std::function<Result<void>(const nlohmann::json&, T&)>;

json::Codec<std::optional<timefmt::TimePoint>> TimeCodec() {
  return json::Custom<std::optional<timefmt::TimePoint>>(
      "*time.Time",
      [](const nlohmann::json& v, std::optional<timefmt::TimePoint>& out) -> Result<void> {
        if (v.is_null()) {
          out.reset();
          return {};
        }
        if (!v.is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string");
        auto t = timefmt::ParseRFC3339(v.get<std::string>());
        if (!t) return Fail(t.error());
        out = *t;
        return {};
      });
}

const json::Record<Schedule>& ScheduleRecord() {
  static const auto* r = new json::Record<Schedule>(
      json::Record<Schedule>("Schedule")
          .Field("type", &Schedule::Type)
          .Field("interval", &Schedule::Interval)
          .Field("start_timestamp", &Schedule::StartTimestamp, TimeCodec())
          .Field("stop_timestamp", &Schedule::StopTimestamp, TimeCodec())
          .Field("count", &Schedule::Count, json::IntCodec<uint64_t>().Named("uint")));
  return *r;
}

const json::Record<TaskCreationRequest>& RequestRecord() {
  using R = TaskCreationRequest;
  static const auto* r = new json::Record<R>(
      json::Record<R>("core.TaskCreationRequest")
          .Field("name", &R::Name)
          .WrapError(Wrap("name"))
          .Field("version", FieldFn<R>([](const nlohmann::json& v, R& out) {
                   return scheduler::workflow::ReadTaskVersion(v, out.Version);
                 }))
          .WrapError(Wrap("version"))
          .Field("deadline", &R::Deadline)
          .WrapError(Wrap("deadline"))
          .Field("workflow", FieldFn<R>([](const nlohmann::json& v, R& out) -> Result<void> {
                   if (v.is_null()) return {};
                   auto wmap = std::make_shared<wfconfig::v1::WorkflowMap>();
                   if (auto r = wfconfig::v1::ReadWorkflowMap(v, *wmap); !r) return r;
                   out.WorkflowMap = std::move(wmap);
                   return {};
                 }))
          .Field("schedule", FieldFn<R>([](const nlohmann::json& v, R& out) -> Result<void> {
                   if (v.is_null()) return {};
                   auto s = out.Schedule ? out.Schedule : std::make_shared<Schedule>();
                   if (auto r = json::DecodeValue(v, *s, ScheduleRecord()); !r) return r;
                   out.Schedule = std::move(s);
                   return {};
                 }))
          .WrapError(Wrap("schedule"))
          .Field("start", &R::Start)
          .WrapError(Wrap("start"))
          .Field("max-failures", &R::MaxFailures, json::IntCodec<int64_t>().Named("int"))
          .WrapError(Wrap("max-failures"))
          .Field("max-collect-duration", &R::MaxCollectDuration)
          .WrapError(Wrap("max-collect-duration"))
          .Field("max-metrics-buffer", &R::MaxMetricsBuffer)
          .WrapError(Wrap("max-metrics-buffer"))
          .Field("plugins", FieldFn<R>([](const nlohmann::json& v, R& out) {
                   return wfconfig::v2::ReadWorkflowPlugins(v, out.Plugins);
                 }))
          .WrapError(Wrap("plugins")));
  return *r;
}

}  // namespace

bool Schedule::IsZero() const {
  return Type.empty() && Interval.empty() && !StartTimestamp && !StopTimestamp && Count == 0;
}

void Schedule::WriteJson(json::Writer& w) const {
  w.BeginObject().Field("type", Type).Field("interval", Interval);
  if (StartTimestamp) w.Field("start_timestamp", timefmt::FormatRFC3339Nano(*StartTimestamp));
  if (StopTimestamp) w.Field("stop_timestamp", timefmt::FormatRFC3339Nano(*StopTimestamp));
  w.FieldOmitEmpty("count", Count).EndObject();
}

Result<void> UnmarshalJSON(std::string_view text, TaskCreationRequest& out) {
  auto v = json::Parse(text, {.numbers = json::Numbers::kRaw});
  if (!v) return Fail(v.error());
  return json::DecodeStrictValue(*v, out, RequestRecord(), kUnknownKey);
}

Result<std::string> TaskCreationRequest::MarshalJSON() const {
  json::Writer w;
  w.BeginObject()
      .Field("name", Name)
      .Key("version")
      .RawJson(scheduler::workflow::MarshalJSON(Version))
      .Field("deadline", Deadline)
      .Key("workflow");
  if (WorkflowMap) {
    auto text = WorkflowMap->ToJson();
    if (!text) return Fail(text.error());
    w.RawJson(*text);
  } else {
    w.Null();
  }
  w.Key("schedule");
  if (Schedule) {
    Schedule->WriteJson(w);
  } else {
    w.Null();
  }
  w.Field("start", Start)
      .Field("max-failures", MaxFailures)
      .Field("max-collect-duration", MaxCollectDuration)
      .Field("max-metrics-buffer", MaxMetricsBuffer)
      .Key("plugins");
  wfconfig::v2::WriteJson(w, Plugins);
  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace zelk::core::task_manifest
