/*
 * Turns a list of certificate files and folders into one PEM text, and makes a stand-alone root
 * for servers that trust nobody. Loading has two passes: the first resolves every list entry to
 * file paths, walking folders, and the second reads the files and keeps only their certificates. A
 * missing entry thus fails the call before any file is read. Errors end the load at once, while a
 * file without certificates only logs a warning.
 */
#include "grpc/common/ca_pool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"

namespace zelk::grpc::common {
namespace {

namespace paths = ::zelk::pkg::paths;

// Every certificate block of `pem`, written back as PEM; blocks that do not parse are passed over.
std::string Certificates(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so `pem` has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  for (;;) {
    // Noted before the read, so that a failed read that consumed nothing can be told from one that
    // moved past a broken block. Without this the loop could spin for ever.
    const size_t left = BIO_ctrl_pending(in.get());
    X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // The reason is taken before the queue is emptied; errors left in OpenSSL's per-thread queue
      // could be mistaken for those of a later call.
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // A broken block is skipped; the end of the input (or no progress) ends the scan.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(in.get()) ||
          BIO_ctrl_pending(in.get()) == left) {
        break;
      }
      continue;
    }
    PEM_write_bio_X509(out.get(), cert);
    X509_free(cert);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // Copies the bytes, since `data` points into memory that `out` frees on return.
  return std::string(data, static_cast<size_t>(n));
}

// The non-folder entries below `dir`, depth first, each folder's entries in name order.
Result<void> Walk(const std::string& dir, std::vector<std::string>& files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Unexpected(paths::PathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // must be zero beforehand.
  errno = 0;
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // Saved first, because closedir may change errno.
  const int read_err = errno;
  closedir(d);
  if (read_err != 0) return Unexpected(paths::PathError("readdirent", dir, read_err));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = paths::Join({dir, name});
    struct stat st {};
    // lstat does not follow links, so a link to a folder is listed rather than entered, and
    // looping links cannot make the recursion endless.
    if (lstat(path.c_str(), &st) != 0) return Unexpected(paths::PathError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = Walk(path, files); !r) return r;
    } else {
      files.push_back(std::move(path));
    }
  }
  return {};
}

}  // namespace

Result<std::string> LoadCACertPool(std::string_view path_list) {
  std::string pool;
  // Returned before the split, which would otherwise see one empty entry and fail on it.
  if (path_list.empty()) return pool;
  std::vector<std::string> files;
  for (size_t start = 0;;) {
    const size_t colon = path_list.find(':', start);
    // For "a:b" the first round takes substr(0, 1), "a", and goes on at 2. There no colon is
    // found, and substr cuts the huge length down to the rest, "b".
    const std::string entry(path_list.substr(start, colon - start));
    struct stat st {};
    if (stat(entry.c_str(), &st) != 0) {
      return Unexpected(Wrapf(paths::PathError("stat", entry, errno),
                              "path doesn't point to any file or directory ({}): {}", entry));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = Walk(entry, files); !r) {
        return Unexpected(Wrapf(r.error(), "can't read client CA Root certificate: {}"));
      }
    } else {
      files.push_back(entry);
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  for (const std::string& file : files) {
    auto data = pkg::fileutils::ReadFile(paths::Clean(file));
    if (!data) return Unexpected(Wrapf(data.error(), "can't read client CA Root certificate: {}"));
    std::string certs = Certificates(*data);
    if (certs.empty()) {
      pkg::log::Entry().With("path", file).Warn("given file is not a certificate");
      continue;
    }
    // Duplicates are not removed: a file reached through two entries adds its certificates twice.
    pool += certs;
  }
  return pool;
}

const std::string& NoTrustRoots() {
  // Made once, on the first call, even when threads race for it; the string is never deleted, so
  // the reference stays valid until the process ends.
  static const std::string* roots = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365 * 10);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zelk trusts no client CA"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Signing comes after every field is set, since the signature covers them all.
    X509_sign(cert, key, EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    auto* text = new std::string(data, static_cast<size_t>(n));
    X509_free(cert);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return text;
  }();
  return *roots;
}

}  // namespace zelk::grpc::common
