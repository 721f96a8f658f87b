#include "holt-plugin-lib/pkg/credentials/credentials.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/method_handler.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testing/certs/certs.h"

namespace zelk::holt_plugin_lib::pkg::credentials {
namespace {

using namespace std::chrono_literals;
namespace certs = ::zelk::testing::certs;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The certificates of testing/certs with RSA keys in PKCS #1 form, plus the client key in
// PKCS #8 form and an elliptic-curve key.
struct Material {
  certs::Certs rsa;
  certs::Certs ec;
  std::string ca, other_ca, server_cert, server_key;
  std::string client_cert, client_key;              // signed by ca
  std::string other_client_cert, other_client_key;  // signed by other_ca
  std::string pkcs8_key, ec_key;
};

Material& Shared() {
  static Material* m = [] {
    auto rsa = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    if (!rsa) throw std::runtime_error(rsa.error().Text());
    auto ec = certs::Certs::Make();
    if (!ec) throw std::runtime_error(ec.error().Text());
    const std::string pkcs8 = rsa->dir() + "/pkcs8.key";
    std::string out;
    auto status = certs::RunProgram(
        {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", rsa->client.key, "-out", pkcs8}, &out);
    if (status.value_or(-1) != 0) throw std::runtime_error("openssl pkcs8: " + out);
    auto* m = new Material{std::move(*rsa), std::move(*ec), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    m->ca = Read(m->rsa.ca.cert);
    m->other_ca = Read(m->rsa.other_ca.cert);
    m->server_cert = Read(m->rsa.server.cert);
    m->server_key = Read(m->rsa.server.key);
    m->client_cert = Read(m->rsa.client.cert);
    m->client_key = Read(m->rsa.client.key);
    m->other_client_cert = Read(m->rsa.other_client.cert);
    m->other_client_key = Read(m->rsa.other_client.key);
    m->pkcs8_key = Read(pkcs8);
    m->ec_key = Read(m->ec.client.key);
    return m;
  }();
  return *m;
}

TEST(CreateTLSCertificateFromPem, ChecksBlockTypesAndParses) {
  Material& m = Shared();
  ASSERT_NE(m.client_key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  auto ok = CreateTLSCertificateFromPem(m.client_cert, m.client_key);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_NE(ok->leaf, nullptr);
  EXPECT_FALSE(ok->certificate_der.empty());
  EXPECT_NE(ok->certificate_pem.find("BEGIN CERTIFICATE"), std::string::npos);

  const std::string ec_type = m.ec_key.substr(11, m.ec_key.find("-----", 11) - 11);
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {m.client_cert, m.pkcs8_key,
       "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead PRIVATE "
       "KEY"},
      {m.client_cert, m.ec_key,
       "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead " +
           ec_type},
      {m.client_key + m.client_cert, m.client_key,
       "failed to decode public certificate pem, expected certificate block but got instead RSA "
       "PRIVATE KEY"},
      {"no pem here", m.client_key, "failed to decode public certificate pem, no PEM block found"},
      {m.client_cert, "", "failed to decode private key pem, no PEM block found"},
  };
  for (const Case& c : cases) {
    auto r = CreateTLSCertificateFromPem(c.cert, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }

  // Blocks of the right type whose contents do not parse.
  const std::string bad_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto r = CreateTLSCertificateFromPem(bad_cert, m.client_key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      "failed to parse certificate, cannot generate certificate for client, "))
      << r.error().Text();
  const std::string bad_key =
      "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  r = CreateTLSCertificateFromPem(m.client_cert, bad_key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("failed to parse CA private key, ")) << r.error().Text();

  // Transport reports the same errors and builds nothing.
  auto t = Transport(m.ca, m.client_cert, m.pkcs8_key);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), cases[0].error);
}

// A pipe whose ends the test holds.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  void Write(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(Receive, ReadsOneRecordOverTwoReadsIgnoringCaseAndUnknownKeys) {
  Pipe p;
  std::thread writer([&] {
    p.Write(R"({"capublic":"ca-text","Extra":1,)");
    std::this_thread::sleep_for(20ms);  // the record arrives in two reads
    p.Write(R"("CLIENTPUBLIC":"cert-text","ClientPrivate":null} trailing)");
  });
  auto r = Receive(p.r, 10s);
  writer.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->CaPublic, "ca-text");
  EXPECT_EQ(r->ClientPublic, "cert-text");
  EXPECT_EQ(r->ClientPrivate, "");
}

TEST(Receive, FailsAtOnceWhenTheInputEndsOrIsNotARecord) {
  struct Case {
    std::string input, error;
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {R"({"CaPublic":"x")", "unexpected EOF"},
      {"[1]", "json: cannot unmarshal array into Go value of type CertificateData"},
      {R"({"CaPublic":5})",
       "json: cannot unmarshal number into Go struct field CertificateData.CaPublic of type "
       "string"},
      {"}", "invalid character '}' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Pipe p;
    p.Write(c.input);
    p.CloseWrite();
    const auto start = std::chrono::steady_clock::now();
    auto r = Receive(p.r);  // the default 15 s would show as a slow test
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().Text(), c.error) << c.input;
  }
}

TEST(Receive, TimesOutOnASilentInputAndDropsALateRecord) {
  Pipe p;
  const auto start = std::chrono::steady_clock::now();
  auto r = Receive(p.r, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timed out waiting for certificates");
  // The reader still waits on its own copy of the descriptor; what it reads now goes nowhere,
  // and the caller's descriptor stays usable.
  p.Write(R"({"CaPublic":"late"})");
  p.CloseWrite();
  ::close(p.r);
  p.r = -1;
}

// A grpc++ server on loopback that asks for and verifies a client certificate of `ca` and
// echoes one method: a call that gets through the handshake is answered OK.
class TLSServer {
 public:
  TLSServer(const Material& m, const std::string& ca, const std::string& host = "127.0.0.1") {
    ::grpc::SslServerCredentialsOptions opts(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    opts.pem_root_certs = ca;
    opts.pem_key_cert_pairs.push_back({m.server_key, m.server_cert});
    ::grpc::ServerBuilder b;
    b.RegisterService(&echo_);
    b.AddListeningPort(host + ":0", ::grpc::SslServerCredentials(opts), &port_);
    server_ = b.BuildAndStart();
  }
  ~TLSServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }

 private:
  class Echo : public ::grpc::Service {
   public:
    Echo() {
      AddMethod(new ::grpc::internal::RpcServiceMethod(
          "/x.Test/Echo", ::grpc::internal::RpcMethod::NORMAL_RPC,
          new ::grpc::internal::RpcMethodHandler<Echo, ::grpc::ByteBuffer, ::grpc::ByteBuffer>(
              [](Echo*, ::grpc::ServerContext*, const ::grpc::ByteBuffer* req,
                 ::grpc::ByteBuffer* resp) {
                *resp = *req;
                return ::grpc::Status::OK;
              },
              this)));
    }
  };
  Echo echo_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

::grpc::StatusCode Call(const std::shared_ptr<::grpc::ChannelCredentials>& creds,
                        const std::string& target) {
  auto channel = ::grpc::CreateChannel(target, creds);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ::grpc::Slice empty("");
  ::grpc::ByteBuffer req(&empty, 1), resp;
  auto st = ::grpc::internal::BlockingUnaryCall<::grpc::ByteBuffer, ::grpc::ByteBuffer>(
      channel.get(),
      ::grpc::internal::RpcMethod("/x.Test/Echo", ::grpc::internal::RpcMethod::NORMAL_RPC), &ctx,
      req, &resp);
  return st.error_code();
}

TEST(Transport, MutualTLSWithTheCAOfTheRecordOnly) {
  Material& m = Shared();
  TLSServer server(m, m.ca);
  ASSERT_GT(server.port(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(server.port());

  auto good = Transport(m.ca, m.client_cert, m.client_key);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(Call(*good, target), ::grpc::StatusCode::OK);
  // The server's certificate names 127.0.0.1 and localhost.
  EXPECT_EQ(Call(*good, "localhost:" + std::to_string(server.port())), ::grpc::StatusCode::OK);

  // A client certificate of another CA is refused by the server; a server certificate of
  // another CA is refused by the client.
  auto foreign = Transport(m.ca, m.other_client_cert, m.other_client_key);
  ASSERT_TRUE(foreign) << foreign.error().Text();
  EXPECT_EQ(Call(*foreign, target), ::grpc::StatusCode::UNAVAILABLE);
  // The same server certificate at 127.0.0.2, which it does not name: the dialled host counts.
  TLSServer elsewhere(m, m.ca, "127.0.0.2");
  ASSERT_GT(elsewhere.port(), 0);
  EXPECT_EQ(Call(*good, "127.0.0.2:" + std::to_string(elsewhere.port())),
            ::grpc::StatusCode::UNAVAILABLE);
  auto wrong_ca = Transport(m.other_ca, m.client_cert, m.client_key);
  ASSERT_TRUE(wrong_ca) << wrong_ca.error().Text();
  EXPECT_EQ(Call(*wrong_ca, target), ::grpc::StatusCode::UNAVAILABLE);
}

TEST(Transport, ACATextWithoutCertificatesTrustsNothing) {
  Material& m = Shared();
  // Were the framework's default roots used for an empty pool, they would hold the server's CA.
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", m.rsa.ca.cert.c_str(), 1);
  TLSServer server(m, m.ca);
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  for (const std::string& ca : std::vector<std::string>{"", "garbage", m.client_key}) {
    auto creds = Transport(ca, m.client_cert, m.client_key);
    ASSERT_TRUE(creds) << creds.error().Text();
    EXPECT_EQ(Call(*creds, target), ::grpc::StatusCode::UNAVAILABLE) << ca;
  }
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::credentials
