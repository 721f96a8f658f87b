#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/mock/mock.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/parser/parser.h"

namespace zelk::plugins::haproxy::client::mock {
namespace {

using parser::FieldTable;

// One statistics row: a cell per column name, numbers and statuses by the column's meaning.
struct Row {
  std::string px, sv;
  int type;  // 0 frontend, 1 backend, 2 server
  std::string status, check;
};

std::string Cell(std::string_view name, const Row& r, int n) {
  if (name == "pxname") return r.px;
  if (name == "svname") return r.sv;
  if (name == "status") return r.status;
  if (name == "type") return std::to_string(r.type);
  if (name == "mode") return "http";
  if (name == "check_status") return r.type == 2 ? r.check : "";
  if (name == "check_desc") return r.type == 2 ? "Layer check passed" : "";
  if (name == "addr") return r.type == 2 ? fmt::format("10.0.0.{}:80", n % 250 + 1) : "";
  if (name == "algo") return r.type == 1 ? "roundrobin" : "";
  if (name == "tracked" || name == "cookie" || name == "last_agt" || name == "agent_status" ||
      name == "agent_desc" || name == "last_chk" || name == "hanafail") {
    return "";
  }
  if (name == "-") return "-";
  if (name == "slim") return "2000";
  return std::to_string((n * 7 + static_cast<int>(name.size()) * 3) % 1000);
}

std::string Body(const std::vector<std::string>& names, const std::vector<Row>& rows) {
  std::string out = "# ";
  for (const auto& name : names) out += name + ",";
  out += "\n";
  int n = 0;
  for (const Row& r : rows) {
    for (const auto& name : names) out += Cell(name, r, n++) + ",";
    out += "\n";
  }
  return out;
}

std::vector<std::string> FirstNames(size_t count) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.emplace_back(FieldTable()[i].key);
  return names;
}

// Frontends, then each backend with its servers; the servers' statuses and checks cycle
// through the lists given.
std::vector<Row> Rows(int frontends, const std::vector<int>& servers_per_backend,
                      const std::vector<std::string>& statuses,
                      const std::vector<std::string>& checks) {
  std::vector<Row> rows;
  for (int f = 0; f < frontends; ++f) {
    rows.push_back({fmt::format("fe_{}", f), "FRONTEND", 0, "OPEN", ""});
  }
  size_t k = 0;
  for (size_t b = 0; b < servers_per_backend.size(); ++b) {
    const std::string px = fmt::format("be_{}", b);
    for (int s = 0; s < servers_per_backend[b]; ++s, ++k) {
      rows.push_back({px, fmt::format("srv_{}", s), 2, statuses[k % statuses.size()],
                      checks[k % checks.size()]});
    }
    rows.push_back({px, "BACKEND", 1, "UP", ""});
  }
  return rows;
}

std::string V1_5_19() {
  // 2 frontends, 22 backends, 30 servers: 54 rows of 62 columns and the empty one.
  std::vector<int> per(22, 1);
  for (int i = 0; i < 8; ++i) per[i] = 2;
  return Body(FirstNames(62), Rows(2, per, {"UP", "UP", "DOWN"}, {"L4OK", "L7OK", "L4CON"}));
}

std::string V1_7() {
  // 6 frontends, 7 backends, 87 servers: 100 rows of 83 columns and the empty one.
  std::vector<int> per(7, 12);
  per[0] = 15;
  return Body(FirstNames(83), Rows(6, per, {"UP", "UP 1/3", "DOWN", "DOWN 1/2"},
                                   {"L4OK", "L4CON", "L6OK", "L7OK", "* L7OK", "* L4OK"}));
}

std::string V2_3() {
  // The 2.3 layout: the table's first 100 columns, then "-", the SSL and the HTTP/2 columns.
  std::vector<std::string> names = FirstNames(100);
  names.emplace_back("-");
  for (std::string_view n : {"ssl_sess", "ssl_reused_sess", "ssl_failed_handshake"}) {
    names.emplace_back(n);
  }
  for (size_t i = 100; i < 113; ++i) names.emplace_back(FieldTable()[i].key);
  // 3 frontends, 4 backends of 3 servers: 19 rows; one server is not checked.
  auto rows = Rows(3, {3, 3, 3, 3}, {"UP"}, {"L7OK"});
  rows[4].status = "no check";
  rows[4].check = "";
  return Body(names, rows);
}

std::string Malformed() {
  std::vector<std::string> names = FirstNames(62);
  names.emplace_back("not_a_column");
  const Row fe{"fe_0", "FRONTEND", 0, "OPEN", ""};
  // Without HAProxy's trailing commas: 63 columns.
  std::string body;
  for (char c : Body(names, {fe, fe})) {
    if (c == '\n' && !body.empty() && body.back() == ',') body.pop_back();
    body.push_back(c);
  }
  body += "\n\n\n";
  for (int i = 0; i < 103; ++i) body += "1,";
  body += "1\n";
  return body;
}

class mockClient final : public HAProxyAPI {
 public:
  explicit mockClient(Config endpoint) : endpoint_(std::move(endpoint)) {}
  Result<std::unique_ptr<Stream>> Fetch() override {
    std::string body = Sample(endpoint_.Endpoint.String());
    if (body.empty()) return Fail("no data");
    return StringStream(std::move(body));
  }

 private:
  const Config endpoint_;
};

class mockCreator final : public HAProxyAPIClientCreator {
 public:
  std::unique_ptr<HAProxyAPI> Create(const Config& endpoint) const override {
    return std::make_unique<mockClient>(endpoint);
  }
};

}  // namespace

std::string Sample(std::string_view key) {
  if (key == "mock://v1.5.19") return V1_5_19();
  if (key == "mock://v1.7") return V1_7();
  if (key == "mock://v2.3") return V2_3();
  if (key == "???") return Malformed();
  return "";  // mock://v1.9, !!! and every other key
}

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator() {
  return std::make_shared<mockCreator>();
}

}  // namespace zelk::plugins::haproxy::client::mock
