#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/mock/mock.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "plugins/zelk-plugin-collector-haproxy/haproxy/parser/parser.h"

namespace zelk::plugins::haproxy::haproxy::client::mock {
namespace {

using Cells = std::map<std::string_view, std::string>;

// A page of `named` columns of the list and one empty name after them, each row as wide.
class pageWriter {
 public:
  explicit pageWriter(size_t named) : named_(named) {
    const auto& columns = parser::statColumns();
    text_ = "# ";
    for (size_t i = 0; i < named_; ++i) text_ += fmt::format("{},", columns[i]);
  }

  void Row(std::string_view px, std::string_view sv, const Cells& cells) {
    const auto& columns = parser::statColumns();
    text_ += fmt::format("\n{},{}", px, sv);
    for (size_t i = 2; i <= named_; ++i) {
      text_ += ',';
      if (i == named_) break;  // the unnamed column stays empty
      const auto it = cells.find(columns[i]);
      if (it != cells.end()) text_ += it->second;
    }
  }

  std::string Done() && { return std::move(text_); }

 private:
  const size_t named_;
  std::string text_;
};

Cells Common(int i, std::string_view status, int type) {
  return {{"scur", std::to_string(i % 7)},
          {"smax", std::to_string(10 + i % 13)},
          {"slim", "2000"},
          {"stot", std::to_string(1000 + 37 * i)},
          {"bin", std::to_string(52000 + 811 * i)},
          {"bout", std::to_string(913000 + 4127 * i)},
          {"dreq", "0"},
          {"dresp", "0"},
          {"status", std::string(status)},
          {"pid", "1"},
          {"iid", std::to_string(1 + i / 16)},
          {"sid", std::to_string(i % 16)},
          {"type", std::to_string(type)},
          {"rate", std::to_string(i % 5)},
          {"rate_max", std::to_string(20 + i % 9)},
          {"hrsp_2xx", std::to_string(900 + 31 * i)},
          {"hrsp_4xx", std::to_string(i % 11)},
          {"hrsp_5xx", std::to_string(i % 3)},
          {"req_tot", std::to_string(950 + 33 * i)},
          {"cli_abrt", "0"},
          {"srv_abrt", "0"},
          {"lastsess", i % 4 == 0 ? "-1" : std::to_string(i % 60)},
          {"qtime", "0"},
          {"ctime", std::to_string(i % 4)},
          {"rtime", std::to_string(2 + i % 17)},
          {"ttime", std::to_string(40 + i % 50)},
          {"mode", "http"}};
}

Cells Server(int i) {
  static constexpr std::string_view kStatus[] = {"UP", "UP", "DOWN", "UP 2/3", "UP"};
  static constexpr std::string_view kCheck[] = {"L7OK", "L7OK", "L4CON", "* L4OK", "L7OKC"};
  Cells c = Common(i, kStatus[i % 5], 2);
  c.insert({{"qcur", "0"},
            {"qmax", "0"},
            {"weight", "1"},
            {"act", "1"},
            {"bck", "0"},
            {"chkfail", std::to_string(i % 3)},
            {"chkdown", std::to_string(i % 2)},
            {"lastchg", std::to_string(3600 + i)},
            {"downtime", i % 5 == 2 ? "120" : "0"},
            {"throttle", ""},
            {"lbtot", std::to_string(800 + 29 * i)},
            {"check_status", std::string(kCheck[i % 5])},
            {"check_code", i % 5 == 2 ? "" : "200"},
            {"check_duration", std::to_string(1 + i % 4)},
            {"hanafail", "0"},
            {"last_chk", i % 5 == 2 ? "Connection refused" : "OK"},
            {"check_desc", "Layer7 check passed"},
            {"check_rise", "2"},
            {"check_fall", "3"},
            {"check_health", i % 5 == 2 ? "0" : "4"},
            {"addr", fmt::format("10.0.{}.{}:8080", i / 250, 1 + i % 250)}});
  return c;
}

Cells Backend(int i) {
  Cells c = Common(i, "UP", 1);
  c.insert({{"qcur", "0"},
            {"qmax", "0"},
            {"weight", "12"},
            {"act", "12"},
            {"bck", "0"},
            {"chkdown", "0"},
            {"lastchg", std::to_string(86400 + i)},
            {"downtime", "0"},
            {"lbtot", std::to_string(9000 + 61 * i)},
            {"algo", "roundrobin"},
            {"cookie", "SRV"}});
  return c;
}

Cells Frontend(int i) {
  Cells c = Common(i, "OPEN", 0);
  c.insert({{"req_rate", std::to_string(i % 6)}, {"req_rate_max", std::to_string(30 + i)}});
  return c;
}

std::string BuildV17() {
  pageWriter page(83);
  int row = 0;
  for (int f = 0; f < 6; ++f) page.Row(fmt::format("fe_{}", f), "FRONTEND", Frontend(row++));
  int server = 0;
  for (int b = 0; b < 7; ++b) {
    const std::string px = fmt::format("be_{}", b);
    const int servers = b < 3 ? 13 : 12;  // 87 in all
    for (int s = 0; s < servers; ++s) {
      page.Row(px, fmt::format("srv_{}", s), Server(server++));
      ++row;
    }
    page.Row(px, "BACKEND", Backend(row++));
  }
  return std::move(page).Done();
}

std::string BuildV1519() {
  pageWriter page(62);
  int row = 0;
  // Two frontends with two listeners each.
  for (int f = 0; f < 2; ++f) {
    const std::string px = fmt::format("www_{}", f);
    page.Row(px, "FRONTEND", Frontend(row++));
    for (int l = 0; l < 2; ++l) {
      Cells c = Common(row++, "OPEN", 3);
      page.Row(px, fmt::format("sock-{}", l + 1), c);
    }
  }
  // 22 backends, the first four with servers (26 in all).
  int server = 0;
  for (int b = 0; b < 22; ++b) {
    const std::string px = fmt::format("app_{}", b);
    const int servers = b < 4 ? (b < 2 ? 7 : 6) : 0;
    for (int s = 0; s < servers; ++s) {
      page.Row(px, fmt::format("node{}", s + 1), Server(server++));
      ++row;
    }
    page.Row(px, "BACKEND", Backend(row++));
  }
  return std::move(page).Done();
}

class cli final : public endpointClient {
 public:
  explicit cli(Config cfg) : endpointClient(std::move(cfg)) {}

  Result<std::unique_ptr<Stream>> Fetch() override {
    const std::string url = cfg_.Endpoint.String();
    if (url == "mock://v1.7") return MemoryStream(PageV17());
    if (url == "mock://v1.5.19") return MemoryStream(PageV1519());
    return Fail("no data");
  }
};

}  // namespace

std::string_view PageV17() {
  static const std::string* page = new std::string(BuildV17());
  return *page;
}

std::string_view PageV1519() {
  static const std::string* page = new std::string(BuildV1519());
  return *page;
}

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator() { return NewCreatorOf<cli>(); }

}  // namespace zelk::plugins::haproxy::haproxy::client::mock
