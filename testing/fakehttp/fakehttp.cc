/*
 * Runs a small HTTP/1.1 server whose replies come from a handler, with faults such as silence or
 * truncated bodies on request. The Start functions set up a listening socket and a wake pipe, then
 * an acceptor thread gives each connection its own thread in Serve. Serve parses requests, records
 * them, calls the handler and writes what the Response asks for. mu_ guards the records, open
 * descriptors, threads and TLS context shared between these threads. The destructor wakes and
 * joins them before it frees what they use. IssueCertificate runs openssl to make certificates for
 * the TLS variant.
 */
#include "testing/fakehttp/fakehttp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <filesystem>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "pkg/sslerrors/sslerrors.h"
#include "testing/certs/certs.h"

namespace zelk::testing::fakehttp {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error result; without it SIGPIPE would
    // by default end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t Read(char* buf, size_t n) const {
    if (ssl == nullptr) return ::recv(fd, buf, n, 0);
    const int r = SSL_read(ssl, buf, static_cast<int>(n));
    // Folds every TLS end or error into -1. recv may also return 0 at end of stream, so the caller
    // must treat any result of 0 or less as the end.
    return r > 0 ? r : -1;
  }
  bool Write(std::string_view data) const {
    if (ssl == nullptr) return WriteAll(fd, data);
    while (!data.empty()) {
      const int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (r <= 0) return false;
      data.remove_prefix(static_cast<size_t>(r));
    }
    return true;
  }
};

}  // namespace

std::string Request::Header(const std::string& name) const {
  // Serve stores the names in lower case, so lowering the argument makes the lookup independent of
  // case. An absent header and an empty one both give "".
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

Result<std::unique_ptr<Server>> Server::Start(Handler handler, const std::string& ip) {
  std::unique_ptr<Server> s(new Server());
  s->handler_ = std::move(handler);
  s->ip_ = ip;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return Failf("bad address {}", ip);
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // From here on an early return destroys the Server, whose destructor closes just what was
  // opened: the descriptors start at -1 and the acceptor is not yet joinable.
  if (s->listen_fd_ < 0) return Failf("socket: {}", std::strerror(errno));
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(s->listen_fd_, 64) != 0) {
    return Failf("bind: {}", std::strerror(errno));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // sin_port was left 0, which lets the system pick a port; getsockname has put the chosen one
  // into addr.
  s->port_ = ntohs(addr.sin_port);
  // The pipe must exist before the acceptor starts, because AcceptLoop polls its read end.
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

Result<std::unique_ptr<Server>> Server::StartUnix(const std::string& path, Handler handler) {
  std::unique_ptr<Server> s(new Server());
  s->handler_ = std::move(handler);
  s->unix_path_ = path;
  s->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Failf("socket: {}", std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the copy below includes the terminating NUL.
  if (path.size() >= sizeof(addr.sun_path)) return Fail("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(s->listen_fd_, 64) != 0) {
    return Failf("bind {}: {}", path, std::strerror(errno));
  }
  if (::pipe2(s->wake_, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

Result<std::unique_ptr<Server>> Server::StartTLS(const std::string& cert_file,
                                                 const std::string& key_file, Handler handler,
                                                 const std::string& ip) {
  // TLS writes to a client that hung up (one refusing the certificate, say) would raise
  // SIGPIPE, which plain writes avoid with MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Failf("tls: {}", pkg::sslerrors::Text(""));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The error text is taken before the context is freed, so that the cleanup cannot disturb the
    // OpenSSL error queue.
    const std::string err = pkg::sslerrors::Text("");
    SSL_CTX_free(ctx);
    return Failf("tls: loading {} and {}: {}", cert_file, key_file, err);
  }
  auto s = Start(std::move(handler), ip);
  if (!s) {
    // The context belongs to this function until it is stored in tls_; from then on the destructor
    // frees it.
    SSL_CTX_free(ctx);
    return s;
  }
  // The acceptor only reads tls_ when a connection arrives, after this store.
  std::lock_guard lock((*s)->mu_);
  (*s)->tls_ = ctx;
  return s;
}

Server::~Server() {
  // Set before mu_ is taken. The acceptor checks it again under the same mutex, so a connection is
  // either already in open_fds_ and shut down below, or closed by the acceptor.
  stopping_ = true;
  // Nobody reads this byte, so the pipe stays readable and wakes the acceptor as well as every
  // silent connection.
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  {
    std::lock_guard lock(mu_);
    // Only shuts the sockets down, which ends blocked reads and writes; each Serve thread closes
    // its own descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor goes first because it appends to threads_, which must not change during the next
  // loop.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
  // Safe to free only after the joins, as the Serve threads make their TLS sessions from this
  // context.
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string Server::URL() const {
  if (!unix_path_.empty()) return "http+unix://" + unix_path_;
  std::lock_guard lock(mu_);
  return fmt::format("{}://{}:{}", tls_ != nullptr ? "https" : "http", ip_, port_);
}

std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // There is no timeout, so an idle acceptor depends on the wake pipe to notice the end.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    const int n = connections_++;
    // The lock is still held, so the new thread waits at its first use of mu_ until the
    // bookkeeping here is complete.
    threads_.emplace_back([this, fd, n] { Serve(fd, n); });
  }
}

void Server::Serve(int fd, int connection) {
  Conn conn{fd, nullptr};
  SSL_CTX* tls = nullptr;
  {
    std::lock_guard lock(mu_);
    tls = tls_;
  }
  if (tls != nullptr) {
    conn.ssl = SSL_new(tls);
    SSL_set_fd(conn.ssl, fd);
    // A failed handshake leaves no request and is not counted in handshakes_, though connections_
    // has already counted it.
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      goto done;
    }
    ++handshakes_;
  }
  {
    // Lives as long as the connection: bytes read beyond one request stay here and begin the next.
    // The enclosing block lets the goto above jump past these initialised variables, which C++
    // would otherwise forbid.
    std::string buf;
    auto fill = [&]() {
      char chunk[65536];
      ssize_t n = conn.Read(chunk, sizeof(chunk));
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    };
    while (!stopping_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) goto done;
        // What is not a request line (a TLS handshake, say) gets the answer of a plain server.
        if (!buf.empty() && !std::isupper(static_cast<unsigned char>(buf[0]))) {
          conn.Write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
          goto done;
        }
      }
      {
        Request req;
        req.connection = connection;
        std::string head = buf.substr(0, end);
        // Drops the head and the 4 bytes of the blank line that ends it, leaving the start of the
        // body.
        buf.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        size_t sp1 = first.find(' ');
        size_t sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4, "/a?b=1". It then splits at the "?" into path "/a" and query "b=1".
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          size_t e = head.find("\r\n", pos);
          if (e == std::string::npos) e = head.size();
          std::string line = head.substr(pos, e - pos);
          if (size_t colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.header_names.push_back(line.substr(0, colon));
            // A repeated header keeps its last value here, while header_names lists each
            // occurrence.
            req.headers[Lower(line.substr(0, colon))] = value;
          }
          pos = e + 2;
        }
        // Without a Content-Length the body is taken as empty.
        size_t length = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
          length = std::stoul(it->second);
        }
        while (buf.size() < length) {
          if (!fill()) goto done;
        }
        req.body = buf.substr(0, length);
        buf.erase(0, length);
        {
          std::lock_guard lock(mu_);
          // Recorded before the handler runs, so a client that has its reply can count on finding
          // the request in Requests(). The lock is released first, which lets the handler call
          // Requests() itself.
          requests_.push_back(req);
        }
        Response resp = handler_(req);
        if (resp.silent) {
          // Waits for the destructor rather than the client: the connection stays open even if the
          // client gives up. The timeout has stopping_ looked at again at least about once a
          // second.
          pollfd p = {wake_[0], POLLIN, 0};
          while (!stopping_) ::poll(&p, 1, 1000);
          goto done;
        }
        if (resp.raw) {
          conn.Write(*resp.raw);
          goto done;
        }
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
        if (!resp.content_type.empty()) out += "Content-Type: " + resp.content_type + "\r\n";
        for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
        // With no length announced, the client can find the end of the body only by the connection
        // closing.
        if (resp.close_after) {
          out += "Connection: close\r\n\r\n" + resp.body;
          conn.Write(out);
          goto done;
        }
        if (resp.status != 204 && resp.status != 304) {
          // With a body of 10 bytes and missing_bytes of 5, 15 are announced and 10 sent; the
          // connection then closes and the client sees a short reply.
          out += fmt::format("Content-Length: {}\r\n", resp.body.size() + resp.missing_bytes);
        }
        out += "\r\n" + resp.body;
        if (!conn.Write(out) || resp.missing_bytes > 0) goto done;
      }
    }
  }
done:
  // The TLS closing message needs a working socket, so it goes before the socket is shut down.
  if (conn.ssl != nullptr) {
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  // Forgotten before it is closed, both under the lock. Otherwise the destructor could shut down
  // an unrelated descriptor that had been given the same number.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

Handler Route(std::string method, std::string path, int status) {
  return [method = std::move(method), path = std::move(path), status](const Request& r) {
    // The path is compared without its query, and both answers have an empty body.
    return Response{.status = r.method == method && r.path == path ? status : 404};
  };
}

Result<IssuedCertificate> IssueCertificate(const CertificateSpec& spec) {
  IssuedCertificate out{spec.dir + "/" + spec.name + ".crt", spec.dir + "/" + spec.name + ".key"};
  const std::string csr = spec.dir + "/" + spec.name + ".csr";
  const std::string ext = spec.dir + "/" + spec.name + ".ext";
  {
    FILE* f = std::fopen(ext.c_str(), "w");
    if (f == nullptr) return Failf("write {}: {}", ext, std::strerror(errno));
    // openssl x509 takes the extensions from this file, so the names and the server usage need not
    // be in the signing request.
    std::fprintf(f,
                 "basicConstraints = critical, CA:FALSE\n"
                 "keyUsage = critical, digitalSignature, keyEncipherment\n"
                 "extendedKeyUsage = serverAuth\n");
    if (!spec.subject_alt_names.empty()) {
      std::fprintf(f, "subjectAltName = %s\n", spec.subject_alt_names.c_str());
    }
    std::fclose(f);
  }
  // Gives one error result for both a program that could not be run and one that exits non-zero;
  // the latter carries its output.
  auto run = [](std::vector<std::string> args) -> Result<void> {
    std::string output;
    auto status = certs::RunProgram(args, &output);
    if (!status) return Unexpected(status.error());
    if (*status != 0) return Failf("{} {} failed: {}", args[0], args[1], output);
    return {};
  };
  // Makes a new P-256 key, unencrypted because of -nodes so the server can load it without a
  // passphrase, and a request for it.
  if (auto r = run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key, "-out", csr,
                    "-subj", "/CN=" + spec.name});
      !r) {
    return Unexpected(r.error());
  }
  // A negative validity makes a certificate whose end lies before its start: expired now.
  if (auto r = run({"openssl", "x509", "-req", "-in", csr, "-CA", spec.ca_cert, "-CAkey",
                    spec.ca_key, "-CAcreateserial", "-out", out.cert, "-days",
                    spec.expired ? "-1" : "2", "-extfile", ext});
      !r) {
    return Unexpected(r.error());
  }
  std::error_code ec;
  // The error code overload does not throw, and its result is ignored: a leftover work file does
  // not spoil the certificate.
  std::filesystem::remove(csr, ec);
  std::filesystem::remove(ext, ec);
  return out;
}

}  // namespace zelk::testing::fakehttp
