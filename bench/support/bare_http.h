// What the REST benchmarks share: the bare Boost.Beast server they are read against, and the
// keep-alive clients of our own that load a server with GETs, and their flag and CPU helpers.
//
//   BareSyncServer<net::ip::tcp> bare({net::ip::address_v4::loopback(), 0}, std::string(kBody));
//   double rps = LoadGet("", bare.Endpoint().port(), "/v3/plugins", 8, 2);
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace zelk::bench {

// Beast's synchronous server, one thread per connection (as ours serves), answering every request
// with 200, a JSON `body` and "Version: 3". Its threads end with the program.
template <class Protocol>
class BareSyncServer {
 public:
  BareSyncServer(typename Protocol::endpoint ep, std::string body)
      : acceptor_(io_, ep), body_(std::move(body)) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    std::thread([this] {
      for (;;) {
        beast::error_code ec;
        typename Protocol::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([s = std::move(s), body = body_]() mutable {
          beast::flat_buffer buffer;
          for (;;) {
            beast::error_code ec;
            http::request<http::string_body> req;
            http::read(s, buffer, req, ec);
            if (ec) return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json; charset=utf-8");
            res.set("Version", "3");
            res.body() = body;
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(s, res, ec);
            if (ec || !req.keep_alive()) return;
          }
        }).detach();
      }
    }).detach();
  }
  typename Protocol::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

 private:
  boost::asio::io_context io_;
  typename Protocol::acceptor acceptor_;
  std::string body_;
};

// A client connection to the Unix socket `unix_path`, or, when it is empty, to 127.0.0.1:`port`
// (without Nagle's delay); -1 when it cannot be made.
int Connect(const std::string& unix_path, int port);

// Sends one request and reads one whole answer (Content-Length framed) on `fd`, keeping bytes of
// the next answer in `buf`; the answer's body, or nothing when the connection failed.
std::optional<std::string> Exchange(int fd, const std::string& request, std::string& buf);

// Requests per second of "GET `path`" over `seconds`, from `conns` keep-alive connections (one
// thread each) to the server `Connect(unix_path, port)` reaches.
double LoadGet(const std::string& unix_path, int port, const std::string& path, int conns,
               int seconds);

// The numbers of a comma-separated flag value such as "1,8".
std::vector<int> ParseList(const char* s);

// User and system CPU seconds this process has used so far.
double CpuSeconds();

}  // namespace zelk::bench
