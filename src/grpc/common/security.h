// How an RPC connection between the daemon and a plugin is secured. Plain values, no gRPC types:
// BuildCredentials (credentials.h) turns one into transport credentials.
#pragma once

#include <string>
#include <vector>

namespace zelk::grpc::common {

// Which end of the connection credentials are built for. Any value other than kClient and
// kServer builds no credentials, like kOff.
enum class SecureSide : int {
  kClient = 0,  // we dial a plugin and check its certificate
  kServer = 1,  // we accept connections and require a client certificate
  kOff = 2,
};

struct GRPCSecurity {
  bool TLSEnabled = false;
  ::zelk::grpc::common::SecureSide SecureSide = ::zelk::grpc::common::SecureSide::kOff;
  std::string TLSCertPath;  // own certificate (PEM)
  std::string TLSKeyPath;   // own private key (PEM)
  // Files or folders of trusted CA certificates; empty means the system trust store.
  std::vector<std::string> CACertPaths;
};

// TLS disabled, side off, no paths.
GRPCSecurity SecurityTLSOff();
// TLS enabled with the given pair and side, trusting the system store.
GRPCSecurity SecurityTLSEnabled(std::string cert_path, std::string key_path, SecureSide side);
// TLS enabled with the given pair and side, trusting only the CAs found in `ca_cert_paths`.
GRPCSecurity SecurityTLSExtended(std::string cert_path, std::string key_path, SecureSide side,
                                 std::vector<std::string> ca_cert_paths);

}  // namespace zelk::grpc::common
