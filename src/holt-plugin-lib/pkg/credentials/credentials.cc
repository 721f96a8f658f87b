#include "holt-plugin-lib/pkg/credentials/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <grpcpp/security/credentials.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"

namespace zelk::holt_plugin_lib::pkg::credentials {
namespace {

namespace json = ::zelk::pkg::json;
namespace log = ::zelk::pkg::log;
namespace recovery = ::zelk::pkg::recovery;
namespace sync = ::zelk::pkg::sync;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

const json::Record<CertificateData>& CertificateDataRecord() {
  static const auto* r = new json::Record<CertificateData>(
      json::Record<CertificateData>("CertificateData")
          .Field("CaPublic", &CertificateData::CaPublic)
          .Field("ClientPublic", &CertificateData::ClientPublic)
          .Field("ClientPrivate", &CertificateData::ClientPrivate));
  return *r;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Reads from `fd` until it holds one complete JSON value and decodes the record from it.
Result<CertificateData> ReadRecord(int fd) {
  std::string buf;
  char chunk[4096];
  Result<CertificateData> out = Fail("EOF");
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = Failf("read certificates: {}", std::strerror(errno));
      break;
    }
    buf.append(chunk, static_cast<size_t>(n));
    OPENSSL_cleanse(chunk, sizeof chunk);
    auto value = json::Parse(buf, {.first_value_only = true});
    if (!value) {
      const std::string& text = value.error().Text();
      // A value that is not complete yet waits for more input, unless there is none.
      if (n > 0 && (text == "EOF" || text == "unexpected EOF")) continue;
      out = Unexpected(value.error());
      break;
    }
    CertificateData data;
    auto decoded = json::DecodeValue(*value, data, CertificateDataRecord());
    for (auto& [key, v] : value->items()) {
      if (v.is_string()) Wipe(v.get_ref<std::string&>());
    }
    if (!decoded) {
      out = Unexpected(decoded.error());
    } else {
      out = std::move(data);
    }
    break;
  }
  Wipe(buf);
  return out;
}

// The DER bytes of the first well-formed PEM block of `pem` and its type; std::nullopt when the
// text holds none.
struct PemBlock {
  std::string type;
  std::string der;
};

std::optional<PemBlock> FirstPemBlock(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::optional<PemBlock> block;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    const size_t left = BIO_ctrl_pending(in.get());
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(in.get()) ||
          BIO_ctrl_pending(in.get()) == left) {
        break;
      }
      continue;  // a malformed block is passed over
    }
    block = PemBlock{name, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))};
    OPENSSL_cleanse(der, static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    break;
  }
  ERR_clear_error();
  return block;
}

std::string OpenSSLError(std::string_view fallback) {
  const unsigned long err = ERR_get_error();
  ERR_clear_error();
  if (err == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(err);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every certificate of `pem`, as PEM text.
std::string CertificatePool(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    const size_t left = BIO_ctrl_pending(in.get());
    if (PEM_read_bio(in.get(), &name, &header, &der, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(in.get()) ||
          BIO_ctrl_pending(in.get()) == left) {
        break;
      }
      continue;
    }
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = der;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert != nullptr && p == der + len) PEM_write_bio_X509(out.get(), cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return BioText(out.get());
}

// A throw-away self-signed certificate whose key nobody keeps: the only root of a connection
// whose CA text holds no usable certificate, so that its handshakes fail instead of falling back
// to the RPC framework's default roots.
std::string UntrustableRoot() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (key == nullptr || cert == nullptr) return {};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("no trusted CA"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    ERR_clear_error();
    return {};
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return BioText(out.get());
}

}  // namespace

Result<CertificateData> Receive(int fd, std::chrono::nanoseconds timeout) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Failf("read certificates: {}", std::strerror(errno));
  // Room for one result, so that a reader finishing after the time-out never blocks.
  sync::Channel<Result<CertificateData>> done(1);
  recovery::GoDetached("holt-certs", log::Entry(), [own, done] {
    Result<CertificateData> r = ReadRecord(own);
    ::close(own);
    done.TrySend(std::move(r));
  });
  std::optional<Result<CertificateData>> got;
  if (sync::Select().Recv(done, &got).After(timeout).Run() == 0 && got) return std::move(*got);
  return Fail("timed out waiting for certificates");
}

Result<TLSCertificate> CreateTLSCertificateFromPem(std::string_view cert_pem,
                                                   std::string_view key_pem) {
  auto cert_block = FirstPemBlock(cert_pem);
  if (!cert_block) return Fail("failed to decode public certificate pem, no PEM block found");
  if (cert_block->type != "CERTIFICATE") {
    return Failf(
        "failed to decode public certificate pem, expected certificate block but got instead {}",
        cert_block->type);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(cert_block->der.data());
  const long cert_len = static_cast<long>(cert_block->der.size());
  X509Ptr leaf(d2i_X509(nullptr, &p, cert_len));
  if (leaf == nullptr ||
      p != reinterpret_cast<const unsigned char*>(cert_block->der.data()) + cert_len) {
    return Failf("failed to parse certificate, cannot generate certificate for client, x509: {}",
                 OpenSSLError("malformed certificate"));
  }

  auto key_block = FirstPemBlock(key_pem);
  if (!key_block) return Fail("failed to decode private key pem, no PEM block found");
  if (key_block->type != "RSA PRIVATE KEY") {
    Wipe(key_block->der);
    return Failf(
        "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead {}",
        key_block->type);
  }
  const auto* k = reinterpret_cast<const unsigned char*>(key_block->der.data());
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &k, static_cast<long>(key_block->der.size())));
  Wipe(key_block->der);
  if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Failf("failed to parse CA private key, x509: {}",
                 OpenSSLError("failed to parse private key"));
  }

  TLSCertificate out;
  out.certificate_der = std::move(cert_block->der);
  BioPtr cert_out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_out.get(), leaf.get());
  out.certificate_pem = BioText(cert_out.get());
  BioPtr key_out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    ERR_clear_error();
    return Fail("failed to parse CA private key, unable to encode private key");
  }
  out.private_key_pem =
      std::shared_ptr<std::string>(new std::string(BioText(key_out.get())), [](std::string* s) {
        Wipe(*s);
        delete s;
      });
  char* data = nullptr;
  const long n = BIO_get_mem_data(key_out.get(), &data);
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  out.leaf = std::shared_ptr<X509>(leaf.release(), X509Deleter());
  return out;
}

Result<std::shared_ptr<::grpc::ChannelCredentials>> Transport(std::string_view ca,
                                                              std::string_view client_cert,
                                                              std::string_view client_key) {
  auto cert = CreateTLSCertificateFromPem(client_cert, client_key);
  if (!cert) return Unexpected(cert.error());
  ::grpc::SslCredentialsOptions options;
  options.pem_root_certs = CertificatePool(ca);
  if (options.pem_root_certs.empty()) options.pem_root_certs = UntrustableRoot();
  options.pem_cert_chain = cert->certificate_pem;
  options.pem_private_key = *cert->private_key_pem;
  // The RPC framework offers TLS 1.2 as its lowest version and checks the server's certificate
  // against the host of the dialled address.
  auto creds = ::grpc::SslCredentials(options);
  Wipe(options.pem_private_key);
  if (creds == nullptr) return Fail("failed to build TLS transport credentials");
  return creds;
}

}  // namespace zelk::holt_plugin_lib::pkg::credentials
