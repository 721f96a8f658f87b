/*
 * Runs the client against an "openssl s_server" process on loopback, so the openssl program must
 * be installed. The fixture makes new certificates for each test; a test then starts a Server,
 * builds a context, connects a socket and shakes hands over it. Each socket sits in an Fd declared
 * before its session, so the session is destroyed first and the descriptor is still open at that
 * point. The deadline test uses a bare listener instead, and the settings test needs no
 * connection.
 */
#include "pkg/tlsdial/tlsdial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

#include "testing/certs/certs.h"
#include "testing/process/process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"

namespace zelk::pkg::tlsdial {
namespace {

using namespace std::chrono_literals;
namespace process = ::zelk::testing::process;

// A connected loopback socket to `port`, made non-blocking as the handshake wants, or -1.
int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<in_port_t>(port));
  // The connect itself still blocks, so a returned descriptor is connected; only afterwards is it
  // made non-blocking.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// openssl s_server on loopback answering each line with the line reversed; `verify` is its
// client-certificate switch ("-verify" asks for one, "-Verify" requires one).
struct Server {
  explicit Server(const testing::certs::Certs& certs, const std::string& verify = "-verify") {
    port = testing::support::FreePort();
    auto p = process::Process::Spawn({"openssl", "s_server", "-quiet", "-rev", "-accept",
                                      "127.0.0.1:" + std::to_string(port), "-cert",
                                      certs.server.cert, "-key", certs.server.key, "-CAfile",
                                      certs.ca.cert, verify, "1", "-verify_return_error"});
    // Leaves ready false, which the tests assert on before they connect.
    if (!p) return;
    proc.emplace(std::move(*p));
    // The process needs time to open its port, so connections are tried until one succeeds. Each
    // probe is closed at once without any TLS.
    ready = testing::support::Eventually([&] {
      const int fd = ConnectTo(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    });
  }
  ~Server() {
    // s_server would go on accepting connections for ever, so it is killed; proc is empty if the
    // start failed.
    if (proc) proc->Signal(SIGKILL);
  }
  int port = 0;
  bool ready = false;
  std::optional<process::Process> proc;
};

// Closes the descriptor at the end of the scope, also when an ASSERT returns early; -1 from a
// failed connect is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Far longer than a loopback exchange takes, so a hang ends as a failed test instead of blocking
// the run.
Clock::time_point Soon() { return Clock::now() + 10s; }

class TlsDial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::certs::Certs::Make();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use certs_ without
    // checking it.
    ASSERT_TRUE(c) << c.error().Text();
    certs_.emplace(std::move(*c));
  }
  std::optional<testing::certs::Certs> certs_;
};

TEST_F(TlsDial, VerifiedSessionCarriesDataBothWays) {
  Server server(*certs_);
  ASSERT_TRUE(server.ready);
  // With and without a client certificate, by address and by name.
  struct Case {
    std::string host;
    bool client_cert;
  };
  // The address case exercises the check of the certificate's IP addresses, the name case the
  // check of its DNS names.
  for (const Case& c : {Case{"127.0.0.1", false}, Case{"localhost", true}}) {
    SCOPED_TRACE(c.host);
    ClientOptions o{.ca_file = certs_->ca.cert};
    if (c.client_cert) {
      o.cert_file = certs_->client.cert;
      o.key_file = certs_->client.key;
    }
    auto ctx = NewClientContext(o);
    ASSERT_TRUE(ctx) << ctx.error().Text();
    Fd fd{ConnectTo(server.port)};
    ASSERT_GE(fd.fd, 0);
    auto s = Handshake(**ctx, fd.fd, c.host, c.host, Soon());
    ASSERT_TRUE(s) << s.error().Text();
    size_t written = 0;
    ASSERT_TRUE(s->Write("hello\n", Soon(), {}, &written));
    EXPECT_EQ(written, 6u);
    std::string got;
    char buf[64];
    // The answer may arrive in several reads, so they are joined until the line is complete.
    while (got.find('\n') == std::string::npos) {
      auto n = s->Read(buf, sizeof buf, Soon());
      ASSERT_TRUE(n) << n.error().Text();
      // A closed session reads as 0 bytes; without this the loop would never end.
      ASSERT_GT(*n, 0u);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "olleh\n");
    s->Shutdown();
  }
}

TEST_F(TlsDial, ServerIsCheckedUnlessSkippingIsAsked) {
  Server server(*certs_);
  ASSERT_TRUE(server.ready);
  std::string other_pem;
  {
    // root_cas takes PEM text and not a path, so the file's content is fetched first.
    auto r = process::Run({"cat", certs_->other_ca.cert});
    ASSERT_TRUE(r);
    other_pem = r->out;
  }
  struct Case {
    std::string name;
    ClientOptions options;
    std::string host;
    std::string error;  // empty: the handshake succeeds
  };
  // The two mismatch cases trust the right CA, so only the name or address can fail them. The
  // skipping case has both a foreign CA and a wrong name, so it passes only if neither is
  // enforced.
  const std::vector<Case> cases = {
      {"another CA",
       {.ca_file = certs_->other_ca.cert},
       "127.0.0.1",
       "tls: failed to verify certificate: x509: "},
      {"another CA as text",
       {.root_cas = other_pem},
       "127.0.0.1",
       "tls: failed to verify certificate: x509: "},
      {"no roots at all",
       {.root_cas = std::string()},
       "127.0.0.1",
       "tls: failed to verify certificate"},
      {"system roots", {}, "127.0.0.1", "tls: failed to verify certificate"},
      {"a name the certificate lacks",
       {.ca_file = certs_->ca.cert},
       "example.com",
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"an address the certificate lacks",
       {.ca_file = certs_->ca.cert},
       "127.0.0.2",
       "tls: failed to verify certificate: x509: IP address mismatch"},
      {"skipping with another CA",
       {.ca_file = certs_->other_ca.cert, .insecure_skip_verify = true},
       "example.com",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = NewClientContext(c.options);
    ASSERT_TRUE(ctx) << ctx.error().Text();
    Fd fd{ConnectTo(server.port)};
    ASSERT_GE(fd.fd, 0);
    // "peer" is used in error texts only; the certificate is checked against c.host.
    auto s = Handshake(**ctx, fd.fd, c.host, "peer", Soon());
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().Text().starts_with(c.error)) << s.error().Text();
    }
  }
}

TEST_F(TlsDial, ClientCertificateTheServerRequires) {
  Server server(*certs_, "-Verify");
  ASSERT_TRUE(server.ready);
  struct Case {
    std::string name;
    testing::certs::Pair pair;
    bool ok;
  };
  // The last case has two empty paths, which NewClientContext takes as no client certificate, not
  // as half a pair.
  for (const Case& c :
       {Case{"signed by the server's CA", certs_->client, true},
        Case{"signed by another CA", certs_->other_client, false}, Case{"none", {}, false}}) {
    SCOPED_TRACE(c.name);
    auto ctx = NewClientContext(
        {.ca_file = certs_->ca.cert, .cert_file = c.pair.cert, .key_file = c.pair.key});
    ASSERT_TRUE(ctx) << ctx.error().Text();
    Fd fd{ConnectTo(server.port)};
    ASSERT_GE(fd.fd, 0);
    auto s = Handshake(**ctx, fd.fd, "127.0.0.1", "peer", Soon());
    // In TLS 1.3 the server's refusal may come after the client's handshake ends: the first read
    // sees it.
    bool ok = s.has_value();
    if (ok) {
      // The server answers whole lines, so the newline is needed to get something to read.
      ok = s->Write("x\n", Soon()).has_value();
      char buf[8];
      auto n = ok ? s->Read(buf, sizeof buf, Soon()) : Result<size_t>(0);
      // A read of 0 bytes counts as refusal as well, since the server may simply close.
      ok = ok && n && *n > 0;
    }
    EXPECT_EQ(ok, c.ok);
  }
}

TEST_F(TlsDial, HandshakeEndsAtItsDeadlineOrStop) {
  // A listener that never answers: the connection is queued, nobody speaks TLS on it.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Fd listener{lfd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one; getsockname reads it back below.
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections up to the backlog without an accept, so ConnectTo succeeds
  // although nobody answers.
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto ctx = NewClientContext({.ca_file = certs_->ca.cert});
  ASSERT_TRUE(ctx) << ctx.error().Text();
  {
    Fd fd{ConnectTo(ntohs(addr.sin_port))};
    // The client sends its hello, waits for a reply that never comes and gives up after 200 ms.
    auto s = Handshake(**ctx, fd.fd, "127.0.0.1", "127.0.0.1:1", Clock::now() + 200ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "tls: handshake with 127.0.0.1:1: i/o timeout");
  }
  {
    Fd fd{ConnectTo(ntohs(addr.sin_port))};
    // The stop holds from the start, so the first wait ends before it polls, though the deadline
    // is 10 s away.
    auto s = Handshake(**ctx, fd.fd, "127.0.0.1", "127.0.0.1:1", Soon(), [] { return true; });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "tls: handshake with 127.0.0.1:1: operation was canceled");
  }
}

TEST_F(TlsDial, BadSettingsAreClearErrors) {
  struct Case {
    std::string name;
    ClientOptions options;
    std::string error;
  };
  // The CA's key serves as a readable PEM file that holds no certificate. The foreign key is valid
  // in itself and fails only because the certificate loaded before it does not match.
  const std::vector<Case> cases = {
      {"missing CA file",
       {.ca_file = certs_->dir() + "/absent.pem"},
       "tls: cannot read the CA file " + certs_->dir() + "/absent.pem"},
      {"CA file without certificates",
       {.ca_file = certs_->ca.key},
       "tls: no certificate could be read from " + certs_->ca.key},
      {"certificate without key",
       {.cert_file = certs_->client.cert},
       "tls: a client certificate needs both a certificate and a key file"},
      {"key of another certificate",
       {.cert_file = certs_->client.cert, .key_file = certs_->other_client.key},
       "tls: cannot load the client key " + certs_->other_client.key},
      {"unknown cipher", {.tls12_ciphers = "NO-SUCH-CIPHER"}, "tls: cannot set the cipher suites"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = NewClientContext(c.options);
    ASSERT_FALSE(ctx);
    // Only the start is compared, because the rest is the system's or OpenSSL's own wording.
    EXPECT_TRUE(ctx.error().Text().starts_with(c.error)) << ctx.error().Text();
  }
}

}  // namespace
}  // namespace zelk::pkg::tlsdial
