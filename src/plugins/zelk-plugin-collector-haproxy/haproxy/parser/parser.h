// HAProxy's statistics page turned into metrics. `ToData` reads the CSV page of one endpoint into
// a table of proxy, service and column; `ForMetric` answers one requested metric from the table.
//
//   auto table = parser::ToData(std::move(stream));          // closes the stream
//   auto metrics = parser::ForMetric(*table, requested);      // haproxy/<ep>/<px>/<sv>/<column>
//
// A cell's column is fixed by its position in `statColumns`, not by the page's header, which is
// only compared with the list (and each difference warned about). Numbers become float64 values;
// the cells of mode, status, agent_status and check_status become int64 values through fixed
// tables, and a cell that is no number is also attached as a tag of its column (sanitised).
// Every function here may run on several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/client.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::plugins::haproxy::haproxy::parser {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

inline constexpr size_t kStatColumnCount = 84;

// The columns of HAProxy's statistics CSV, position 0 (pxname) to 83 (wrew).
const std::array<std::string_view, kStatColumnCount>& statColumns();
// The ten columns that never become metrics (pxname, svname, hanafail, last_chk, ...).
const std::set<std::string_view, std::less<>>& textualColumns();

// One cell's text, as the CSV gave it (quotes removed).
using FData = std::string;
// Column name to cell, for the columns from qcur on that the row has.
using SvData = std::map<std::string, FData, std::less<>>;
// Service name to row; "FRONTEND" and "BACKEND" are the proxy's own rows.
using PxData = std::map<std::string, SvData, std::less<>>;
// Proxy name to its rows.
using Data = std::map<std::string, PxData, std::less<>>;

// Reads the page to its end and closes the stream on every way out. Malformed records ("Can't
// read CSV") and a second row of the same proxy and service ("Data already filled for px/sv,
// skipping") are logged and left out; reading goes on. Errors: "empty line", "invalid line" (a
// record of one field, such as a page of plain text) and the stream's own failures.
Result<Data> ToData(std::unique_ptr<client::Stream> stream);

// The metrics for one request whose namespace is haproxy/<endpoint>/<proxy>/<service>/<column>,
// each of the last three possibly "*". Errors: "no data" (an empty table), "invalid metric: <ns>"
// (not five elements) and "empty px"; whatever fails below a proxy is logged and costs only
// that proxy, service or cell.
Result<std::vector<plugin::Metric>> ForMetric(const Data& data, const plugin::Metric& requested);

}  // namespace zelk::plugins::haproxy::haproxy::parser
