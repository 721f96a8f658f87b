// The only file of this room that includes Boost.Beast.
#include "pkg/httpserver/http_server.h"

#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/log/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/recovery/recovery.h"

namespace zelk::pkg::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Every wait on a peer ends: an idle or slow connection is closed after this long.
constexpr std::chrono::seconds kIoTimeout(30);
// Requests handled at once; more are answered 503.
constexpr size_t kMaxRunningHandlers = 16;
// After a failed accept (no descriptor left, say) the next one waits, from this long up to a
// second, so that a full descriptor table is not met with a busy loop.
constexpr std::chrono::milliseconds kFirstAcceptPause(5);
constexpr std::chrono::milliseconds kMaxAcceptPause(1000);

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Session;

}  // namespace

struct HttpServer::Impl {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer accept_pause{io};
  std::chrono::milliseconds next_pause = kFirstAcceptPause;
  HttpHandler handler;
  std::stop_source stop;
  std::jthread io_thread;

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex workers_mu;
  std::list<Worker> workers;
  bool stopping = false;

  void Accept();
  void Dispatch(std::shared_ptr<Session> session, HttpRequest request);
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl* server)
      : stream_(std::move(socket)), server_(server) {}

  void Read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(kIoTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void Write(HttpResponse r) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), version_);
    bool has_type = false;
    for (auto& [k, v] : r.headers) {
      if (beast::iequals(k, "Content-Type")) has_type = true;
      res->set(k, v);
    }
    if (!has_type) res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    stream_.expires_after(kIoTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !self->keep_alive_) {
                          self->Close();
                          return;
                        }
                        self->Read();
                      });
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) {
      Close();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    HttpRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = request.target.substr(q + 1);
    server_->Dispatch(shared_from_this(), std::move(request));
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl* server_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

}  // namespace

void HttpServer::Impl::Accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      pkg::log::Entry().With("error", ec.message()).Debug("accepting an HTTP connection failed");
      accept_pause.expires_after(next_pause);
      next_pause = std::min(next_pause * 2, kMaxAcceptPause);
      accept_pause.async_wait([this](beast::error_code waited) {
        if (waited != net::error::operation_aborted) Accept();
      });
      return;
    }
    next_pause = kFirstAcceptPause;
    std::make_shared<Session>(std::move(socket), this)->Read();
    Accept();
  });
}

void HttpServer::Impl::Dispatch(std::shared_ptr<Session> session, HttpRequest request) {
  std::lock_guard lock(workers_mu);
  if (stopping) return;
  for (auto it = workers.begin(); it != workers.end();) {
    it = it->done->load() ? workers.erase(it) : std::next(it);
  }
  if (workers.size() >= kMaxRunningHandlers) {
    net::post(session->executor(), [session] {
      session->Write(HttpResponse{.status = 503, .headers = {}, .body = "too many requests\n"});
    });
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_token token = stop.get_token();
  std::jthread thread = pkg::recovery::Go(
      "http-handler", pkg::log::Entry(),
      [this, session, request = std::move(request), done, token] {
        std::optional<HttpResponse> response;
        pkg::recovery::Set(pkg::log::Entry(), "http-handler",
                           [&] { response = handler(request, token); });
        if (!response)
          response = HttpResponse{.status = 500, .headers = {}, .body = "internal error\n"};
        net::post(session->executor(),
                  [session, r = std::move(*response)]() mutable { session->Write(std::move(r)); });
        done->store(true);
      });
  workers.push_back(Worker{std::move(thread), done});
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->workers_mu);
    impl_->stopping = true;
  }
  impl_->stop.request_stop();
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  impl_->workers.clear();  // joins; their replies go nowhere now
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host,
                                                       const std::string& port) {
  auto impl = std::make_unique<Impl>();
  const std::string target = pkg::netutil::JoinHostPort(host, port);
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Failf("listen tcp {}: {}", target, ec ? Lower(ec.message()) : "no address");
  }
  const tcp::endpoint endpoint = results.begin()->endpoint();
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (ec) return Failf("listen tcp {}: bind: {}", target, Lower(ec.message()));
  impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: listen: {}", target, Lower(ec.message()));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::Serve(HttpHandler handler) {
  impl_->handler = std::move(handler);
  impl_->Accept();
  impl_->io_thread =
      pkg::recovery::Go("http-server", pkg::log::Entry(), [impl = impl_.get()] { impl->io.run(); });
}

std::string HttpServer::Address() const {
  beast::error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  return pkg::netutil::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::string HttpServer::Host() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).address().to_string();
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace zelk::pkg::httpserver
