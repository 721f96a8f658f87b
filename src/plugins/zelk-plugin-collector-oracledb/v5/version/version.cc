/*
 * Reads dotted version texts into five integers and compares them from the first part on. Parts
 * the text leaves out stay 0, so "11.1" and "11.1.0.0.0" compare as equal. GE and LE share one
 * walk and differ just in the step function they pass to it.
 */
#include "plugins/zelk-plugin-collector-oracledb/v5/version/version.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pkg/netutil/port.h"

namespace zelk::plugins::oracledb::v5::version {

namespace {

// The relation holds at one part: 1 holds and decides, 0 holds so far, -1 fails.
template <typename Step>
bool Walk(const std::array<int64_t, 5>& a, const std::array<int64_t, 5>& b, Step step) {
  // The first unequal part decides: for 11.2 against 11.1 GE goes on after 11 and stops with true
  // at 2 > 1.
  for (size_t i = 0; i < a.size(); ++i) {
    const int s = step(a[i], b[i]);
    if (s < 0) return false;
    if (s > 0) return true;
  }
  // All five parts are equal, which satisfies both GE and LE.
  return true;
}

}  // namespace

bool OracleDbVersion::GE(const OracleDbVersion& other) const {
  return Walk(versionFull_, other.versionFull_, [](int64_t a, int64_t b) {
    return a > b ? 1 : a == b ? 0 : -1;
  });
}

bool OracleDbVersion::LE(const OracleDbVersion& other) const {
  return Walk(versionFull_, other.versionFull_, [](int64_t a, int64_t b) {
    return a < b ? 1 : a == b ? 0 : -1;
  });
}

Result<OracleDbVersion> NewOracleDb(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t dot = text.find('.', from);
    // A length of npos takes the rest of the text, which is the last part.
    parts.push_back(text.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (text.empty() || parts.size() > 5) return Failf("invalid version syntax: {}", text);
  OracleDbVersion v;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = pkg::netutil::ParsePortNumber(parts[i]);
    if (!n) return Fail(n.error());
    v.versionFull_[i] = *n;
  }
  v.Version = std::string(text);
  return v;
}

OracleDbVersion NewOracleDbMust(std::string_view text) {
  auto v = NewOracleDb(text);
  if (!v) {
    std::fprintf(stderr, "%s\n", v.error().Text().c_str());
    std::abort();
  }
  return *v;
}

}  // namespace zelk::plugins::oracledb::v5::version
