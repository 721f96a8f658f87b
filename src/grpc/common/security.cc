/*
 * Builds the connection security settings as plain values; the paths are stored as given, and no
 * file is opened or checked here.
 */
#include "grpc/common/security.h"

#include <utility>

namespace zelk::grpc::common {

GRPCSecurity SecurityTLSOff() {
  GRPCSecurity s;
  s.TLSEnabled = false;
  s.SecureSide = SecureSide::kOff;
  return s;
}

GRPCSecurity SecurityTLSEnabled(std::string cert_path, std::string key_path, SecureSide side) {
  GRPCSecurity s;
  s.TLSEnabled = true;
  s.SecureSide = side;
  s.TLSCertPath = std::move(cert_path);
  s.TLSKeyPath = std::move(key_path);
  return s;
}

GRPCSecurity SecurityTLSExtended(std::string cert_path, std::string key_path, SecureSide side,
                                 std::vector<std::string> ca_cert_paths) {
  // Differs from SecurityTLSEnabled in the CA list alone, so an empty `ca_cert_paths` gives the
  // same value as that function.
  GRPCSecurity s = SecurityTLSEnabled(std::move(cert_path), std::move(key_path), side);
  s.CACertPaths = std::move(ca_cert_paths);
  return s;
}

}  // namespace zelk::grpc::common
