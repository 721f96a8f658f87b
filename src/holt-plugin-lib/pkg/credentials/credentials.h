// The TLS material of a component's connection to the local holt service. The process that starts
// the component writes one JSON record with three PEM texts to the component's standard input;
// Receive reads it within a time limit and Transport turns it into mutual-TLS credentials.
//
//   auto data = credentials::Receive(STDIN_FILENO);
//   if (!data) return Fail(Wrapf(data.error(), "failed to read credentials: {}"));
//   auto creds = credentials::Transport(data->CaPublic, data->ClientPublic, data->ClientPrivate);
//
// The key must be an RSA key in a PKCS #1 "RSA PRIVATE KEY" block; it is checked here, before the
// RPC framework sees it. The server is verified against the CA text only (never the system's
// trust store, also when the CA text holds no certificate) and against the dialled host.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

typedef struct x509_st X509;

namespace zelk::holt_plugin_lib::pkg::credentials {

// The three PEM texts, read from JSON with keys matched without regard to case; unknown keys are
// ignored, an absent key or null leaves its field empty.
struct CertificateData {
  std::string CaPublic;
  std::string ClientPublic;
  std::string ClientPrivate;
};

// How long Receive waits for the record.
inline constexpr std::chrono::seconds kReceiveTimeout{15};

// Reads one JSON value from the descriptor `fd` (not closed; a copy of it is read) on a thread of
// its own and returns the record, the decoder's error ("EOF" for an input closed before any value,
// "unexpected EOF" inside one) at once, or "timed out waiting for certificates" after `timeout`.
// The reading thread is not interrupted at the time-out; what it reads afterwards is dropped.
Result<CertificateData> Receive(int fd, std::chrono::nanoseconds timeout = kReceiveTimeout);

// A client certificate: the DER of the one certificate, the key and the parsed leaf, with the two
// re-encoded as PEM for the RPC framework. The key text is wiped when the last copy goes.
struct TLSCertificate {
  std::string certificate_der;
  std::string certificate_pem;
  std::shared_ptr<std::string> private_key_pem;
  std::shared_ptr<X509> leaf;
};

// The first PEM block of `cert_pem` must be a "CERTIFICATE" and the first of `key_pem` an "RSA
// PRIVATE KEY" in PKCS #1 form. Further blocks are ignored; the key is not matched with the
// certificate (a wrong key shows as a failed handshake).
Result<TLSCertificate> CreateTLSCertificateFromPem(std::string_view cert_pem,
                                                   std::string_view key_pem);

// Mutual-TLS client credentials: the client certificate from `client_cert` and `client_key`, the
// certificates of `ca` as the only trusted roots, TLS 1.2 or later.
Result<std::shared_ptr<::grpc::ChannelCredentials>> Transport(std::string_view ca,
                                                              std::string_view client_cert,
                                                              std::string_view client_key);

}  // namespace zelk::holt_plugin_lib::pkg::credentials
