#include "testing/certs/certs.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "testing/process/process.h"

namespace zelk::testing::certs {
namespace {

// Extensions of each kind of certificate; the subject comes from the command line.
constexpr char kConfig[] = R"([req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
authorityKeyIdentifier = keyid
)";

Result<void> Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::string output;
  auto status = RunProgram(args, &output);
  if (!status) return Unexpected(status.error());
  if (*status != 0) {
    return Failf("openssl {} failed with status {}: {}", args[1], *status, output);
  }
  return {};
}

std::vector<std::string> NewKeyArgs(KeyType type) {
  if (type == KeyType::kRsaPkcs1) return {"-newkey", "rsa:2048", "-nodes"};
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

// openssl 3 writes every new key as PKCS #8; an RSA key is rewritten in its PKCS #1 form, through
// a second file so the key is never read and written at once.
Result<void> FinishKey(const std::string& key, KeyType type) {
  if (type != KeyType::kRsaPkcs1) return {};
  const std::string pkcs1 = key + ".pkcs1";
  if (auto r = Openssl({"rsa", "-in", key, "-out", pkcs1, "-traditional"}); !r) return r;
  std::error_code ec;
  std::filesystem::permissions(
      pkcs1, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  if (ec) return Failf("chmod {}: {}", pkcs1, ec.message());
  std::filesystem::rename(pkcs1, key, ec);
  if (ec) return Failf("rename {}: {}", pkcs1, ec.message());
  return {};
}

Result<Pair> MakeCa(const std::string& dir, const std::string& name, const std::string& subject,
                    KeyType type) {
  Pair p{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::vector<std::string> args = {"req", "-x509", "-new"};
  for (auto& a : NewKeyArgs(type)) args.push_back(a);
  for (auto& a :
       std::vector<std::string>{"-keyout", p.key, "-out", p.cert, "-days", "2", "-subj", subject,
                                "-config", dir + "/openssl.cnf", "-extensions", "ca_ext"}) {
    args.push_back(a);
  }
  if (auto r = Openssl(args); !r) return Unexpected(r.error());
  if (auto r = FinishKey(p.key, type); !r) return Unexpected(r.error());
  return p;
}

Result<Pair> MakeLeaf(const std::string& dir, const std::string& name, const std::string& subject,
                      const Pair& ca, const std::string& extensions, KeyType type) {
  Pair p{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  const std::string csr = dir + "/" + name + ".csr";
  std::vector<std::string> req = {"req", "-new"};
  for (auto& a : NewKeyArgs(type)) req.push_back(a);
  for (auto& a : std::vector<std::string>{"-keyout", p.key, "-out", csr, "-subj", subject,
                                          "-config", dir + "/openssl.cnf"}) {
    req.push_back(a);
  }
  if (auto r = Openssl(req); !r) return Unexpected(r.error());
  auto r = Openssl({"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
                    "-out", p.cert, "-days", "2", "-extfile", dir + "/openssl.cnf", "-extensions",
                    extensions});
  if (!r) return Unexpected(r.error());
  std::filesystem::remove(csr);
  if (auto k = FinishKey(p.key, type); !k) return Unexpected(k.error());
  return p;
}

}  // namespace

Result<int> RunProgram(const std::vector<std::string>& argv, std::string* output) {
  auto r = process::Run(argv, {.stderr_mode = process::StderrMode::kMerge});
  if (!r) return Unexpected(r.error());
  if (output != nullptr) output->append(r->out);
  return r->status;
}

Result<Certs> Certs::Make(MakeOptions options) {
  const KeyType type = options.key_type;
  char tmpl[] = "/tmp/zelk-certs-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Failf("mkdtemp: {}", std::strerror(errno));
  Certs c;
  c.dir_ = tmpl;
  c.key_type_ = type;
  std::ofstream(c.dir_ + "/openssl.cnf") << kConfig;

  auto ca = MakeCa(c.dir_, "ca", "/O=zelk tests/CN=zelk test CA", type);
  if (!ca) return Unexpected(ca.error());
  c.ca = *ca;
  auto other_ca = MakeCa(c.dir_, "other-ca", "/O=zelk tests/CN=zelk other test CA", type);
  if (!other_ca) return Unexpected(other_ca.error());
  c.other_ca = *other_ca;
  auto server = MakeLeaf(c.dir_, "server", "/O=zelk tests/CN=localhost", c.ca, "server_ext", type);
  if (!server) return Unexpected(server.error());
  c.server = *server;
  auto client =
      MakeLeaf(c.dir_, "client", "/O=zelk tests/CN=zelk client", c.ca, "client_ext", type);
  if (!client) return Unexpected(client.error());
  c.client = *client;
  auto other = MakeLeaf(c.dir_, "other-client", "/O=zelk tests/CN=zelk other client", c.other_ca,
                        "client_ext", type);
  if (!other) return Unexpected(other.error());
  c.other_client = *other;
  return c;
}

Result<Pair> Certs::MakeClient(const std::string& name, const std::string& subject) const {
  return MakeLeaf(dir_, name, subject, ca, "client_ext", key_type_);
}

Certs::Certs(Certs&& other) noexcept { *this = std::move(other); }

Certs& Certs::operator=(Certs&& other) noexcept {
  if (this != &other) {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    dir_ = std::exchange(other.dir_, std::string());
    key_type_ = other.key_type_;
    ca = std::move(other.ca);
    other_ca = std::move(other.other_ca);
    server = std::move(other.server);
    client = std::move(other.client);
    other_client = std::move(other.other_client);
  }
  return *this;
}

Certs::~Certs() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace zelk::testing::certs
