/*
 * Yields the certificate and key files for the REST server's TLS and builds an OpenSSL server
 * context from them. newTLS either checks two given PEM paths or has generateCert make a
 * self-signed pair in a new temporary folder; both give a TLSMaterial. NewServerContext then loads
 * the files by path, so they must still exist at that moment. For a generated pair, the shared
 * GeneratedPairFolder inside the TLSMaterial sees to that, and its destructor deletes the files
 * with the last copy.
 */
#include "mgmt/rest/server/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/sslerrors/sslerrors.h"
#include "pkg/tlsciphers/tlsciphers.h"

namespace zelk::mgmt::rest::server {
namespace {

// Lowers the first letter, so "No space left on device" reads well in the middle of a message. The
// cast matters because tolower is undefined for negative char values.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// One PEM block at the start of `rest` (anything before "-----BEGIN " is skipped): its DER bytes,
// with `rest` moved past the block's end line. Nothing when no whole block is found.
std::optional<std::string> NextPemBlock(std::string_view& rest) {
  // `rest` is changed only at the very end, so a failed call leaves the caller's view as it was.
  const size_t begin = rest.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view s = rest.substr(begin + 11);
  const size_t type_end = s.find("-----");
  if (type_end == std::string_view::npos) return std::nullopt;
  const std::string type(s.substr(0, type_end));
  // A line break here means that the closing dashes were found on a later line, so the BEGIN line
  // itself is broken.
  if (type.find('\n') != std::string::npos) return std::nullopt;
  s.remove_prefix(type_end + 5);
  if (s.starts_with("\r\n")) {
    s.remove_prefix(2);
  } else if (s.starts_with("\n")) {
    s.remove_prefix(1);
  } else if (!s.empty()) {
    return std::nullopt;
  }
  const std::string end_line = "-----END " + type + "-----";
  const size_t end = s.find(end_line);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  // EVP_DecodeBlock wants one unbroken run of groups of four characters, so line breaks and blanks
  // are dropped first.
  for (char c : s.substr(0, end)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  std::string der(b64.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0 || b64.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "TQ==" returns 3 although it holds one
  // byte. Taking off one byte per "=" gives the true length, 3 - 2 = 1.
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  der.resize(static_cast<size_t>(n) - pad);
  std::string_view after = s.substr(end + end_line.size());
  // The end line's own line break belongs to the block.
  if (const size_t nl = after.find('\n'); nl != std::string_view::npos) {
    after.remove_prefix(nl + 1);
  } else {
    after = {};
  }
  rest = after;
  return der;
}

Result<void> CheckCertificateFile(const std::string& path) {
  auto text = pkg::fileutils::ReadFile(path);
  if (!text) return Unexpected(text.error());
  std::string_view rest = *text;
  // The text has to be used up by whole blocks, so anything after the last block's line break,
  // even a blank line, gives an error. The block type is not compared; a block that is no
  // certificate fails in the parse below.
  while (!rest.empty()) {
    auto der = NextPemBlock(rest);
    if (!der) return Fail("Invalid certificate given");
    // d2i_X509 moves the pointer it is given, so it gets a copy and not the buffer's own.
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (cert == nullptr) return Failf("x509: {}", pkg::sslerrors::Text("malformed certificate"));
    X509_free(cert);
  }
  return {};
}

// Opens the file only to report a missing or unreadable path with its name and errno; nothing is
// read.
Result<void> CheckOpens(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(pkg::paths::PathError("open", path, errno));
  ::close(fd);
  return {};
}

std::string TempFolder() {
  // An empty TMPDIR counts as not set.
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added. Position -1
  // appends it.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO and has no terminating zero, so the text is
  // copied by its length.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Writes `data` to a file that must not exist yet (never through a link), with `mode`.
Result<void> WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(pkg::paths::PathError("open", path, errno));
  // The mode stands whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Unexpected(pkg::paths::PathError("chmod", path, err));
  }
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with what is left; a call
    // interrupted by a signal is repeated.
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int err = errno;
      ::close(fd);
      return Failf("write {}: {}", path, ErrnoText(err));
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return Failf("close {}: {}", path, ErrnoText(errno));
  return {};
}

}  // namespace

GeneratedPairFolder::~GeneratedPairFolder() {
  // The files go first, as rmdir removes only an empty folder. Results are ignored, so a pair that
  // was only partly written is cleaned up the same way.
  for (const char* name : {"/cert.pem", "/key.pem"}) ::unlink((path_ + name).c_str());
  ::rmdir(path_.c_str());
}

// Connections hold their own reference to the context, so it lives on until the last of them is
// freed.
void SSLContextDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Result<TLSMaterial> newTLS(std::string_view cert_path, std::string_view key_path) {
  // Both paths must be empty for a pair to be made; if just one is given, both go through the
  // checks below.
  if (cert_path.empty() && key_path.empty()) return generateCert();
  TLSMaterial m;
  m.cert = pkg::paths::Clean(cert_path);
  m.key = pkg::paths::Clean(key_path);
  // The order decides which error is reported: an unreadable certificate before an unreadable key,
  // and both before bad content. Whether the two belong together is tested later, in
  // NewServerContext.
  if (auto r = CheckOpens(m.cert); !r) return Unexpected(r.error());
  if (auto r = CheckOpens(m.key); !r) return Unexpected(r.error());
  if (auto r = CheckCertificateFile(m.cert); !r) return Unexpected(r.error());
  return m;
}

Result<TLSMaterial> generateCert() {
  // OpenSSL's error queue is kept per thread; entries left by earlier work could otherwise end up
  // in the messages below.
  ERR_clear_error();
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return Failf("failed to generate serial number: {}", pkg::sslerrors::Text("no randomness"));
  }
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr)
    return Failf("failed to generate private key: {}", pkg::sslerrors::Text("RSA"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  X509* cert = X509_new();
  std::unique_ptr<X509, decltype(&X509_free)> cert_guard(cert, X509_free);
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  // Version numbers start at zero, so 2 means X.509 v3, which the extensions need. `ok`
  // short-circuits: after the first failure the remaining steps are skipped, and the frees accept
  // null.
  bool ok = cert != nullptr && serial != nullptr && X509_set_version(cert, 2) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
  BN_free(serial);
  X509_NAME* name = ok ? X509_get_subject_name(cert) : nullptr;
  // The issuer is the subject's own name, and validity runs from now for 365 days. Signing has to
  // come last, because the signature covers the fields set before it.
  ok = ok && name != nullptr &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Local zelk Agent"), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(cert, name) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert, key) == 1 &&
       AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExtension(cert, NID_ext_key_usage, "serverAuth") &&
       AddExtension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(cert, NID_subject_alt_name, "DNS:localhost") &&
       X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) return Failf("Failed to create certificate: {}", pkg::sslerrors::Text("x509"));

  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_bio.get(), key, nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Failf("failed to encode the certificate: {}", pkg::sslerrors::Text("PEM"));
  }
  // The memory BIO's copy of the key is wiped once written.
  struct Wipe {
    // Declared after key_bio, so it is destroyed first and the wipe runs while the BIO still owns
    // its memory, on the error returns as well.
    BIO* bio;
    ~Wipe() {
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      if (n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
    }
  } wipe{key_bio.get()};

  // mkdtemp replaces the X's in place, so from then on `folder` holds the real name.
  std::string folder = TempFolder() + "/tolzelkd-rest-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return Unexpected(pkg::paths::PathError("mkdtemp", folder, errno));
  }
  TLSMaterial m;
  // Taken as soon as the folder exists, so each error return from here on removes it together with
  // whatever was written.
  m.generated = std::make_shared<GeneratedPairFolder>(folder);
  // mkdtemp creates the folder with mode 0700. Opening it up lets other local users read the
  // certificate, while the key file keeps mode 0600.
  if (::chmod(folder.c_str(), 0755) != 0) {
    return Unexpected(pkg::paths::PathError("chmod", folder, errno));
  }
  m.cert = folder + "/cert.pem";
  m.key = folder + "/key.pem";
  if (auto r = WriteNewFile(m.cert, BioText(cert_bio.get()), 0644); !r)
    return Unexpected(r.error());
  std::string key_text = BioText(key_bio.get());
  auto written = WriteNewFile(m.key, key_text, 0600);
  // Wipes this second copy of the key before the result is looked at, so a failed write does not
  // skip it.
  OPENSSL_cleanse(key_text.data(), key_text.size());
  if (!written) return Unexpected(written.error());
  return m;
}

Result<SSLContextPtr> NewServerContext(const TLSMaterial& m) {
  ERR_clear_error();
  SSLContextPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Failf("tls: {}", pkg::sslerrors::Text("cannot create settings"));
  // TLS 1.2 offers only forward-secret AEAD suites; TLS 1.3 has nothing else.
  if (auto r = pkg::tlsciphers::ApplyServerDefaults(ctx.get()); !r) return Unexpected(r.error());
  // A peer that closes without a close_notify is treated as a normal end of the stream, and
  // renegotiation requests on TLS 1.2 are refused.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // SSL_write may return after part of the data, and a repeated write may pass the same bytes from
  // another address, for example after a buffer has grown.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The file's first certificate is the server's own; those after it are sent along as its chain.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), m.cert.c_str()) != 1) {
    return Failf("tls: failed to load certificate {}: {}", m.cert,
                 pkg::sslerrors::Text("unreadable"));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), m.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Failf("tls: failed to load key {}: {}", m.key, pkg::sslerrors::Text("unreadable"));
  }
  // Reports a wrong pair here, before the context is handed out, and not in a client's handshake.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Failf("tls: private key does not match public key: {}",
                 pkg::sslerrors::Text("mismatch"));
  }
  return ctx;
}

}  // namespace zelk::mgmt::rest::server
