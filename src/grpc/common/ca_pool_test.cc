/*
 * Checks the CA pool by what it verifies rather than by its text: generated client certificates
 * are tested against the roots that LoadCACertPool or NoTrustRoots returns. Two separate CAs, each
 * with its own client, show which roots reached a pool. Error texts and the logged warning are
 * compared exactly, so rewording them in the loader breaks these tests.
 */
#include "grpc/common/ca_pool.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "testing/certs/certs.h"

namespace zelk::grpc::common {
namespace {

namespace fs = std::filesystem;
using ::zelk::testing::certs::Certs;

// Whether the certificate in `cert_file` verifies against the roots in `pem`.
bool Verifies(const std::string& pem, const std::string& cert_file) {
  X509_STORE* store = X509_STORE_new();
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* root = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, root);
    // The store holds its own reference to the root, so the one from the read is dropped here.
    X509_free(root);
  }
  BIO_free(in);
  // An unreadable file gives an empty text, hence a null `cert` and a result of false. An
  // EXPECT_FALSE on this helper would therefore also pass if the file were missing.
  std::string text = pkg::fileutils::ReadFile(cert_file).value_or("");
  BIO* cin = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(cin, nullptr, nullptr, nullptr);
  BIO_free(cin);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const bool ok = cert != nullptr && X509_verify_cert(ctx) == 1;
  // The context refers to the store and the certificate, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_STORE_free(store);
  return ok;
}

TEST(CACertPoolTest, FilesAndFoldersWalkedRecursively) {
  auto certs = Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const fs::path dir = fs::path(certs->dir()) / "cas";
  fs::create_directories(dir / "sub");
  fs::copy_file(certs->ca.cert, dir / "a-ca.crt");
  // Sorts between the two certificates, so the load has to carry on past it to reach
  // "sub/other.crt".
  std::ofstream(dir / "b-notes.txt") << "not a certificate\n";
  fs::copy_file(certs->other_ca.cert, dir / "sub" / "other.crt");

  // Capturing starts before the load, so that its warning lands in the sink.
  auto sink = pkg::log::CaptureForTest();
  auto pool = LoadCACertPool(dir.string());
  ASSERT_TRUE(pool) << pool.error().Text();
  EXPECT_TRUE(Verifies(*pool, certs->client.cert));
  EXPECT_TRUE(Verifies(*pool, certs->other_client.cert));
  auto warnings = sink->WithMessage("given file is not a certificate");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(pkg::value::Sprint(warnings[0].fields.at("path")), (dir / "b-notes.txt").string());

  // A list of a file and a folder, in order.
  auto two = LoadCACertPool(certs->other_ca.cert + ":" + (dir / "sub").string());
  ASSERT_TRUE(two) << two.error().Text();
  // The first CA is in neither entry, so its client must fail; this shows that the pool holds only
  // what was listed.
  EXPECT_FALSE(Verifies(*two, certs->client.cert));
  EXPECT_TRUE(Verifies(*two, certs->other_client.cert));
}

TEST(CACertPoolTest, EmptyListAndMissingEntries) {
  auto empty = LoadCACertPool("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  auto certs = Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  // The trailing ":" yields a second, empty entry, so the load fails although the first entry is
  // valid.
  auto trailing = LoadCACertPool(certs->ca.cert + ":");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Text(),
            "path doesn't point to any file or directory (): stat : no such file or directory");
  auto missing = LoadCACertPool("/no/such/ca.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "path doesn't point to any file or directory (/no/such/ca.crt): stat "
            "/no/such/ca.crt: no such file or directory");
}

TEST(CACertPoolTest, TheRootThatTrustsNobody) {
  auto certs = Certs::Make();
  ASSERT_TRUE(certs) << certs.error().Text();
  const std::string& roots = NoTrustRoots();
  EXPECT_TRUE(roots.starts_with("-----BEGIN CERTIFICATE-----\n")) << roots;
  // Equal addresses show that the root is made once and not anew for each call.
  EXPECT_EQ(&roots, &NoTrustRoots());
  // Both certificates come from the test's own CAs, so neither may chain to this root.
  EXPECT_FALSE(Verifies(roots, certs->client.cert));
  EXPECT_FALSE(Verifies(roots, certs->server.cert));
}

}  // namespace
}  // namespace zelk::grpc::common
