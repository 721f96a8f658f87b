/*
 * Turns a TLS configuration into credentials for one side of a connection. BuildCredentials loads
 * the certificate and key pair first, then the CA certificates, from the configured paths or else
 * the system bundle, and hands both to TLSCredentials. PEM input is parsed into OpenSSL objects
 * and encoded again, so what reaches the RPC library holds just the blocks that parsed. Private
 * key text is overwritten in several places once it has been used, which ties those steps to a
 * fixed order. Functions that call OpenSSL also clear its per-thread error queue, so that old
 * entries do not confuse a later call.
 */
#include "grpc/common/credentials.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::grpc::common {
namespace {

namespace log = ::zelk::pkg::log;
namespace fileutils = ::zelk::pkg::fileutils;
namespace paths = ::zelk::pkg::paths;
namespace stringutils = ::zelk::pkg::stringutils;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Returns a copy, since the BIO owns the bytes and frees them with itself. The length is passed
// on, so the data needs no terminating NUL.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every "CERTIFICATE" block of `pem` that parses as an X.509 certificate, in order. Other blocks,
// blocks with headers and malformed blocks are skipped.
std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Kept to detect a failed read that consumed nothing; repeating it would loop for ever.
    const size_t left = BIO_ctrl_pending(in.get());
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
      // No further block at all ends the scan; a broken block is passed over.
      unsigned long err = ERR_peek_last_error();
      // The error is taken first and the queue then cleared, so the next failed read is judged by
      // its own error.
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(in.get()) ||
          BIO_ctrl_pending(in.get()) == left) {
        break;
      }
      continue;
    }
    // The header is non-empty for blocks with lines such as Proc-Type before the data.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = der;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // d2i_X509 moves `p` past what it parsed. A block with bytes left over after the
      // certificate, where p stops short of der + len, is not taken.
      if (cert != nullptr && p == der + len) certs.push_back(std::move(cert));
    }
    // PEM_read_bio allocates these three on success, so they are released whether or not the block
    // was kept.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return certs;
}

std::string CertificatesPem(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // Encoding from the parsed objects leaves behind any text that stood between the blocks in the
  // source file.
  for (const auto& cert : certs) PEM_write_bio_X509(out.get(), cert.get());
  return BioText(out.get());
}

// Encrypted keys are not supported: refuse to ask for a passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

KeyPair::~KeyPair() {
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away. The certificate chain is public and is left as it is.
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = fileutils::ReadFile(cert_path);
  if (!cert_pem) return Unexpected(cert_pem.error());
  // The order in the file matters: the first certificate is the one matched against the key below,
  // and the others follow it in the chain.
  std::vector<X509Ptr> chain = ParseCertificates(*cert_pem);
  if (chain.empty()) return Fail("failed to find any PEM data in certificate input");

  auto key_pem = fileutils::ReadFile(key_path);
  if (!key_pem) return Unexpected(key_pem.error());
  // The BIO reads key_pem's buffer in place without copying, so the buffer may be wiped only after
  // the key has been parsed.
  BioPtr in(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  ERR_clear_error();
  if (key == nullptr) return Fail("failed to find any usable private key in key input");
  // Compares the key with the first certificate alone; a file that lists an issuer before its own
  // certificate fails here.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match public key");
  }

  KeyPair pair;
  pair.cert_chain = CertificatesPem(chain);
  BioPtr out(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, the form in which it is passed on to the RPC
  // library.
  if (PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail("unable to encode private key");
  }
  pair.key = BioText(out.get());
  // The BIO still holds its own copy of the key text. It is wiped in place after BioText has
  // copied it out; the other way round, pair.key would receive the wiped bytes.
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return pair;
}

Result<std::string> LoadSystemRoots(const std::string& path) {
  auto data = fileutils::ReadFile(path);
  if (!data) return Unexpected(data.error());
  std::vector<X509Ptr> certs = ParseCertificates(*data);
  // A bundle that can be read but yields no certificate is an error, so an empty root set is not
  // returned.
  if (certs.empty()) return Failf("no certificates found in {}", path);
  return CertificatesPem(certs);
}

Credentials Credentials::ForClient(std::shared_ptr<::grpc::ChannelCredentials> channel) {
  Credentials c;
  c.channel_ = std::move(channel);
  return c;
}

Credentials Credentials::ForServer(std::shared_ptr<::grpc::ServerCredentials> server) {
  Credentials c;
  c.server_ = std::move(server);
  return c;
}

// Works in two passes: the paths are first expanded into candidate files, then each candidate is
// read and parsed. A configured path that cannot be examined or listed fails the whole call, while
// a candidate that cannot be read or holds no certificate is logged and passed over.
Result<std::string> loadCACerts(const std::vector<std::string>& paths, CACertsFor reader) {
  std::vector<std::string> candidates;
  for (const std::string& path : paths) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      return Unexpected(Wrapf(paths::PathError("stat", path, errno),
                              "unable to process CA cert source path {}: {}", path));
    }
    // Anything that is not a directory becomes a candidate. stat follows symbolic links, so a
    // configured link to a directory is expanded like one.
    if (!S_ISDIR(st.st_mode)) {
      candidates.push_back(path);
      continue;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
      return Unexpected(Wrapf(paths::PathError("open", path, errno),
                              "unable to process CA cert source directory {}: {}", path));
    }
    struct Entry {
      std::string name;
      bool is_dir;
    };
    std::vector<Entry> entries;
    // readdir returns null both at the end and on failure; a non-zero errno afterwards is taken as
    // failure.
    errno = 0;
    while (const dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report entry types, so lstat is asked instead. Like d_type, it
      // describes a symbolic link itself, so a link to a directory is not counted as one.
      if (e->d_type == DT_UNKNOWN) {
        struct stat est {};
        is_dir = lstat((path + "/" + name).c_str(), &est) == 0 && S_ISDIR(est.st_mode);
      }
      entries.push_back({std::move(name), is_dir});
    }
    // Saved before closedir, which may change errno.
    const int read_err = errno;
    closedir(dir);
    if (read_err != 0) {
      return Unexpected(Wrapf(paths::PathError("readdirent", path, read_err),
                              "unable to process CA cert source directory {}: {}", path));
    }
    // readdir gives no fixed order; sorting by name makes the pool and the log lines the same on
    // each run over the same files.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& e : entries) {
      std::string entry_path = path + "/" + e.name;
      // The read below applies Clean for both readers, so here `reader` affects only the path that
      // is logged.
      if (reader == CACertsFor::kPlugin) entry_path = paths::Clean(entry_path);
      if (e.is_dir) {
        log::Entry()
            .With("path", entry_path)
            .Debug("Skipping second level directory found among certificate files");
        continue;
      }
      candidates.push_back(std::move(entry_path));
    }
  }

  std::string pool;
  // Counts files, not certificates: a file with three certificates adds one.
  int trusted_files = 0;
  for (const std::string& candidate : candidates) {
    log::Entry lg = log::Entry().With("path", candidate);
    auto data = fileutils::ReadFile(paths::Clean(candidate));
    if (!data) {
      lg.With("error", stringutils::SanitizeString(data.error().Text()))
          .Debug("Unable to read cert file");
      continue;
    }
    std::vector<X509Ptr> certs = ParseCertificates(*data);
    if (certs.empty()) {
      lg.Debug("Didn't find any usable certificates in cert file");
      continue;
    }
    if (reader == CACertsFor::kDaemon) lg.Info("Explicitly trusting CA");
    pool += CertificatesPem(certs);
    ++trusted_files;
  }
  // Reached with an empty `paths` as well as with candidates that all dropped out.
  if (trusted_files == 0) return Fail("found no usable certificates in given locations");
  return pool;
}

Result<Credentials> BuildCredentials(const GRPCSecurity& security) {
  return BuildCredentials(security, kSystemRootsPath);
}

Result<Credentials> BuildCredentials(const GRPCSecurity& security,
                                     const std::string& system_roots_path) {
  // Returns before any file is opened, so the paths in `security` need not exist when TLS is off.
  if (!security.TLSEnabled) return Credentials();

  auto pair = LoadKeyPair(security.TLSCertPath, security.TLSKeyPath);
  if (!pair) return Unexpected(Wrapf(pair.error(), "unable to load TLS key pair: {}"));

  std::string roots;
  // Configured CA paths replace the system bundle; the two are not merged.
  if (!security.CACertPaths.empty()) {
    log::Entry().Info("overriding system CA certificates");
    auto pool = loadCACerts(security.CACertPaths);
    if (!pool) return Unexpected(pool.error());
    roots = std::move(*pool);
  } else {
    log::Entry().Debug("loading CA certificates from operating system");
    auto pool = LoadSystemRoots(system_roots_path);
    if (!pool) {
      return Unexpected(
          Wrapf(pool.error(), "unable to load system-wide root TLS certificates: {}"));
    }
    roots = std::move(*pool);
  }

  // TLSCredentials copies what it needs from the pair, whose own key text is wiped when `pair` is
  // destroyed on return.
  return TLSCredentials(security.SecureSide, *pair, std::move(roots));
}

Credentials TLSCredentials(SecureSide side, const KeyPair& pair, std::string roots) {
  // The RPC framework never negotiates below TLS 1.2 for these credentials. On the client side it
  // checks the server's certificate against the host part of the dialled target.
  switch (side) {
    case SecureSide::kClient: {
      ::grpc::SslCredentialsOptions options;
      options.pem_root_certs = std::move(roots);
      options.pem_private_key = pair.key;
      options.pem_cert_chain = pair.cert_chain;
      auto creds = ::grpc::SslCredentials(options);
      // The options hold a second copy of the key in a plain string, which would not wipe itself.
      // It is cleared only after SslCredentials has read it.
      OPENSSL_cleanse(options.pem_private_key.data(), options.pem_private_key.size());
      return Credentials::ForClient(std::move(creds));
    }
    // The roots serve here to verify client certificates, and a client that presents none is
    // refused.
    case SecureSide::kServer: {
      ::grpc::SslServerCredentialsOptions options(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      options.pem_root_certs = std::move(roots);
      options.pem_key_cert_pairs.push_back({pair.key, pair.cert_chain});
      auto creds = ::grpc::SslServerCredentials(options);
      // push_back stored a copy of the key inside the options; the reference reaches that copy so
      // that the wipe acts on it in place.
      std::string& key = options.pem_key_cert_pairs.front().private_key;
      OPENSSL_cleanse(key.data(), key.size());
      return Credentials::ForServer(std::move(creds));
    }
    default:
      return Credentials();
  }
}

}  // namespace zelk::grpc::common
