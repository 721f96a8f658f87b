#include "pkg/tlsciphers/tlsciphers.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace zelk::pkg::tlsciphers {
namespace {

std::string OpenSslReason() {
  const unsigned long e = ERR_get_error();  // NOLINT(runtime/int): OpenSSL's type
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<void> ApplyServerDefaults(ssl_ctx_st* ctx) {
  if (ctx == nullptr) return Fail("tls: cannot set the cipher suites: no TLS settings");
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) {
    return Failf("tls: cannot set the cipher suites: {}", OpenSslReason());
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

}  // namespace zelk::pkg::tlsciphers
