// TLS material of the REST server: a configured certificate and key file, or a self-signed pair
// made at start when none is configured, and the server settings made from it (TLS 1.2 or
// later with forward-secret AEAD suites only, the one certificate).
//
//   auto m = newTLS(cfg.RestCertificate, cfg.RestKey);   // checks the certificate file
//   auto ctx = NewServerContext(*m);                       // loads the pair; at listening time
//
// A generated key never touches the disk: only its certificate is written, as "cert.pem" in the
// temporary folder, so that clients can be told to trust it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zelk::mgmt::rest::server {

struct TLSMaterial {
  // Paths of the PEM certificate and key files; `key` is empty for a generated pair.
  std::string cert;
  std::string key;
  // The generated pair in PEM form, kept in memory only.
  std::string generated_cert_pem;
  std::string generated_key_pem;

  TLSMaterial() = default;
  TLSMaterial(const TLSMaterial&) = default;
  TLSMaterial& operator=(const TLSMaterial&) = default;
  // Wipes the key text.
  ~TLSMaterial();
};

// Both paths given: opens both files (after cleaning the paths) and reads the certificate file
// as a sequence of PEM blocks, each an X.509 certificate, with nothing else after the last one
// ("Invalid certificate given"); the key is read only when listening starts. Both empty: a
// self-signed pair (generateCert).
Result<TLSMaterial> newTLS(std::string_view cert_path, std::string_view key_path);

// A self-signed pair: random 128-bit serial, organisation "Local zelk Agent", DNS name
// "localhost", valid from now for 365 days, digital signature and key encipherment, server
// authentication, not a CA, RSA 2048 signed with SHA-256. The certificate is written to
// "<TMPDIR or /tmp>/cert.pem" (a file left there is removed first; created with O_EXCL and
// O_NOFOLLOW, mode 0644); the key stays in memory.
Result<TLSMaterial> generateCert();

// The TLS 1.2 cipher suites the server accepts: ECDHE key exchange with AES-GCM or
// ChaCha20-Poly1305, in the server's order of preference.
inline constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct SSLContextDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SSLContextPtr = std::unique_ptr<SSL_CTX, SSLContextDeleter>;

// Server settings with the material's certificate and key (which must match), TLS 1.2 or later,
// TLS 1.2 limited to kTLS12Ciphers.
Result<SSLContextPtr> NewServerContext(const TLSMaterial& material);

}  // namespace zelk::mgmt::rest::server
