#include "mgmt/rest/api/metrics.h"
#include "mgmt/rest/server/v1/api_v1.h"
#include "mgmt/rest/server/v1/response.h"
#include "mgmt/rest/server/v2/shared.h"

namespace zelk::mgmt::rest::server::v1 {
namespace {

Metric ToV1(const v2::Metric& m) {
  Metric out;
  out.LastAdvertisedTimestamp = m.LastAdvertisedTimestamp;
  out.Namespace = m.Namespace;
  out.Version = m.Version;
  out.Dynamic = m.Dynamic;
  for (const auto& d : m.DynamicElements) {
    DynamicElement e;
    e.Index = d.Index;
    e.Name = d.Name;
    e.Description = d.Description;
    out.DynamicElements.push_back(std::move(e));
  }
  out.Description = m.Description;
  out.Unit = m.Unit;
  out.Policy = m.Policy;
  out.Href = m.Href;
  return out;
}

}  // namespace

void apiV1::getMetrics(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  if (metricManager_ == nullptr) {
    Write(500, Error("no metric catalog"), w);
    return;
  }
  const api::Values q = r.Query();
  v2::MetricQuery found = v2::QueryMetrics(*metricManager_, q.Get("ns"), q.Get("ver"));
  if (found.failure) {
    Write(found.failure->first, Error(found.failure->second), w);
    return;
  }
  MetricsReturned out;
  for (const auto& m : v2::MetricRecords(found.metrics, settings_.protocol, r.Host(), "v1")) {
    out.Metrics.push_back(ToV1(m));
  }
  Write(200, out, w);
}

void apiV1::getMetricsFromTree(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
  const std::string_view path = ps.ByName("namespace");
  if (path.size() < 2) {
    getMetrics(w, r, ps);
    return;
  }
  if (metricManager_ == nullptr) {
    Write(500, Error("no metric catalog"), w);
    return;
  }
  std::vector<std::string> parts = v2::ParseNamespace(path);
  const std::string ver(r.Query().Get("ver"));
  api::CatalogedMetrics metrics;
  if (!parts.empty() && parts.back() == "*") {
    auto version = v2::ReadVersion(ver);
    if (!version) {
      Write(400, Error(version.error().Text()), w);
      return;
    }
    parts.pop_back();
    auto found = metricManager_->FetchMetrics(v2::NamespaceOf(parts), *version);
    if (!found) {
      Write(404, Error(found.error().Text()), w);
      return;
    }
    metrics = std::move(*found);
  } else if (!ver.empty()) {
    auto version = v2::ReadVersion(ver);
    if (!version) {
      Write(400, Error(version.error().Text()), w);
      return;
    }
    auto one = metricManager_->GetMetric(v2::NamespaceOf(parts), *version);
    if (!one) {
      Write(404, Error(one.error().Text()), w);
      return;
    }
    MetricReturned out;
    auto records = v2::MetricRecords({*one}, settings_.protocol, r.Host(), "v1");
    if (!records.empty()) out.Metric = ToV1(records.front());
    Write(200, out, w);
    return;
  } else {
    auto found = metricManager_->FetchMetrics(v2::NamespaceOf(parts), pkg::semverutil::Version{});
    if (!found) {
      Write(404, Error(found.error().Text()), w);
      return;
    }
    metrics = std::move(*found);
  }
  MetricsReturned out;
  for (const auto& m : v2::MetricRecords(metrics, settings_.protocol, r.Host(), "v1")) {
    out.Metrics.push_back(ToV1(m));
  }
  Write(200, out, w);
}

}  // namespace zelk::mgmt::rest::server::v1
