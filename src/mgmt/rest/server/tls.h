// TLS material of the REST server: a configured certificate and key file, or a self-signed pair
// made at start when none is configured, and the server settings made from it (TLS 1.2 or
// later with forward-secret AEAD suites only, the one certificate).
//
//   auto m = newTLS(cfg.RestCertificate, cfg.RestKey);   // checks the certificate file
//   auto ctx = NewServerContext(*m);                       // loads the pair; at listening time
//
// A generated pair is written into a folder of its own in the temporary folder, which goes
// with the material (or with RemoveGenerated): daemons that share a temporary folder never
// touch each other's pair.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zelk::mgmt::rest::server {

// The folder a generated pair lives in; removes it (and the pair) when destroyed.
class GeneratedPairFolder {
 public:
  explicit GeneratedPairFolder(std::string path) : path_(std::move(path)) {}
  ~GeneratedPairFolder();
  GeneratedPairFolder(const GeneratedPairFolder&) = delete;
  GeneratedPairFolder& operator=(const GeneratedPairFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct TLSMaterial {
  // Paths of the PEM certificate and key files.
  std::string cert;
  std::string key;
  // The folder of a generated pair; none for a configured one.
  std::shared_ptr<GeneratedPairFolder> generated;

  // Removes a generated pair's folder once no copy of the material holds it any more.
  void RemoveGenerated() { generated.reset(); }
};

// Both paths given: opens both files (after cleaning the paths) and reads the certificate file
// as a sequence of PEM blocks, each an X.509 certificate, with nothing else after the last one
// ("Invalid certificate given"); the key is read only when listening starts. Both empty: a
// self-signed pair (generateCert).
Result<TLSMaterial> newTLS(std::string_view cert_path, std::string_view key_path);

// A self-signed pair: random 128-bit serial, organisation "Local zelk Agent", DNS name
// "localhost", valid from now for 365 days, digital signature and key encipherment, server
// authentication, not a CA, RSA 2048 signed with SHA-256. Written as "cert.pem" (mode 0644) and
// "key.pem" (PKCS #1, mode 0600), both created with O_EXCL and O_NOFOLLOW, into a new folder
// "<TMPDIR or /tmp>/tolzelkd-rest-XXXXXX" (mkdtemp; mode 0755, so that clients can read the
// certificate).
Result<TLSMaterial> generateCert();

struct SSLContextDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SSLContextPtr = std::unique_ptr<SSL_CTX, SSLContextDeleter>;

// Server settings with the material's certificate and key (which must match), TLS 1.2 or later,
// TLS 1.2 limited to the suites of pkg/tlsciphers (those of every TLS listener of the daemon).
Result<SSLContextPtr> NewServerContext(const TLSMaterial& material);

}  // namespace zelk::mgmt::rest::server
