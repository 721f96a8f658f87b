// The events of the v1 and v2 task watch streams, one JSON object per server-sent event:
//
//   data: {"type":"stream-open","message":"Stream opened"}
//   data: {"type":"metric-event","message":"","event":[{"namespace":"/zelk/mock/foo",...}]}
//
// A metric's value is rendered to JSON when the event is made, on the scheduler's thread, so a
// value JSON cannot carry (a NaN) costs only that metric, never the event.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/writer.h"
#include "scheduler/plugin/plugins_controller.h"

namespace zelk::mgmt::rest::server::v2 {

// One metric of an event: {"namespace", "data", "timestamp", "tags"}.
struct StreamedMetric {
  std::string Namespace;
  // The value's JSON text.
  std::string Data = "null";
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, and the zone offset.
  std::string Timestamp;
  // Absent: written as null.
  std::optional<std::map<std::string, std::string>> Tags;

  void WriteJson(pkg::json::Writer& w) const;
};

using StreamedMetrics = std::vector<StreamedMetric>;
// By namespace text in byte order.
void Sort(StreamedMetrics& metrics);

// {"type", "message", "event" (left out when empty)}.
struct StreamedTaskEvent {
  std::string EventType;
  std::string Message;
  StreamedMetrics Event;

  void WriteJson(pkg::json::Writer& w) const;
  // Compact JSON with "<", ">" and "&" escaped; "" when it cannot be encoded.
  std::string ToJSON() const;
};

// The event types.
inline constexpr std::string_view kStreamOpen = "stream-open";
inline constexpr std::string_view kMetricEvent = "metric-event";
inline constexpr std::string_view kTaskStarted = "task-started";
inline constexpr std::string_view kTaskStopped = "task-stopped";
inline constexpr std::string_view kTaskEnded = "task-ended";
inline constexpr std::string_view kTaskDisabled = "task-disabled";

// The stream form of collected metrics, in their order. A metric whose value has no JSON form is
// left out and logged at error level (field "_module" = `module`).
StreamedMetrics ToStreamedMetrics(const scheduler::plugin::Metrics& metrics,
                                  std::string_view module);

}  // namespace zelk::mgmt::rest::server::v2
