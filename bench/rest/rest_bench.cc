// Requests per second of a trivial JSON route through the REST server, against a bare Boost.Beast
// server answering the same bytes, on a Unix socket and on loopback TCP, in the same run. The
// load comes from keep-alive clients of our own (one thread per connection), and, for TCP, from
// wrk when it is installed.
//
//   zelk_bench_rest [--seconds 2] [--rounds 3] [--connections 1,8] [--beast-threads 4]
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/support/bare_http.h"
#include "mgmt/rest/server/server.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using zelk::bench::ParseList;

// All three servers answer with this one body, so a gap between the figures comes from how they
// serve it and not from the payload.
constexpr std::string_view kBody =
    R"([{"name":"mock","version":"1.0.0","type":"collector","signed":false,"status":"loaded"}])";
constexpr std::string_view kPath = "/v3/plugins";

// The route our server serves.
class BenchAPI : public zelk::mgmt::rest::api::API {
 public:
  // The one route below reads no manager, so whatever the server binds here is dropped.
  void BindConfigManager(std::shared_ptr<zelk::mgmt::rest::api::Config>) override {}
  void BindMetricManager(std::shared_ptr<zelk::mgmt::rest::api::Metrics>) override {}
  void BindPluginManager(zelk::scheduler::workflow::TaskVersion,
                         std::shared_ptr<zelk::mgmt::rest::api::Plugins>) override {}
  void BindTaskManager(std::shared_ptr<zelk::mgmt::rest::api::Tasks>) override {}
  std::vector<zelk::mgmt::rest::api::Route> GetRoutes() override {
    return {{.Method = "GET",
             .Path = std::string(kPath),
             .Handle = [](zelk::mgmt::rest::api::ResponseWriter& w, zelk::mgmt::rest::api::Request&,
                          const zelk::mgmt::rest::api::Params&) {
               // Headers go in before the status and body. BareSession::Answer sets the same two,
               // so that both answers carry them.
               w.Headers().Set("Content-Type", "application/json; charset=utf-8");
               w.Headers().Set("Version", "3");
               w.WriteHeader(200);
               (void)w.Write(kBody);
             }}};
  }
};

// The baseline: Beast's asynchronous server, a few I/O threads, no limits, no middleware.
template <class Protocol>
class BareSession : public std::enable_shared_from_this<BareSession<Protocol>> {
 public:
  // The session must already be held by a shared_ptr when Read is called, because Read takes
  // shared_from_this().
  explicit BareSession(typename Protocol::socket s) : socket_(std::move(s)) {}
  // Reads one request and passes on to Answer, which calls Read again once its write is done. One
  // operation is pending at a time, so the members need no lock. On an error, such as the client
  // closing, no new operation starts, the last reference goes with the handler, and the socket
  // closes with the session.
  void Read() {
    // Beast wants an empty message to read into; fields and body of the previous request must not
    // remain.
    req_ = {};
    // buffer_ is not cleared between requests: bytes read past the end of one request belong to
    // the next.
    http::async_read(socket_, buffer_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->Answer();
                     });
  }

 private:
  void Answer() {
    res_ = {};
    res_.result(http::status::ok);
    res_.version(req_.version());
    res_.set(http::field::content_type, "application/json; charset=utf-8");
    res_.set("Version", "3");
    res_.body() = std::string(kBody);
    // Comes after version(), since how keep-alive is expressed depends on it: HTTP/1.1 keeps the
    // connection by default, 1.0 needs a header for it.
    res_.keep_alive(req_.keep_alive());
    // Sets Content-Length from the body, so it has to follow the body. Without a length a client
    // on a kept connection could not tell where the answer ends.
    res_.prepare_payload();
    // res_ is a member and not a local because the write refers to it until it completes.
    http::async_write(socket_, res_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        // When the client asked to close, nothing is started here, and the session
                        // ends with this handler.
                        if (!ec && self->req_.keep_alive()) self->Read();
                      });
  }

  typename Protocol::socket socket_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// The sessions are not recorded here: each lives through its own pending handlers. No strand is
// needed although several threads run io_, since one accept is pending at a time and each session
// has a single operation under way.
template <class Protocol>
class BareServer {
 public:
  BareServer(typename Protocol::endpoint ep, int threads) : acceptor_(io_, ep) {
    // The first accept is queued before the threads start: run() returns at once when the context
    // has no work.
    Accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BareServer() {
    // Accept queues itself again each time, so run() would not come back by itself and the joins
    // would hang without the stop.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // For TCP bound to port 0 this gives the port the kernel picked.
  typename Protocol::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, typename Protocol::socket s) {
      if (!ec) std::make_shared<BareSession<Protocol>>(std::move(s))->Read();
      Accept();
    });
  }

  // Declared before acceptor_, which is built on it and has to be destroyed first.
  net::io_context io_;
  typename Protocol::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// wrk's requests per second for a TCP URL; 0 when wrk is not there.
double Wrk(int port, int conns, int seconds) {
  // wrk wants at least one connection per thread: 1 connection runs on 1 thread, 8 connections on
  // 4. The redirect hides the shell's message when wrk is not found.
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s http://127.0.0.1:{}{} 2>/dev/null",
                                      std::min(conns, 4), conns, seconds, port, kPath);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rps = 0;
  // Lines of another form leave rps as it is. Without wrk the shell still starts but prints no
  // such line, so the result stays 0.
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::sscanf(line, "Requests/sec: %lf", &rps);
  }
  ::pclose(p);
  return rps;
}

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  int seconds = 2;
  int beast_threads = 4;
  int rounds = 3;
  std::vector<int> conn_counts = {1, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--connections") {
      conn_counts = ParseList(argv[i + 1]);
    } else if (flag == "--rounds") {
      // At least one round, because the median below indexes into the results.
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--beast-threads") {
      beast_threads = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds N] [--rounds N] [--connections 1,8] [--beast-threads N]\n",
                   argv[0]);
      return 2;
    }
  }
  zelk::pkg::log::Default()->SetLevel(zelk::pkg::log::Level::kWarning);

  // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zelk-bench-rest-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string ours_sock = dir + "/ours.sock";
  const std::string bare_sock = dir + "/bare.sock";

  // A failure ends the program, so callers get a running server and need no check.
  auto make = [](const std::string& addr) {
    zelk::mgmt::rest::server::Config cfg = zelk::mgmt::rest::server::GetDefaultConfig();
    cfg.Addr = addr;
    auto s = zelk::mgmt::rest::server::Server::New(cfg, [](const auto&) {
      return std::vector<std::shared_ptr<zelk::mgmt::rest::api::API>>{std::make_shared<BenchAPI>()};
    });
    if (!s || !(*s)->Start()) {
      std::fprintf(stderr, "cannot start the REST server\n");
      std::exit(1);
    }
    return *s;
  };
  auto ours_unix = make("unix://" + ours_sock);
  // Port 0 lets the kernel choose a free port; it is read back with Port() once the server is up.
  auto ours_tcp = make("tcp://127.0.0.1:0");
  BareServer<net::local::stream_protocol> bare_unix(
      net::local::stream_protocol::endpoint(bare_sock), beast_threads);
  BareServer<net::ip::tcp> bare_tcp(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0),
                                    beast_threads);
  const std::string sync_sock = dir + "/sync.sock";
  // Left running until the program ends: its threads are detached.
  auto* sync_unix = new zelk::bench::BareSyncServer<net::local::stream_protocol>(
      net::local::stream_protocol::endpoint(sync_sock), std::string(kBody));
  auto* sync_tcp = new zelk::bench::BareSyncServer<net::ip::tcp>(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), std::string(kBody));
  const int ours_port = ours_tcp->Port();
  const int bare_port = bare_tcp.Endpoint().port();
  const int sync_port = sync_tcp->Endpoint().port();
  (void)sync_unix;

  std::printf(
      "GET %s, %zu-byte JSON body, %d s per figure, requests per second; bare async Beast "
      "server on %d threads, bare sync one on a thread per connection\n\n",
      std::string(kPath).c_str(), kBody.size(), seconds, beast_threads);
  std::printf("%-6s %-6s %-11s %11s %11s %11s %7s %7s\n", "socket", "conns", "load", "ours",
              "bare async", "bare sync", "/async", "/sync");
  // The last two columns are ours over each baseline: 50000 against 100000 and 40000 prints 0.50
  // and 1.25, so above 1 means ours is faster.
  auto row = [](const char* sock, int conns, const char* load, double o, double a, double y) {
    std::printf("%-6s %-6d %-11s %11.0f %11.0f %11.0f %7.2f %7.2f\n", sock, conns, load, o, a, y,
                o / a, o / y);
    // With the defaults a row takes about 18 s (3 servers, 3 rounds, 2 s each), so it is pushed
    // out at once even into a pipe.
    std::fflush(stdout);
  };
  // Rounds alternate the three servers so that a change in the machine's load hits all of them;
  // each figure is the median of its rounds.
  auto measure = [&](const char* sock, int conns, const char* load,
                     const std::function<double(int which)>& run) {
    // The index given to run is 0 for ours, 1 for the asynchronous baseline and 2 for the
    // synchronous one; socks and ports below must keep that order.
    std::vector<double> o, a, y;
    for (int r = 0; r < rounds; ++r) {
      o.push_back(run(0));
      a.push_back(run(1));
      y.push_back(run(2));
    }
    // Sorts a copy. Three rounds give index 1, the middle one; an even count gives the upper of
    // the two middle values, as index 2 of 4.
    auto mid = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    row(sock, conns, load, mid(o), mid(a), mid(y));
  };
  for (int conns : conn_counts) {
    const std::string socks[] = {ours_sock, bare_sock, sync_sock};
    const int ports[] = {ours_port, bare_port, sync_port};
    measure("unix", conns, "own client", [&](int w) {
      return zelk::bench::LoadGet(socks[w], 0, std::string(kPath), conns, seconds);
    });
    measure("tcp", conns, "own client", [&](int w) {
      return zelk::bench::LoadGet("", ports[w], std::string(kPath), conns, seconds);
    });
    // A one-second trial with one connection tells whether wrk can be used; 0 leaves out the wrk
    // row.
    if (Wrk(ours_port, 1, 1) > 0) {
      measure("tcp", conns, "wrk", [&](int w) { return Wrk(ports[w], conns, seconds); });
    }
  }
  ours_unix->Stop();
  ours_tcp->Stop();
  std::filesystem::remove_all(dir);
  // std::_Exit flushes no stdio buffers and runs no destructors, so the output has to be flushed
  // by hand.
  std::fflush(stdout);
  // The synchronous baseline's threads are still blocked in their sockets.
  std::_Exit(0);
}
