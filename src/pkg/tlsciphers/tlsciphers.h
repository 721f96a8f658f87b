// The TLS versions and cipher suites every TLS listener of the daemon offers: TLS 1.2 or later,
// and on TLS 1.2 only suites with forward secrecy and authenticated encryption (ECDHE with
// AES-GCM or ChaCha20-Poly1305). TLS 1.3 keeps OpenSSL's suites, which all are.
//
//   SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
//   if (auto r = tlsciphers::ApplyServerDefaults(ctx); !r) return Unexpected(r.error());
//
// One list for every listener, so that a suite dropped here is dropped everywhere.
#pragma once

#include "pkg/errors/errors.h"

struct ssl_ctx_st;

namespace zelk::pkg::tlsciphers {

// The TLS 1.2 suites in the server's order of preference (OpenSSL's names).
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Sets TLS 1.2 as the lowest version, kTLS12Ciphers as the TLS 1.2 suites and the server's order
// of preference. Fails with "tls: cannot set the cipher suites: <OpenSSL's reason>".
Result<void> ApplyServerDefaults(ssl_ctx_st* ctx);

}  // namespace zelk::pkg::tlsciphers
