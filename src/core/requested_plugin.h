// A request to load one plugin before anything is known about it: a plugin file on disk (copied
// into a temporary folder first when asked, possibly a ".aci" package), bytes uploaded through
// the REST API, or a plugin already running elsewhere and reached by an http(s) URI. It carries
// the file's SHA-256 digest, the detached signature from the ".asc" file beside it and the TLS
// pair chosen for the plugin, and turns into the plugin's start record (Details).
//
// The plugin controls use it in this order:
//
//   auto rp = NewRequestedPlugin(path, temp_dir, std::nullopt, copy);
//   rp->ReadSignatureFile();
//   rp->VerifySecurity(tls_cert, tls_key, ca_certs, plugin_tls_cert, plugin_tls_key);
//   rp->SaveBinaryData(upload_dir, name, type_word, version);   // uploads only
//   auto details = rp->Details();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/details.h"
#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/netutil/url.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::core {

// The most bytes read from a plugin file when it is copied; start-up replaces it with the
// configuration's max_file_size_to_read before any plugin is loaded.
inline constexpr int64_t kDefaultMaxFileSizeToRead = 67108864;
int64_t MaxFileSizeToRead();
void SetMaxFileSizeToRead(int64_t bytes);

// True when `text` passes the URL syntax check and begins with "http".
bool IsUri(std::string_view text);

// What SaveBinaryData did.
struct SavedPlugin {
  std::string path;  // the permanent file
  // True when this call created or replaced the file (so a failed load may remove it again);
  // false when an identical file was already there, or when there were no bytes to save and a
  // file was kept.
  bool written = false;
};

class RequestedPlugin {
 public:
  const std::string& Path() const { return path_; }
  const std::string& CertPath() const { return cert_path_; }
  const std::string& KeyPath() const { return key_path_; }
  const std::string& CACertPaths() const { return ca_cert_paths_; }
  bool TLSEnabled() const { return tls_enabled_; }
  // All zeros when no file was read (remote and empty requests).
  const core::CheckSum& CheckSum() const { return check_sum_; }
  const std::string& Signature() const { return signature_; }
  const std::optional<pkg::netutil::Url>& Uri() const { return uri_; }
  // The plugin's handshake line when the REST API has already run the file once.
  const std::string& MetaResponse() const { return meta_response_; }

  void SetPath(std::string path) { path_ = std::move(path); }
  void SetCertPath(std::string path) { cert_path_ = std::move(path); }
  void SetKeyPath(std::string path) { key_path_ = std::move(path); }
  void SetCACertPaths(std::string paths) { ca_cert_paths_ = std::move(paths); }
  void SetTLSEnabled(bool enabled) { tls_enabled_ = enabled; }
  void SetSignature(std::string signature) { signature_ = std::move(signature); }
  void SetUri(std::optional<pkg::netutil::Url> uri) { uri_ = std::move(uri); }

  // Reads the detached signature "<path>.asc" when it exists; no such file is no error. A read
  // failure gives "can't read the signature (<file>): <error>".
  Result<void> ReadSignatureFile();

  // Switches TLS on with this pair when both files exist: "no TLS certificate provided", "TLS
  // certificate file not found", "no TLS key provided", "TLS key file not found". The CA paths
  // are stored only when not empty.
  Result<void> TryEnablingTLS(std::string_view cert_path, std::string_view key_path,
                              std::string_view ca_cert_paths);

  // With a global TLS pair configured (both texts set), chooses the plugin's pair: the files
  // "<path>.crt" and "<path>.key" beside the plugin when both exist, else the configured plugin
  // pair; fails with TryEnablingTLS's error when neither exists. Without a global pair TLS stays
  // off and nothing fails.
  Result<void> VerifySecurity(std::string_view tls_cert_path, std::string_view tls_key_path,
                              std::string_view ca_cert_paths, std::string_view plugin_cert_path,
                              std::string_view plugin_key_path);

  // Stores the uploaded bytes permanently as <upload_path>/<type>/<name>/<version>, each part
  // passed through SanitizeFilename (1.2.3 is saved as 1-2-3); folders are made with mode 0750
  // and the file with mode 0700. The request's path becomes that file and its checksum is taken
  // from it, so the digest always matches the file that will run.
  //
  // An existing file with the same bytes is kept ("skipped creating plugin file"). One with other
  // bytes is replaced atomically: the bytes go to a temporary file in the same folder, which is
  // then renamed over it. The bytes are released on every way out, so they are saved at most
  // once. On a failure after the path was chosen, Path() already names the file.
  Result<SavedPlugin> SaveBinaryData(std::string_view upload_path, std::string_view name,
                                     std::string_view type_word,
                                     const pkg::semverutil::Version& version);

  // The start record. A request with a URI stops after copying its fields. A path ending in
  // ".aci" (exactly) is unpacked into a new temporary folder, which the caller owns from then on
  // (the parent of ExecPath); a failed unpacking leaves nothing behind and is returned as a
  // ZelkError without fields.
  std::expected<std::shared_ptr<core::Details>, serror::ZelkErrorPtr> Details() const;

 private:
  friend Result<RequestedPlugin> NewRequestedPlugin(std::string_view path, std::string_view root,
                                                    std::optional<std::string_view> data,
                                                    bool copy);
  friend class RequestedPluginWithMetaFactory;

  std::string path_;
  core::CheckSum check_sum_{};
  std::string signature_;
  std::string cert_path_;
  std::string key_path_;
  std::string ca_cert_paths_;
  bool tls_enabled_ = false;
  std::optional<pkg::netutil::Url> uri_;
  std::string meta_response_;
  std::string binary_data_;
};

// Makes a request from a path or URI text:
//   - an empty text gives an empty request;
//   - an http(s) URL that parses as a request URI gives a remote request holding only the URI;
//   - otherwise the text is a file path. With `copy`, the bytes (`data`, or else the file read up
//     to MaxFileSizeToRead(); a longer file is refused with an error naming the limit) are
//     written under the file's base name into a new folder "zelk-plugin-XXXXXX" under `root`
//     ($TMPDIR, else /tmp, when empty) with mode 0700, together with "<path>.asc" when that can
//     be opened, and the request's path is the copy. A failure after the folder was made removes
//     it again.
// The checksum is the SHA-256 digest of the file at the request's path.
Result<RequestedPlugin> NewRequestedPlugin(std::string_view path, std::string_view root,
                                           std::optional<std::string_view> data, bool copy);

class RequestedPluginFactory {
 public:
  virtual ~RequestedPluginFactory() = default;
  virtual Result<RequestedPlugin> Create(std::string_view path, std::string_view root,
                                         std::optional<std::string_view> data, bool copy) const = 0;
};

// NewRequestedPlugin.
class DefaultRequestedPluginFactory final : public RequestedPluginFactory {
 public:
  Result<RequestedPlugin> Create(std::string_view path, std::string_view root,
                                 std::optional<std::string_view> data, bool copy) const override;
};

// For REST uploads that were already run once: NewRequestedPlugin(path, "", none, false), then
// the handshake line and the file's bytes (saved later by SaveBinaryData) are kept.
class RequestedPluginWithMetaFactory final {
 public:
  Result<RequestedPlugin> Create(std::string_view path, std::string meta_response,
                                 std::string binary_data) const;
};

}  // namespace zelk::core
