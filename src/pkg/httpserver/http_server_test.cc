#include "pkg/httpserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pkg/httpserver/pprof.h"

namespace zelk::pkg::httpserver {
namespace {

// Sends `request` to 127.0.0.1:`port` and reads until the server closes (or 10 s pass).
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

TEST(HttpServerTest, ServesOnTheBoundAddressAndBoundsRequests) {
  auto server = HttpServer::Listen("127.0.0.1", "0");
  ASSERT_TRUE(server) << server.error().Text();
  const uint16_t port = (*server)->Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ((*server)->Host(), "127.0.0.1");
  EXPECT_EQ((*server)->Address(), "127.0.0.1:" + std::to_string(port));
  (*server)->Serve([](const HttpRequest& r, std::stop_token) {
    if (IsProfilingPath(r.path)) return ProfilingPages(r, std::stop_token());
    return HttpResponse{.status = 200, .headers = {}, .body = r.method + " " + r.target};
  });

  std::string ok = Exchange(port,
                            "POST /stats?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                            "Content-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nPOST /stats?x=1")) << ok;

  std::string cmdline = Exchange(port,
                                 "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: a\r\n"
                                 "Connection: close\r\n\r\n");
  EXPECT_TRUE(cmdline.starts_with("HTTP/1.1 200 OK\r\n")) << cmdline;
  EXPECT_NE(cmdline.find("zelk_pkg_httpserver_test"), std::string::npos) << cmdline;

  // Headers over 16 KiB and bodies over 64 KiB end the connection without an answer.
  std::string big_header =
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(Exchange(port, big_header), "");
  std::string big_body =
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b');
  EXPECT_EQ(Exchange(port, big_body), "");

  // Once the server is gone, nothing listens on the port.
  server->reset();
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), "");
}

}  // namespace
}  // namespace zelk::pkg::httpserver
