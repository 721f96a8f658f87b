#include "testing/certs/certs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::testing::certs {
namespace {

int Verify(const std::string& ca, const std::string& cert, const std::string& purpose) {
  std::string out;
  auto status = RunProgram({"openssl", "verify", "-purpose", purpose, "-CAfile", ca, cert}, &out);
  return status.value_or(-1);
}

TEST(CertsTest, ChainsPurposesNamesAndCleanup) {
  std::string dir;
  {
    auto certs = Certs::Make();
    ASSERT_TRUE(certs.has_value()) << certs.error().Text();
    dir = certs->dir();
    EXPECT_EQ(Verify(certs->ca.cert, certs->server.cert, "sslserver"), 0);
    EXPECT_EQ(Verify(certs->ca.cert, certs->client.cert, "sslclient"), 0);
    EXPECT_EQ(Verify(certs->other_ca.cert, certs->other_client.cert, "sslclient"), 0);
    EXPECT_NE(Verify(certs->ca.cert, certs->other_client.cert, "sslclient"), 0);
    EXPECT_NE(Verify(certs->other_ca.cert, certs->client.cert, "sslclient"), 0);

    std::string san;
    ASSERT_EQ(RunProgram({"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                          certs->server.cert},
                         &san)
                  .value_or(-1),
              0);
    EXPECT_NE(san.find("IP Address:127.0.0.1"), std::string::npos) << san;
    EXPECT_NE(san.find("DNS:localhost"), std::string::npos) << san;

    for (const Pair* p :
         {&certs->ca, &certs->other_ca, &certs->server, &certs->client, &certs->other_client}) {
      struct stat st {};
      ASSERT_EQ(stat(p->key.c_str(), &st), 0) << p->key;
      EXPECT_EQ(st.st_mode & 077, 0u) << p->key << " is readable by others";
    }
    Certs moved = std::move(*certs);
    EXPECT_EQ(moved.dir(), dir);
    EXPECT_TRUE(std::filesystem::exists(moved.server.cert));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(CertsTest, KeysAreEcInPkcs8OrRsaInPkcs1AndTheChainsStillHold) {
  auto ec = Certs::Make();
  ASSERT_TRUE(ec.has_value()) << ec.error().Text();
  EXPECT_EQ(FirstLine(ec->client.key), "-----BEGIN PRIVATE KEY-----");

  auto rsa = Certs::Make({.key_type = KeyType::kRsaPkcs1});
  ASSERT_TRUE(rsa.has_value()) << rsa.error().Text();
  for (const Pair* p : {&rsa->ca, &rsa->other_ca, &rsa->server, &rsa->client, &rsa->other_client}) {
    EXPECT_EQ(FirstLine(p->key), "-----BEGIN RSA PRIVATE KEY-----") << p->key;
    struct stat st {};
    ASSERT_EQ(stat(p->key.c_str(), &st), 0) << p->key;
    EXPECT_EQ(st.st_mode & 077, 0u) << p->key << " is readable by others";
    // The key still belongs to its certificate.
    std::string cert_pub, key_pub;
    ASSERT_EQ(RunProgram({"openssl", "x509", "-noout", "-pubkey", "-in", p->cert}, &cert_pub)
                  .value_or(-1),
              0);
    ASSERT_EQ(RunProgram({"openssl", "pkey", "-pubout", "-in", p->key}, &key_pub).value_or(-1), 0);
    EXPECT_EQ(cert_pub, key_pub) << p->key;
  }
  EXPECT_FALSE(std::filesystem::exists(rsa->client.key + ".pkcs1"));
  EXPECT_EQ(Verify(rsa->ca.cert, rsa->server.cert, "sslserver"), 0);
  EXPECT_EQ(Verify(rsa->ca.cert, rsa->client.cert, "sslclient"), 0);
  EXPECT_NE(Verify(rsa->ca.cert, rsa->other_client.cert, "sslclient"), 0);

  // A further client pair: same CA, same key type, the subject given.
  auto extra = rsa->MakeClient("component-a", "/OU=instance-1/CN=component-a");
  ASSERT_TRUE(extra.has_value()) << extra.error().Text();
  EXPECT_EQ(FirstLine(extra->key), "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(Verify(rsa->ca.cert, extra->cert, "sslclient"), 0);
  std::string subject;
  ASSERT_EQ(RunProgram({"openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in",
                        extra->cert},
                       &subject)
                .value_or(-1),
            0);
  EXPECT_EQ(subject, "subject=CN=component-a,OU=instance-1\n");
}

TEST(CertsTest, RunProgramReportsStatusAndOutput) {
  std::string out;
  EXPECT_EQ(RunProgram({"sh", "-c", "echo hi; echo err >&2; exit 3"}, &out).value_or(-1), 3);
  EXPECT_EQ(out, "hi\nerr\n");
  EXPECT_FALSE(RunProgram({"/nonexistent/program"}, &out).has_value());
}

}  // namespace
}  // namespace zelk::testing::certs
