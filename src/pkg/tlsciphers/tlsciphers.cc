/*
 * Limits a server's OpenSSL context to the shared version and cipher policy, stopping at the first
 * setting that is refused.
 */
#include "pkg/tlsciphers/tlsciphers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "pkg/sslerrors/sslerrors.h"

namespace zelk::pkg::tlsciphers {

Result<void> ApplyServerDefaults(ssl_ctx_st* ctx) {
  if (ctx == nullptr) return Fail("tls: cannot set the cipher suites: no TLS settings");
  // Drops errors left by earlier calls, so the text below gives this failure's reason.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    return Failf("tls: cannot set the cipher suites: {}", sslerrors::Text());
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

}  // namespace zelk::pkg::tlsciphers
