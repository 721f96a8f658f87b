/*
 * Checks Text on an empty queue and after a real OpenSSL failure.
 */
#include "pkg/sslerrors/sslerrors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zelk::pkg::sslerrors {
namespace {

TEST(SslErrors, JoinsWhatIsQueuedAndEmptiesTheQueue) {
  // Errors left on this thread by earlier code would otherwise replace the expected fallback.
  ERR_clear_error();
  EXPECT_EQ(Text(), "unknown error");
  EXPECT_EQ(Text("no reason"), "no reason");

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(SSL_CTX_use_certificate_chain_file(ctx, "/nonexistent/cert.pem"), 1);
  SSL_CTX_free(ctx);
  const std::string text = Text();
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
  // A missing file queues several errors, the system's reason among them, so the separator must
  // appear.
  EXPECT_NE(text.find("; "), std::string::npos) << text;
  EXPECT_EQ(Text(), "unknown error");
}

}  // namespace
}  // namespace zelk::pkg::sslerrors
