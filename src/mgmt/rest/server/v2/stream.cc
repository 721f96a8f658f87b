/*
 * Renders collected metrics and task events as the JSON text of a watch stream. ToStreamedMetrics
 * encodes each value on its own, so a value that cannot be encoded is dropped before it reaches an
 * event. The event's ToJSON then pastes those finished texts into one object. The functions share
 * no state; data passes between them in the records alone.
 */
#include "mgmt/rest/server/v2/stream.h"

#include <algorithm>

#include "control/v1/plugin/response.h"
#include "core/metric/metric.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::mgmt::rest::server::v2 {

void StreamedMetric::WriteJson(pkg::json::Writer& w) const {
  // Data goes in unescaped and must already be one complete JSON value; a string therefore carries
  // its own quotes.
  w.BeginObject().Field("namespace", Namespace).Key("data").RawJson(Data);
  w.Field("timestamp", Timestamp).Field("tags", Tags).EndObject();
}

void Sort(StreamedMetrics& metrics) {
  // Stable, so metrics with the same namespace keep the order they came in.
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const auto& a, const auto& b) { return a.Namespace < b.Namespace; });
}

void StreamedTaskEvent::WriteJson(pkg::json::Writer& w) const {
  w.BeginObject().Field("type", EventType).Field("message", Message);
  if (!Event.empty()) {
    w.Key("event").BeginArray();
    for (const auto& m : Event) m.WriteJson(w);
    w.EndArray();
  }
  w.EndObject();
}

std::string StreamedTaskEvent::ToJSON() const {
  pkg::json::Writer w;
  WriteJson(w);
  auto text = std::move(w).Finish();
  return text ? std::move(*text) : std::string();
}

StreamedMetrics ToStreamedMetrics(const scheduler::plugin::Metrics& metrics,
                                  std::string_view module) {
  StreamedMetrics out;
  out.reserve(metrics.size());
  for (const auto& m : metrics) {
    // Null entries vanish silently, so positions in the result need not match those in the input.
    if (m == nullptr) continue;
    pkg::json::Writer data;
    control::v1::plugin::WriteDataJson(data, m->Data());
    auto text = std::move(data).Finish();
    const core::metric::Namespace ns = m->Namespace();
    if (!text) {
      pkg::log::Entry()
          .With("_module", std::string(module))
          .With("namespace", ns.String())
          .WithError(text.error())
          .Error("Metric left out of the streamed event: its value has no JSON form");
      continue;
    }
    StreamedMetric sm{.Namespace = ns.String(),
                      .Data = std::move(*text),
                      .Timestamp = pkg::timefmt::FormatRFC3339Nano(m->Timestamp()),
                      .Tags = std::nullopt};
    auto tags = m->Tags();
    // An empty tag set leaves Tags unset, which is written as null and not as {}.
    if (!tags.empty()) sm.Tags.emplace(tags.begin(), tags.end());
    out.push_back(std::move(sm));
  }
  return out;
}

}  // namespace zelk::mgmt::rest::server::v2
