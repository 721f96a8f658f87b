// GET /v3/metrics: the metric catalog of plugin control v1, whole or below a namespace.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/cpolicy/node.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "mgmt/rest/api/metrics.h"
#include "mgmt/rest/server/v3/api.h"
#include "mgmt/rest/server/v3/internal.h"
#include "pkg/json/writer.h"
#include "pkg/netutil/url.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::mgmt::rest::server::v3 {
namespace {

// The bytes of the UTF-8 character that `s` begins with (1 for a byte that begins none).
size_t FirstCharLength(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  return std::min(n, s.size());
}

// "/a/b/*" and "|a|b" alike: the first character separates, a final "*" asks for everything below.
core::metric::Namespace NamespaceFromQuery(std::string_view text) {
  const std::string sep(text.substr(0, FirstCharLength(text)));
  while (text.starts_with(sep)) text.remove_prefix(sep.size());
  std::vector<std::string> pieces;
  for (;;) {
    const size_t at = text.find(sep);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + sep.size());
  }
  if (!pieces.empty() && pieces.back() == "*") pieces.pop_back();
  std::vector<core::metric::NamespaceElement> elements;
  for (auto& p : pieces) elements.push_back({.Value = std::move(p)});
  return core::metric::Namespace(std::move(elements));
}

struct MetricRecord {
  std::string sort_key;
  std::shared_ptr<core::metric::CatalogedMetric> m;
  std::string ns;
  std::string version;
};

}  // namespace

void apiV3::handleMetricsList(api::ResponseWriter& w, api::Request& r, const api::Params&) {
  const api::Values q = r.Query();
  Result<api::CatalogedMetrics> found = api::CatalogedMetrics{};
  if (!metricManager_) {
    writeError(w, "no metric manager is bound", 500);
    return;
  }
  if (const std::string_view ns = q.Get("ns"); ns.empty()) {
    found = metricManager_->MetricCatalog();
    if (!found) {
      writeError(w, found.error(), 500);
      return;
    }
  } else {
    pkg::semverutil::Version version;
    if (q.Has("ver")) {
      auto v = pkg::semverutil::FromString(q.Get("ver"));
      if (!v) {
        writeError(w, v.error(), 400);
        return;
      }
      version = *v;
    }
    found = metricManager_->FetchMetrics(NamespaceFromQuery(ns), version);
    if (!found) {
      writeError(w, found.error(), 404);
      return;
    }
  }
  std::vector<MetricRecord> records;
  records.reserve(found->size());
  for (const auto& m : *found) {
    if (!m) continue;
    MetricRecord rec{
        .sort_key = {}, .m = m, .ns = m->Namespace().String(), .version = m->Version().String()};
    rec.sort_key = fmt::format("{}:{}", rec.ns, rec.version);
    records.push_back(std::move(rec));
  }
  std::sort(records.begin(), records.end(),
            [](const MetricRecord& a, const MetricRecord& b) { return a.sort_key < b.sort_key; });
  const std::string host(r.Headers().Get("Host"));
  writeResponse(w, 200, [&](pkg::json::Writer& jw) {
    jw.BeginArray();
    for (const auto& rec : records) {
      const core::metric::Namespace ns = rec.m->Namespace();
      jw.BeginObject();
      jw.FieldOmitEmpty("last_advertised_timestamp", UnixSeconds(rec.m->LastAdvertisedTime()));
      jw.Field("namespace", rec.ns);
      jw.Field("version", rec.version);
      const auto [dynamic, positions] = ns.IsDynamic();
      jw.Field("dynamic", dynamic);
      if (dynamic) {
        jw.Key("dynamic_elements").BeginArray();
        for (int i : positions) {
          const auto& e = ns[static_cast<size_t>(i)];
          jw.BeginObject()
              .FieldOmitEmpty("index", int64_t{i})
              .Field("name", e.Name)
              .FieldOmitEmpty("description", e.Description)
              .EndObject();
        }
        jw.EndArray();
      }
      jw.FieldOmitEmpty("description", rec.m->Description());
      jw.FieldOmitEmpty("unit", rec.m->Unit());
      if (auto policy = rec.m->Policy()) {
        if (auto rows = policy->RulesAsTable(); !rows.empty()) {
          jw.Key("policy").BeginArray();
          for (const auto& row : rows) row.WriteJson(jw);
          jw.EndArray();
        }
      }
      jw.Field("href", fmt::format("http://{}/v3/metrics?ns={}&ver={}", host,
                                   pkg::netutil::QueryEscape(rec.ns), rec.version));
      jw.EndObject();
    }
    jw.EndArray();
  });
}

}  // namespace zelk::mgmt::rest::server::v3
