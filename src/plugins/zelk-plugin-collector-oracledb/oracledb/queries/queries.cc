#include "plugins/zelk-plugin-collector-oracledb/oracledb/queries/queries.h"

#include <memory>

namespace zelk::plugins::oracledb::oracledb::queries {

namespace tol = ::zelk::plugins::oracledb::v5::queries;

namespace {

// tol's metric seen as this program's: "[process]" becomes the dynamic element "*process", and
// the value the calculation puts there becomes "*process|<value>".
MetricCalc FromShared(std::shared_ptr<const tol::Metric> m) {
  MetricCalc c;
  std::vector<std::pair<size_t, std::string>> dynamic;
  for (size_t i = 0; i < m->Name.size(); ++i) {
    const std::string& e = m->Name[i];
    if (e.size() > 2 && e.front() == '[' && e.back() == ']') {
      dynamic.emplace_back(i, e.substr(1, e.size() - 2));
      c.Name.push_back("*" + dynamic.back().second);
    } else {
      c.Name.push_back(e);
    }
  }
  // The program defines its catalogue metrics without descriptions.
  c.CalcFn = [m = std::move(m), dynamic = std::move(dynamic)](const Destinations& d) {
    tol::Calculated r = m->Calculate(d);
    for (const auto& [i, name] : dynamic) r.Name[i] = "*" + name + "|" + r.Name[i];
    return std::pair{std::move(r.Name), r.Value};
  };
  return c;
}

MetricQuery FromShared(std::shared_ptr<const tol::MetricQuery> q) {
  MetricQuery out;
  for (const tol::Metric& m : q->Mcs)
    out.Mcs.push_back(FromShared(std::make_shared<tol::Metric>(m)));
  out.Shared = std::move(q);
  return out;
}

std::vector<MetricQuery> FromShared(const std::vector<tol::MetricQuery>& list) {
  std::vector<MetricQuery> out;
  out.reserve(list.size());
  // The shared lists live as long as the program.
  for (const auto& q : list) out.push_back(FromShared({std::shared_ptr<void>(), &q}));
  return out;
}

}  // namespace

MetricQuery ConvertCustomQuery(std::string sql, const std::vector<std::string>& metrics) {
  return FromShared(
      std::make_shared<const tol::MetricQuery>(tol::ConvertCustomQuery(std::move(sql), metrics)));
}

const std::vector<MetricQuery>& PropertyQueries() {
  static const auto* v = new std::vector<MetricQuery>(FromShared(tol::PropertyQueries()));
  return *v;
}

const std::vector<MetricQuery>& MetricQueries() {
  static const auto* v = new std::vector<MetricQuery>(FromShared(tol::Queries()));
  return *v;
}

}  // namespace zelk::plugins::oracledb::oracledb::queries
