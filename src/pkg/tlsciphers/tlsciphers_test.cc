/*
 * Applies the defaults to a real OpenSSL server context and reads the outcome back from it, so the
 * linked library must know each suite in the list.
 */
#include "pkg/tlsciphers/tlsciphers.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace zelk::pkg::tlsciphers {
namespace {

TEST(ApplyServerDefaults, Tls12OffersOnlyForwardSecretAeadSuitesAndTls13IsKept) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(ApplyServerDefaults(ctx));
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);

  std::vector<std::string> tls12;
  bool tls13 = false;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  // The list holds TLS 1.3 and TLS 1.2 suites together; the loop sorts them apart and checks key
  // exchange and AEAD on the latter alone.
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    const std::string name = SSL_CIPHER_get_name(c);
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) {  // TLS 1.3: the key exchange is not the suite's
      tls13 = true;
      continue;
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe);
    EXPECT_EQ(SSL_CIPHER_is_aead(c), 1);
    tls12.push_back(name);
  }
  EXPECT_TRUE(tls13);
  std::string joined;
  for (const auto& n : tls12) joined += (joined.empty() ? "" : ":") + n;
  // Comparing the joined names catches a suite OpenSSL skipped as unknown, one it added, and a
  // change of order.
  EXPECT_EQ(joined, kTLS12Ciphers);
  SSL_CTX_free(ctx);
}

TEST(ApplyServerDefaults, NoSettingsIsAnError) {
  auto r = ApplyServerDefaults(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tls: cannot set the cipher suites: no TLS settings");
}

}  // namespace
}  // namespace zelk::pkg::tlsciphers
