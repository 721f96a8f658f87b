/*
 * Checks BuildCredentials and loadCACerts first on their own, by comparing error texts, PEM pools
 * and log lines, and then over live TLS connections to an in-process Ping server. CredentialsTest
 * makes the certificates once for a suite and captures the default logger for each test;
 * TlsServerTest adds a server with two listeners, started before each test and shut down after it.
 * The openssl program, which must be runnable by name, makes the encrypted key and plays the peer
 * where a test has to force a protocol version or cipher suite.
 */
#include "grpc/common/credentials.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "grpc/common/security.h"
#include "pkg/log/log.h"
#include "pkg/rpcutil/rpcutil.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/process/process.h"
#include "testing/support/free_port.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.grpc.pb.h"

namespace zelk::grpc::common {
namespace {

// "localhost" is resolved by the system resolver: the bundled c-ares one leaks a few bytes per
// lookup, which the leak checker of sanitizer builds reports.
const bool kNativeResolver = setenv("GRPC_DNS_RESOLVER", "native", 0) == 0;

namespace log = ::zelk::pkg::log;
using ::zelk::testing::certs::Certs;
using ::zelk::testing::support::FreePort;

// TlsServerTest derives from this class, so googletest runs the two static functions once for each
// of the two suites. Both use the same static pointer: the certificates of one suite are deleted
// before the next makes its own.
class CredentialsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = Certs::Make();
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    certs_ = new Certs(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(certs_, nullptr);
    sink_ = log::CaptureForTest(log::Default());
  }

  const Certs& certs() const { return *certs_; }
  // Gives a name in the certificate folder, whether or not the file exists. The tests of a suite
  // share that folder, so names such as missing.key must stay unused and a created file needs a
  // name of its own.
  std::string Path(const std::string& name) const { return certs_->dir() + "/" + name; }
  // Messages logged so far, with the "path" field where there is one.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const log::Record& r : sink_->Records()) {
      std::string line = std::string(log::LevelName(r.level)) + " " + r.message;
      if (auto it = r.fields.find("path"); it != r.fields.end()) {
        line += " path=" + pkg::value::Sprint(it->second);
      }
      // The error follows the path whatever order the fields were logged in, so an expected line
      // reads "debug Unable to read cert file path=P error=E".
      if (auto it = r.fields.find("error"); it != r.fields.end()) {
        line += " error=" + pkg::value::Sprint(it->second);
      }
      out.push_back(line);
    }
    return out;
  }

  static Certs* certs_;
  std::shared_ptr<log::MemorySink> sink_;
};

Certs* CredentialsTest::certs_ = nullptr;

// Number of certificates in a PEM text.
int CountCertificates(const std::string& pem) {
  // The BIO reads straight from the string's memory without a copy, so `pem` has to stay alive and
  // unchanged until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  // Blocks of other types are skipped. The read returns null at the end of the text and also at
  // the first certificate block it cannot decode, so certificates behind a broken block are not
  // counted.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

TEST_F(CredentialsTest, TlsOffReadsNothing) {
  GRPCSecurity off =
      SecurityTLSExtended("/missing/crt", "/missing/key", SecureSide::kServer, {"/missing/ca"});
  // The paths stay filled in and point nowhere, so a read would show up as an error: the flag
  // alone has to keep the files untouched.
  off.TLSEnabled = false;
  for (SecureSide side : {SecureSide::kClient, SecureSide::kServer}) {
    off.SecureSide = side;
    auto creds = BuildCredentials(off, "/missing/system-store");
    ASSERT_TRUE(creds.has_value()) << creds.error().Text();
    EXPECT_TRUE(creds->IsNone());
  }
  EXPECT_TRUE(Logged().empty());

  GRPCSecurity s = SecurityTLSOff();
  EXPECT_FALSE(s.TLSEnabled);
  EXPECT_EQ(s.SecureSide, SecureSide::kOff);
  EXPECT_TRUE(s.TLSCertPath.empty() && s.TLSKeyPath.empty() && s.CACertPaths.empty());
  s = SecurityTLSEnabled("c", "k", SecureSide::kServer);
  EXPECT_TRUE(s.TLSEnabled);
  EXPECT_EQ(s.SecureSide, SecureSide::kServer);
  EXPECT_EQ(s.TLSCertPath, "c");
  EXPECT_EQ(s.TLSKeyPath, "k");
  EXPECT_TRUE(s.CACertPaths.empty());
}

TEST_F(CredentialsTest, SideOffBuildsNothingAfterLoading) {
  // Any side other than client and server builds nothing, once pair and pool have loaded.
  for (int side : {2, 7, -1}) {
    sink_->Clear();
    auto creds = BuildCredentials(
        SecurityTLSEnabled(certs().client.cert, certs().client.key, static_cast<SecureSide>(side)));
    ASSERT_TRUE(creds.has_value()) << creds.error().Text();
    EXPECT_TRUE(creds->IsNone()) << side;
    // With no CA paths given, this line shows that the trust store was reached although nothing is
    // built from it. The machine running the test needs usable certificates at kSystemRootsPath.
    EXPECT_EQ(Logged(),
              std::vector<std::string>{"debug loading CA certificates from operating system"});
  }
  // The loading failures are still reported.
  auto creds = BuildCredentials(
      SecurityTLSEnabled(certs().client.cert, Path("missing.key"), SecureSide::kOff));
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().Text(), "unable to load TLS key pair: open " + Path("missing.key") +
                                      ": no such file or directory");
  // The key pair is good this time, so loading goes on to the trust store, and the nonexistent
  // path makes that step fail.
  creds = BuildCredentials(
      SecurityTLSEnabled(certs().client.cert, certs().client.key, SecureSide::kOff),
      "/nonexistent/ca-certificates.crt");
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().Text(),
            "unable to load system-wide root TLS certificates: open "
            "/nonexistent/ca-certificates.crt: no such file or directory");
}

TEST_F(CredentialsTest, KeyPairFailures) {
  std::ofstream(Path("empty.crt")) << "";
  // An encrypted key is refused at once; nothing asks for a passphrase.
  std::string out;
  // Encrypts the client key into enc.key. A program that could not be run gives -1, which fails
  // the assertion as a non-zero exit does.
  ASSERT_EQ(testing::certs::RunProgram(
                {"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", certs().client.key,
                 "-out", Path("enc.key"), "-passout", "pass:secret"},
                &out)
                .value_or(-1),
            0)
      << out;
  // Each row replaces one half of the good client pair. A certificate file given as the key is
  // valid PEM without a key in it, while the server's key is usable and fails on the comparison
  // with the client's certificate.
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {Path("missing.crt"), certs().client.key,
       "unable to load TLS key pair: open " + Path("missing.crt") + ": no such file or directory"},
      {Path("empty.crt"), certs().client.key,
       "unable to load TLS key pair: failed to find any PEM data in certificate input"},
      {certs().client.cert, certs().client.cert,
       "unable to load TLS key pair: failed to find any usable private key in key input"},
      {certs().client.cert, certs().server.key,
       "unable to load TLS key pair: private key does not match public key"},
      {certs().client.cert, Path("enc.key"),
       "unable to load TLS key pair: failed to find any usable private key in key input"},
  };
  for (const Case& c : cases) {
    auto creds = BuildCredentials(SecurityTLSEnabled(c.cert, c.key, SecureSide::kClient));
    ASSERT_FALSE(creds.has_value()) << c.want;
    EXPECT_EQ(creds.error().Text(), c.want);
    // No key material ever reaches an error text.
    EXPECT_EQ(creds.error().Text().find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(CredentialsTest, CaFolderSkipsSubFoldersAndUnusableFiles) {
  const std::string dir = Path("cas");
  std::filesystem::create_directories(dir + "/b-sub");
  std::ofstream(dir + "/a-notes.txt") << "no certificates here\n";
  std::filesystem::copy_file(certs().ca.cert, dir + "/c-ca.crt");
  // A key file is PEM but holds no certificate.
  std::filesystem::copy_file(certs().client.key, dir + "/d-client.key");
  // The link is listed as a folder entry but cannot be opened. Such an entry is logged and passed
  // over, whereas a path given directly that cannot be examined ends the walk with an error.
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/e-dangling.crt");

  auto creds = BuildCredentials(
      SecurityTLSExtended(certs().client.cert, certs().client.key, SecureSide::kClient, {dir}));
  ASSERT_TRUE(creds.has_value()) << creds.error().Text();
  ASSERT_NE(creds->Channel(), nullptr);
  EXPECT_EQ(creds->Server(), nullptr);
  // The sub-folder comes before a-notes.txt although its name sorts after it: sub-folders are
  // reported first, then the files in name order. c-ca.crt is the one file that adds to the pool,
  // and one is enough for credentials.
  EXPECT_EQ(
      Logged(),
      (std::vector<std::string>{
          "info overriding system CA certificates",
          "debug Skipping second level directory found among certificate files path=" + dir +
              "/b-sub",
          "debug Didn't find any usable certificates in cert file path=" + dir + "/a-notes.txt",
          "info Explicitly trusting CA path=" + dir + "/c-ca.crt",
          "debug Didn't find any usable certificates in cert file path=" + dir + "/d-client.key",
          "debug Unable to read cert file path=" + dir + "/e-dangling.crt error=open " + dir +
              "/e-dangling.crt: no such file or directory",
      }));

  auto pool = loadCACerts({dir, certs().other_ca.cert});
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(CountCertificates(*pool), 2);
  std::filesystem::remove_all(dir);
}

TEST_F(CredentialsTest, CaPathsWalkStopsAtFirstBadPath) {
  const std::string missing = Path("no-such-ca");
  // The bad path stands before a good one. Had the walk gone on, the good CA would be logged as
  // trusted, so the single log line expected below shows that it stopped.
  auto creds = BuildCredentials(SecurityTLSExtended(
      certs().client.cert, certs().client.key, SecureSide::kClient, {missing, certs().ca.cert}));
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().Text(), "unable to process CA cert source path " + missing + ": stat " +
                                      missing + ": no such file or directory");
  // Nothing was trusted before the walk failed.
  EXPECT_EQ(Logged(), std::vector<std::string>{"info overriding system CA certificates"});
}

TEST_F(CredentialsTest, NoUsableCertificate) {
  const std::string dir = Path("only-junk");
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64!\n"
                                      "-----END CERTIFICATE-----\n";
  auto pool = loadCACerts({dir});
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().Text(), "found no usable certificates in given locations");
  // An empty list is an error here too: falling back to the system trust store is left to
  // BuildCredentials.
  pool = loadCACerts({});
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().Text(), "found no usable certificates in given locations");
  std::filesystem::remove_all(dir);
}

TEST_F(CredentialsTest, PoolKeepsEveryUsableCertificateOfAFile) {
  // A bundle with a broken block between two good ones; the path is read after cleaning and
  // logged as given.
  std::stringstream bundle;
  bundle << std::ifstream(certs().ca.cert).rdbuf()
         << "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"
         << std::ifstream(certs().other_ca.cert).rdbuf();
  std::ofstream(Path("bundle.pem")) << bundle.str();
  const std::string messy = certs().dir() + "//./bundle.pem";
  auto pool = loadCACerts({messy});
  ASSERT_TRUE(pool.has_value()) << pool.error().Text();
  // CountCertificates stops at a broken block, so a count of 2 also shows that the pool leaves the
  // broken one out.
  EXPECT_EQ(CountCertificates(*pool), 2);
  EXPECT_EQ(Logged(), std::vector<std::string>{"info Explicitly trusting CA path=" + messy});
}

// A Collector that answers Ping and remembers the common name of the client certificate.
class PingService final : public rpc::Collector::Service {
 public:
  ::grpc::Status Ping(::grpc::ServerContext* ctx, const rpc::Empty*, rpc::ErrReply*) override {
    // The server runs handlers on its own threads while the test thread reads the name through
    // peer_cn().
    std::lock_guard lock(mu_);
    peer_cn_.clear();
    for (const auto& v : ctx->auth_context()->FindPropertyValues("x509_common_name")) {
      peer_cn_.assign(v.data(), v.size());
    }
    return ::grpc::Status::OK;
  }
  std::string peer_cn() {
    std::lock_guard lock(mu_);
    return peer_cn_;
  }

 private:
  std::mutex mu_;
  std::string peer_cn_;
};

class TlsServerTest : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    auto creds = BuildCredentials(SecurityTLSExtended(certs().server.cert, certs().server.key,
                                                      SecureSide::kServer, {certs().ca.cert}));
    ASSERT_TRUE(creds.has_value()) << creds.error().Text();
    ASSERT_NE(creds->Server(), nullptr);
    EXPECT_EQ(creds->Channel(), nullptr);
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. BuildAndStart() writes the chosen number into
    // port_, so it cannot be used before that.
    builder.AddListeningPort("127.0.0.1:0", creds->Server(), &port_);
    // A second listener on another loopback address that the certificate does not name.
    builder.AddListeningPort("127.0.0.2:0", creds->Server(), &unnamed_port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed before the server existed. With the deadline, calls
    // still running after one second are cancelled instead of waited for.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  ::grpc::Status Ping(const std::string& host, int port,
                      std::shared_ptr<::grpc::ChannelCredentials> creds) {
    auto conn = pkg::rpcutil::GetClientConnectionWithCreds(host, port, std::move(creds));
    // A local failure to make the connection becomes INTERNAL, so a test that expects UNAVAILABLE
    // does not mistake it for a refusal.
    if (!conn) return ::grpc::Status(::grpc::StatusCode::INTERNAL, conn.error().Text());
    auto stub = rpc::Collector::NewStub(*conn);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    rpc::ErrReply reply;
    return stub->Ping(&ctx, rpc::Empty(), &reply);
  }

  std::shared_ptr<::grpc::ChannelCredentials> Client(const testing::certs::Pair& pair,
                                                     const std::string& ca) {
    auto creds =
        BuildCredentials(SecurityTLSExtended(pair.cert, pair.key, SecureSide::kClient, {ca}));
    // ASSERT_TRUE needs a void function, so a failure is recorded here and null returned. Null is
    // also what the plaintext case passes to Ping(), but the recorded failure still marks the test
    // as failed.
    EXPECT_TRUE(creds.has_value()) << creds.error().Text();
    return creds ? creds->Channel() : nullptr;
  }

  // Declared before server_ and so destroyed after it: the server keeps a plain pointer to the
  // service it was given.
  PingService service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
  int unnamed_port_ = 0;
};

TEST_F(TlsServerTest, ClientWithCertificateFromTheTrustedCaSucceeds) {
  // The server certificate has to name both hosts, as the client checks the dialled name against
  // it. The common name read back shows that the server saw the client's own certificate.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ::grpc::Status st = Ping(host, port_, Client(certs().client, certs().ca.cert));
    EXPECT_TRUE(st.ok()) << host << ": " << st.error_message();
    EXPECT_EQ(service_.peer_cn(), "zelk client");
  }
}

TEST_F(TlsServerTest, RefusedConnections) {
  ::grpc::SslCredentialsOptions no_cert;
  std::stringstream ca_pem;
  ca_pem << std::ifstream(certs().ca.cert).rdbuf();
  // Trusts the right CA but sets no key pair, so the missing client certificate is the one thing
  // wrong in the first row.
  no_cert.pem_root_certs = ca_pem.str();
  struct Case {
    const char* what;
    std::string host;
    int port;
    std::shared_ptr<::grpc::ChannelCredentials> creds;
  } cases[] = {
      {"client without certificate", "127.0.0.1", port_, ::grpc::SslCredentials(no_cert)},
      {"client signed by another CA", "127.0.0.1", port_,
       Client(certs().other_client, certs().ca.cert)},
      {"server not signed by a trusted CA", "127.0.0.1", port_,
       Client(certs().client, certs().other_ca.cert)},
      {"dialled host not named by the server certificate", "127.0.0.2", unnamed_port_,
       Client(certs().client, certs().ca.cert)},
      {"plaintext client", "127.0.0.1", port_, nullptr},
  };
  for (const Case& c : cases) {
    ::grpc::Status st = Ping(c.host, c.port, c.creds);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAVAILABLE) << c.what;
  }
  // The same address with a correct client works, so the failures above are the credentials'.
  EXPECT_TRUE(Ping("127.0.0.1", port_, Client(certs().client, certs().ca.cert)).ok());
}

// Opens a TLS connection with the openssl command line, which can be told to offer old versions
// and suites.
int OpensslHandshake(const Certs& certs, int port, const char* version, std::string* out,
                     const char* ciphers = "DEFAULT:@SECLEVEL=0") {
  // @SECLEVEL=0 lifts OpenSSL's own limits on old versions and suites on the client side, leaving
  // the refusal to the server. The result is the exit status, 0 after a completed handshake, or -1
  // when the program could not be run.
  return testing::certs::RunProgram(
             {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), version,
              "-cipher", ciphers, "-alpn", "h2", "-cert", certs.client.cert, "-key",
              certs.client.key, "-CAfile", certs.ca.cert, "-verify_return_error"},
             out)
      .value_or(-1);
}

TEST_F(TlsServerTest, Tls12TakesForwardSecretAeadSuitesOnly) {
  // The test certificates hold EC keys: the suites that could otherwise be agreed on are the
  // ECDSA ones.
  for (const char* suite : {"AES128-SHA", "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384",
                            "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384"}) {
    // Two of the five names contain -GCM- and must be accepted. AES128-SHA lacks the ephemeral key
    // exchange; the other two have it but use CBC with a separate MAC.
    const bool good = std::string_view(suite).find("-GCM-") != std::string_view::npos;
    std::string out;
    EXPECT_EQ(OpensslHandshake(certs(), port_, "-tls1_2", &out, suite) == 0, good) << suite << "\n"
                                                                                   << out;
    // s_client prints the agreed suite or (NONE), so a refusal is told apart from an openssl that
    // did not run.
    EXPECT_NE(out.find(good ? std::string("Cipher is ") + suite : "Cipher is (NONE)"),
              std::string::npos)
        << suite << "\n"
        << out;
  }
}

// The daemon's side of a plugin connection offers the same suites: a plugin server that takes
// only an older suite shares none with it.
TEST_F(TlsServerTest, ClientsOfferForwardSecretAeadSuitesOnly) {
  for (const char* suite :
       {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256"}) {
    const bool good = std::string_view(suite).find("-GCM-") != std::string_view::npos;
    const int port = FreePort();
    // -naccept 1 ends the server after one connection, which lets ReadAll below finish. The checks
    // look for handshake errors and statistics in one text, hence the merged stderr.
    auto server = testing::process::Process::Spawn(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         certs().server.cert, "-key", certs().server.key, "-tls1_2", "-cipher", suite, "-www",
         "-naccept", "1"},
        {.stderr_mode = testing::process::StderrMode::kMerge});
    ASSERT_TRUE(server) << server.error().Text();
    std::string out;
    // ACCEPT is printed once the server waits for connections; dialling earlier could be refused.
    // The loop also ends when no line comes, and the assertion after it catches that.
    while (auto line = server->ReadLine(std::chrono::seconds(20))) {
      out += *line + "\n";
      if (*line == "ACCEPT") break;
    }
    ASSERT_NE(out.find("ACCEPT"), std::string::npos) << out;
    // The server speaks no RPC: the call fails either way, after or without a handshake.
    EXPECT_FALSE(Ping("127.0.0.1", port, Client(certs().client, certs().ca.cert)).ok());
    out += server->ReadAll(std::chrono::seconds(20));
    EXPECT_EQ(out.find("no shared cipher") == std::string::npos, good) << suite << "\n" << out;
    // The closing statistics count completed handshakes: 1 for the GCM suite, 0 for the two CBC
    // ones.
    EXPECT_EQ(out.find("1 server accepts that finished") != std::string::npos, good)
        << suite << "\n"
        << out;
  }
}

TEST_F(TlsServerTest, OnlyTls12AndLaterAreAccepted) {
  std::string out;
  EXPECT_EQ(OpensslHandshake(certs(), port_, "-tls1_2", &out), 0) << out;
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
  for (const char* old : {"-tls1", "-tls1_1"}) {
    out.clear();
    EXPECT_NE(OpensslHandshake(certs(), port_, old, &out), 0) << old << "\n" << out;
    // A non-zero status alone could also mean that openssl did not start; this text shows that it
    // ran and agreed on no suite.
    EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << old << "\n" << out;
  }
}

}  // namespace
}  // namespace zelk::grpc::common
