// Transport credentials for gRPC from a GRPCSecurity: mutual TLS with TLS 1.2 as the lowest
// version, the own pair from PEM files and the trusted CAs from files, folders or the system
// trust store.
//
//   auto creds = BuildCredentials(SecurityTLSExtended(crt, key, SecureSide::kClient, {ca_dir}));
//   if (!creds) return Unexpected(creds.error());
//   // creds->IsNone(): plaintext; else creds->Channel() (client side) or creds->Server().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include "grpc/common/security.h"
#include "pkg/errors/errors.h"

namespace zelk::grpc::common {

// The system trust store read when no CA paths are given.
inline constexpr char kSystemRootsPath[] = "/etc/ssl/certs/ca-certificates.crt";

// Credentials for one side of a connection, or none, which means plaintext. Channel() is set
// only for the client side, Server() only for the server side.
class Credentials {
 public:
  Credentials() = default;
  static Credentials ForClient(std::shared_ptr<::grpc::ChannelCredentials> channel);
  static Credentials ForServer(std::shared_ptr<::grpc::ServerCredentials> server);

  bool IsNone() const { return channel_ == nullptr && server_ == nullptr; }
  const std::shared_ptr<::grpc::ChannelCredentials>& Channel() const { return channel_; }
  const std::shared_ptr<::grpc::ServerCredentials>& Server() const { return server_; }

 private:
  std::shared_ptr<::grpc::ChannelCredentials> channel_;
  std::shared_ptr<::grpc::ServerCredentials> server_;
};

// Builds the credentials `security` asks for. With TLS disabled nothing is read and the result
// is none. Otherwise the key pair and the CA pool are loaded (and their failures reported) even
// when the side turns out to build nothing.
Result<Credentials> BuildCredentials(const GRPCSecurity& security);
// The same with another file standing for the system trust store.
Result<Credentials> BuildCredentials(const GRPCSecurity& security,
                                     const std::string& system_roots_path);

// The own certificate chain and private key, re-encoded as PEM for the RPC framework. The key is
// wiped when the pair goes.
struct KeyPair {
  std::string cert_chain;
  std::string key;
  ~KeyPair();
};

// Reads the certificate chain and the matching private key from PEM files.
Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

// The PEM text of every certificate of the system trust store at `path`.
Result<std::string> LoadSystemRoots(const std::string& path);

// Mutual TLS credentials for `side` from the own pair and the PEM text of the trusted roots;
// none for a side that is neither client nor server.
Credentials TLSCredentials(SecureSide side, const KeyPair& pair, std::string roots);

// Who reads trusted CA certificates: the daemon logs every file it trusts; a plugin's server logs
// only what it passes over, and names folder entries by their cleaned path.
enum class CACertsFor { kDaemon, kPlugin };

// Reads the trusted CA certificates from `paths` (files, or folders whose files are read one
// level deep), logging what it skips. Returns the PEM text of every usable certificate,
// concatenated, or an error when a path cannot be examined or nothing was usable.
Result<std::string> loadCACerts(const std::vector<std::string>& paths,
                                CACertsFor reader = CACertsFor::kDaemon);

}  // namespace zelk::grpc::common
