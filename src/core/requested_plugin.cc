#include "core/requested_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <openssl/evp.h>

#include "pkg/aci/aci.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "pkg/paths/paths.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::core {
namespace {

namespace fileutils = pkg::fileutils;
namespace log = pkg::log;
namespace paths = pkg::paths;
using pkg::stringutils::SanitizeString;

std::atomic<int64_t> max_file_size_to_read{kDefaultMaxFileSizeToRead};

std::string TempRoot(std::string_view root) {
  if (!root.empty()) return std::string(root);
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

void CloseLogged(int fd, const std::string& path, std::string_view function) {
  if (::close(fd) != 0) {
    log::Entry()
        .WithError(paths::PathError("close", path, errno))
        .With("function", std::string(function))
        .Error("deferred closing failed");
  }
}

// Reads the file behind `fd` to its end. With `limit` >= 0 a file longer than `limit` bytes is
// refused rather than cut short: a cut plugin would only fail later, and far less clearly.
Result<std::string> ReadAllFd(int fd, const std::string& path, int64_t limit) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(paths::PathError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (limit >= 0 && data.size() > static_cast<uint64_t>(limit)) {
      return Failf("plugin file {} is larger than max_file_size_to_read ({} bytes)", path, limit);
    }
  }
}

// Opens and reads a file, closing it on every way out.
Result<std::string> ReadWholeFile(const std::string& path, int64_t limit,
                                  std::string_view function) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(paths::PathError("open", path, errno));
  Result<std::string> data = ReadAllFd(fd, path, limit);
  CloseLogged(fd, path, function);
  return data;
}

Result<CheckSum> Sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(paths::PathError("open", path, errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return Fail("sha256: cannot set up the digest");
  }
  char buf[65536];
  Result<CheckSum> out = CheckSum{};
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = Fail(paths::PathError("read", path, errno));
      break;
    }
    if (n == 0) {
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx, out->data(), &len);
      break;
    }
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return out;
}

bool NotExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Removes a temporary folder when the operation that made it does not succeed.
class FolderGuard {
 public:
  explicit FolderGuard(std::string folder) : folder_(std::move(folder)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    if (ec) {
      log::Entry()
          .With("error", ec.message())
          .With("folder", folder_)
          .Warn("cannot remove temporary plugin folder");
    }
  }
  void Release() { folder_.clear(); }

 private:
  std::string folder_;
};

Result<std::string> MakeTempFolder(std::string_view root) {
  std::string base = TempRoot(root);
  std::string tmpl = paths::Join(base, std::string(fileutils::kTempFolderPrefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(paths::PathError(
        "mkdirtemp", paths::Join(base, std::string(fileutils::kTempFolderPrefix) + "*"), errno));
  }
  return tmpl;
}

// mkdir -p with `mode` for the folders it makes.
Result<void> MakeFolders(const std::string& folder, mode_t mode) {
  std::string done = paths::IsAbs(folder) ? "/" : "";
  std::string cleaned = paths::Clean(folder);
  size_t start = 0;
  while (start <= cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string::npos) end = cleaned.size();
    std::string_view part(cleaned.data() + start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    done = done.empty() || done == "/" ? done + std::string(part) : done + "/" + std::string(part);
    struct stat st;
    if (::stat(done.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(paths::PathError("mkdir", done, ENOTDIR));
      continue;
    }
    if (::mkdir(done.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(paths::PathError("mkdir", done, errno));
    }
  }
  return {};
}

Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(paths::PathError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// True when the regular file at `path` holds exactly `data`.
bool SameContent(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) == data.size();
  size_t offset = 0;
  char buf[65536];
  while (same) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
    } else if (n == 0) {
      same = offset == data.size();
      break;
    } else {
      size_t len = static_cast<size_t>(n);
      same =
          offset + len <= data.size() && data.compare(offset, len, std::string_view(buf, len)) == 0;
      offset += len;
    }
  }
  ::close(fd);
  return same;
}

// Writes `data` next to `path` and renames it over `path`, so readers see the old file or the
// new one, never a mix.
Result<void> ReplaceAtomically(const std::string& path, std::string_view data) {
  auto [folder, file] = paths::Split(path);
  std::string tmp = folder + "." + file + ".upload-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(paths::PathError("open", tmp, errno));
  Result<void> r = WriteAll(fd, tmp, data);
  if (r && ::fchmod(fd, 0700) != 0) r = Fail(paths::PathError("chmod", tmp, errno));
  if (r && ::fsync(fd) != 0) r = Fail(paths::PathError("sync", tmp, errno));
  if (::close(fd) != 0 && r) r = Fail(paths::PathError("close", tmp, errno));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = Fail(paths::PathError("rename", tmp + " " + path, errno));
  }
  if (!r) ::unlink(tmp.c_str());
  return r;
}

}  // namespace

std::string HexCheckSum(const CheckSum& sum) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(sum.size() * 2);
  for (uint8_t b : sum) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

int64_t MaxFileSizeToRead() { return max_file_size_to_read.load(std::memory_order_relaxed); }
void SetMaxFileSizeToRead(int64_t bytes) {
  max_file_size_to_read.store(bytes, std::memory_order_relaxed);
}

bool IsUri(std::string_view text) { return pkg::netutil::IsURL(text) && text.starts_with("http"); }

Result<RequestedPlugin> NewRequestedPlugin(std::string_view path, std::string_view root,
                                           std::optional<std::string_view> data, bool copy) {
  RequestedPlugin rp;
  if (path.empty()) return rp;
  if (IsUri(path)) {
    if (auto uri = pkg::netutil::ParseRequestURI(path); uri && uri->IsAbs()) {
      rp.uri_ = std::move(*uri);
      return rp;
    }
  }
  rp.path_ = std::string(path);

  std::optional<FolderGuard> guard;
  if (copy) {
    std::string bytes;
    if (data) {
      bytes = std::string(*data);
    } else {
      int64_t limit = std::max<int64_t>(MaxFileSizeToRead(), 0);
      Result<std::string> read = ReadWholeFile(paths::Clean(path), limit, "NewRequestedPlugin");
      if (!read) return Fail(read.error());
      bytes = std::move(*read);
    }

    Result<std::string> folder = MakeTempFolder(root);
    if (!folder) return Fail(folder.error());
    guard.emplace(*folder);

    auto written = fileutils::WriteFile(paths::Base(path), "", *folder, bytes);
    if (!written) return Fail(written.error());
    rp.path_ = written->path;

    std::string sig_path = std::string(path) + ".asc";
    int fd = ::open(sig_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      Result<std::string> sig = ReadAllFd(fd, sig_path, -1);
      CloseLogged(fd, sig_path, "NewRequestedPlugin");
      if (!sig) return Fail(sig.error());
      auto sig_written = fileutils::WriteFile(paths::Base(sig_path), "", *folder, *sig);
      if (!sig_written) return Fail(sig_written.error());
    }
  }

  Result<CheckSum> sum = Sha256File(rp.path_);
  if (!sum) return Fail(sum.error());
  rp.check_sum_ = *sum;
  if (guard) guard->Release();
  return rp;
}

Result<void> RequestedPlugin::ReadSignatureFile() {
  log::Entry lg =
      log::Entry().With("_function", "ReadSignatureFile").With("plugin", SanitizeString(path_));
  std::string sig_path = path_ + ".asc";
  if (NotExist(sig_path)) return {};
  Result<std::string> sig = ReadWholeFile(sig_path, -1, "ReadSignatureFile");
  if (!sig) return Failf("can't read the signature ({}): {}", sig_path, sig.error().Text());
  signature_ = std::move(*sig);
  lg.With("signature-file", sig_path).Info("Loaded plugin signature");
  return {};
}

Result<void> RequestedPlugin::TryEnablingTLS(std::string_view cert_path, std::string_view key_path,
                                             std::string_view ca_cert_paths) {
  if (cert_path.empty()) return Fail("no TLS certificate provided");
  if (NotExist(std::string(cert_path))) return Fail("TLS certificate file not found");
  if (key_path.empty()) return Fail("no TLS key provided");
  if (NotExist(std::string(key_path))) return Fail("TLS key file not found");
  tls_enabled_ = true;
  cert_path_ = std::string(cert_path);
  key_path_ = std::string(key_path);
  if (!ca_cert_paths.empty()) ca_cert_paths_ = std::string(ca_cert_paths);
  return {};
}

Result<void> RequestedPlugin::VerifySecurity(std::string_view tls_cert_path,
                                             std::string_view tls_key_path,
                                             std::string_view ca_cert_paths,
                                             std::string_view plugin_cert_path,
                                             std::string_view plugin_key_path) {
  std::string plugin = SanitizeString(path_);
  log::Entry lg = log::Entry().With("_function", "VerifySecurity").With("plugin", plugin);
  lg.Info("Trying to enable/verify security options for RequestedPlugin (if applicable)");
  if (tls_cert_path.empty() || tls_key_path.empty()) return {};

  std::string cert = plugin + ".crt";
  std::string key = plugin + ".key";
  if (!TryEnablingTLS(cert, key, ca_cert_paths)) {
    lg.With("plugin-cert", cert)
        .With("plugin-key", key)
        .Info("Could not find custom crt/key pair for plugin, falling back to global ones");
    cert = std::string(plugin_cert_path);
    key = std::string(plugin_key_path);
    if (Result<void> r = TryEnablingTLS(cert, key, ca_cert_paths); !r) {
      lg.With("plugin-cert", cert)
          .With("plugin-key", key)
          .Warn("Could not find crt/key pair for plugin");
      return r;
    }
  }
  lg.With("plugin-cert", cert).With("plugin-key", key).Info("Enabled TLS for plugin");
  return {};
}

Result<SavedPlugin> RequestedPlugin::SaveBinaryData(std::string_view upload_path,
                                                    std::string_view name,
                                                    std::string_view type_word,
                                                    const pkg::semverutil::Version& version) {
  // The bytes are saved at most once, whatever happens below.
  struct Release {
    std::string& data;
    ~Release() { std::string().swap(data); }
  } release{binary_data_};

  std::string version_text = version.String();
  log::Entry lg = log::Entry()
                      .With("_function", "SaveBinaryData")
                      .With("plugin-name", SanitizeString(name))
                      .With("plugin-type", SanitizeString(type_word))
                      .With("plugin-version", version_text)
                      .With("upload-path", SanitizeString(upload_path));

  std::string folder = paths::Join(upload_path, fileutils::SanitizeFilename(type_word),
                                   fileutils::SanitizeFilename(name));
  if (Result<void> made = MakeFolders(folder, 0750); !made) {
    lg.WithError(made.error()).Error("error creating dir for uploaded plugins");
    return Fail(made.error());
  }

  std::string file = paths::Join(folder, fileutils::SanitizeFilename(version_text));
  lg.With("filename", file).Info("Saving loaded plugin file to a permanent location");
  path_ = file;

  SavedPlugin saved{.path = file, .written = false};
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0 && errno == EEXIST) {
    Error exists = paths::PathError("open", file, EEXIST);
    if (binary_data_.empty() || SameContent(file, binary_data_)) {
      lg.WithError(exists).Info("skipped creating plugin file");
    } else {
      // An older upload of the same name, type and version: the new bytes win, and the file is
      // never seen half-written.
      if (Result<void> r = ReplaceAtomically(file, binary_data_); !r) {
        lg.WithError(r.error()).Error("error saving plugin file");
        return Fail(r.error());
      }
      lg.With("filename", file).Info("Replaced an earlier plugin file with the uploaded one");
      saved.written = true;
    }
  } else if (fd < 0) {
    Error err = paths::PathError("open", file, errno);
    lg.WithError(err).Error("error creating plugin file");
    return Fail(err);
  } else {
    Result<void> r = WriteAll(fd, file, binary_data_);
    if (r && ::fchmod(fd, 0700) != 0) r = Fail(paths::PathError("chmod", file, errno));
    CloseLogged(fd, file, "SaveBinaryData");
    if (!r) {
      // The file was made by this call: a partial copy must not pass for the plugin later.
      ::unlink(file.c_str());
      lg.WithError(r.error()).Error("error saving plugin file");
      return Fail(r.error());
    }
    saved.written = true;
  }

  Result<core::CheckSum> sum = Sha256File(file);
  if (!sum) return Fail(sum.error());
  check_sum_ = *sum;
  return saved;
}

std::expected<std::shared_ptr<core::Details>, serror::ZelkErrorPtr> RequestedPlugin::Details()
    const {
  auto d = std::make_shared<core::Details>();
  d->CheckSum = check_sum_;
  d->Signature = signature_;
  d->CertPath = cert_path_;
  d->KeyPath = key_path_;
  d->CACertPaths = ca_cert_paths_;
  d->TLSEnabled = tls_enabled_;
  d->Uri = uri_;
  d->Path = path_;
  d->CollectChunkSize = 100;
  if (uri_) return d;

  if (paths::Ext(path_) == ".aci") {
    Result<pkg::aci::Extracted> unpacked = pkg::aci::Extract(path_);
    if (!unpacked) return std::unexpected(serror::New(unpacked.error()));
    d->ExecPath = std::move(unpacked->rootfs);
    d->Exec = unpacked->manifest.Exec();
    d->Manifest = std::move(unpacked->manifest);
    d->IsPackage = true;
  } else {
    d->IsPackage = false;
    d->Exec = {paths::Base(path_)};
    d->ExecPath = paths::Dir(path_);
  }
  return d;
}

Result<RequestedPlugin> DefaultRequestedPluginFactory::Create(std::string_view path,
                                                              std::string_view root,
                                                              std::optional<std::string_view> data,
                                                              bool copy) const {
  return NewRequestedPlugin(path, root, data, copy);
}

Result<RequestedPlugin> RequestedPluginWithMetaFactory::Create(std::string_view path,
                                                               std::string meta_response,
                                                               std::string binary_data) const {
  Result<RequestedPlugin> rp = NewRequestedPlugin(path, "", std::nullopt, false);
  if (!rp) return rp;
  rp->meta_response_ = std::move(meta_response);
  rp->binary_data_ = std::move(binary_data);
  return rp;
}

}  // namespace zelk::core
