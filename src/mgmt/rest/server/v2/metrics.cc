#include "mgmt/rest/api/metrics.h"
#include "mgmt/rest/server/v2/api_v2.h"
#include "mgmt/rest/server/v2/shared.h"
#include "mgmt/rest/server/v2/write.h"

namespace zelk::mgmt::rest::server::v2 {
namespace {

// {"metrics": [...]}, the key left out when the list is empty.
struct MetricsResonse {
  std::vector<Metric> Metrics;

  void WriteJson(pkg::json::Writer& w) const {
    w.BeginObject();
    if (!Metrics.empty()) {
      w.Key("metrics").BeginArray();
      for (const auto& m : Metrics) m.WriteJson(w);
      w.EndArray();
    }
    w.EndObject();
  }
};

}  // namespace

void apiV2::getMetrics(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  if (metricManager_ == nullptr) {
    Write(500, Error{.ErrorMessage = "no metric catalog", .Fields = {}}, w);
    return;
  }
  const api::Values q = r.Query();
  MetricQuery found = QueryMetrics(*metricManager_, q.Get("ns"), q.Get("ver"));
  if (found.failure) {
    Write(found.failure->first, Error{.ErrorMessage = found.failure->second, .Fields = {}}, w);
    return;
  }
  Write(200, MetricsResonse{MetricRecords(found.metrics, settings_.protocol, r.Host(), "v2")}, w);
}

}  // namespace zelk::mgmt::rest::server::v2
