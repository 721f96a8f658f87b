// Test certificates made at test time with the openssl command line in a temporary folder that
// is removed with the object. No key material is ever kept in the tree.
//
//   auto certs = zelk::testing::certs::Certs::Make();
//   ASSERT_TRUE(certs) << certs.error().Text();
//   SecurityTLSExtended(certs->server.cert, certs->server.key, SecureSide::kServer,
//                       {certs->ca.cert});
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::testing::certs {

// The kind of every private key a Certs makes.
enum class KeyType {
  kEcP256,    // EC P-256, written by openssl as "PRIVATE KEY" (PKCS #8)
  kRsaPkcs1,  // RSA 2048, written as "RSA PRIVATE KEY" (PKCS #1), for peers that only read that
};

struct MakeOptions {
  KeyType key_type = KeyType::kEcP256;
};

// Paths of a PEM certificate and its unencrypted private key.
struct Pair {
  std::string cert;
  std::string key;
};

class Certs {
 public:
  // Makes every certificate below in a new temporary folder. Fails with openssl's output.
  //   auto rsa = Certs::Make({.key_type = KeyType::kRsaPkcs1});
  static Result<Certs> Make(MakeOptions options = {});

  Certs(Certs&& other) noexcept;
  Certs& operator=(Certs&& other) noexcept;
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;
  ~Certs();

  // Makes one more client pair signed by `ca`, with the key type of Make, as <name>.crt and
  // <name>.key in the folder; `subject` is openssl's form ("/OU=instance-1/CN=my-component").
  Result<Pair> MakeClient(const std::string& name, const std::string& subject) const;

  // The temporary folder; tests may add their own files to it.
  const std::string& dir() const { return dir_; }

  Pair ca;            // self-signed CA
  Pair other_ca;      // a second, unrelated self-signed CA
  Pair server;        // signed by ca; subjectAltName IP:127.0.0.1 and DNS:localhost
  Pair client;        // signed by ca; for client authentication
  Pair other_client;  // signed by other_ca; for client authentication

 private:
  Certs() = default;
  std::string dir_;
  KeyType key_type_ = KeyType::kEcP256;
};

// Runs a program (no shell) and returns its exit status; `output` gets standard output and
// standard error together.
Result<int> RunProgram(const std::vector<std::string>& argv, std::string* output);

}  // namespace zelk::testing::certs
