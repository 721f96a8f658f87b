// A scripted HTTP/1.1 server for the client's tests, on a loopback TCP port or a Unix socket. It
// answers what the daemon never does: any status with any body, a reply cut short, a stream that
// is closed by the server, or silence. Every request is recorded.
//
//   auto s = Server::Start([](const Request& r) {
//     if (r.path == "/v3/plugins") return Response{.status = 204};
//     return Response{.silent = true};                 // never answers
//   });
//   ASSERT_TRUE(s) << s.error().Text();
//   std::string url = (*s)->URL();                     // "http://127.0.0.1:<port>"
//   ... run the client ...
//   std::vector<Request> seen = (*s)->Requests();
//
// Connections are kept alive between requests. Destroying the server closes every connection,
// silent ones included, and joins its threads.
//
// StartTLS serves HTTPS with a certificate and key handed in (testing/certs makes them, or
// IssueCertificate below for names and dates of the test's choosing):
//
//   auto s = Server::StartTLS(certs->server.cert, certs->server.key, handler);
//   std::string url = (*s)->URL();                     // "https://127.0.0.1:<port>"
//   ... a handshake the client refuses leaves Requests() empty; Handshakes() counts them ...
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zelk::testing::fakehttp {

struct Request {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // before "?", not decoded
  std::string query;                           // after "?"
  std::map<std::string, std::string> headers;  // names in lower case
  // The header names as the client wrote them, in order.
  std::vector<std::string> header_names = {};
  std::string body = {};
  // Which connection of the server carried it, counted from 0.
  int connection = 0;

  std::string Header(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::string body = {};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Never answer; the connection stays open until the server goes.
  bool silent = false;
  // Write these bytes instead of a reply, then close the connection.
  std::optional<std::string> raw = std::nullopt;
  // Send the body without a length and close the connection after it (a stream the server ends).
  bool close_after = false;
  // Announce this many more body bytes than are sent, then close (a reply cut short).
  size_t missing_bytes = 0;
};

using Handler = std::function<Response(const Request&)>;

// A handler answering `status` to `method` on `path` and 404 to everything else: a service of one
// endpoint, such as the metrics service's POST /v1/measurements.
Handler Route(std::string method, std::string path, int status);

class Server {
 public:
  // Listens on 127.0.0.1 (or another loopback address) at a port of the system's choice.
  static Result<std::unique_ptr<Server>> Start(Handler handler,
                                               const std::string& ip = "127.0.0.1");
  // Listens on a Unix socket at `path`.
  static Result<std::unique_ptr<Server>> StartUnix(const std::string& path, Handler handler);
  // Listens on 127.0.0.1 and speaks TLS (1.2 or later) with the PEM certificate chain and key
  // at these paths.
  static Result<std::unique_ptr<Server>> StartTLS(const std::string& cert_file,
                                                  const std::string& key_file, Handler handler,
                                                  const std::string& ip = "127.0.0.1");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>", "https://127.0.0.1:<port>" with TLS (the address listened on),
  // or "http+unix://<path>" for a socket.
  std::string URL() const;
  int port() const { return port_; }
  std::vector<Request> Requests() const;
  // How many connections were accepted.
  int Connections() const { return connections_; }
  // TLS only: how many handshakes completed (a refused certificate does not count).
  int Handshakes() const { return handshakes_; }

 private:
  Server() = default;
  void AcceptLoop();
  void Serve(int fd, int connection);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string unix_path_;
  std::string ip_ = "127.0.0.1";
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> handshakes_{0};
  SSL_CTX* tls_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A certificate signed by the CA at `ca_cert`/`ca_key`, made with openssl into `dir` under
// `name`: subjectAltName entries as openssl writes them ("DNS:localhost, IP:127.0.0.1") and a
// validity window; `expired` gives one that ended a day ago.
struct CertificateSpec {
  std::string dir;
  std::string name;
  std::string ca_cert;
  std::string ca_key;
  std::string subject_alt_names = "IP:127.0.0.1, DNS:localhost";
  bool expired = false;
};
struct IssuedCertificate {
  std::string cert;
  std::string key;
};
Result<IssuedCertificate> IssueCertificate(const CertificateSpec& spec);

}  // namespace zelk::testing::fakehttp
