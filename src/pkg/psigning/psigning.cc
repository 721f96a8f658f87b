/*
 * Checks a detached, armored signature over a file against a list of keyrings, stopping at the
 * first keyring that verifies it. Each check opens the signed file once, then loads one keyring at
 * a time into its own key store and reads the file again from its start. Descriptors belong to
 * OpenFiles, and streams only borrow them. A file or keyring that cannot be opened, or a keyring
 * that cannot be loaded, ends the check with an error, while a failed verification only moves it
 * on. Checks share no descriptors or offsets, so they can run side by side.
 */
#include "pkg/psigning/psigning.h"

#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/paths/paths.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::pkg::psigning {
namespace {

// Lowers the first letter so the text reads on after a colon: "No such file or directory" becomes
// "no such file or directory". The returned pointer is used, not buf, because the GNU strerror_r
// may leave buf untouched.
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// "[a b]": the keyring list as the error texts show it.
std::string ListText(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

// Keeps a path with line breaks from splitting a log line: "plug\nin\r" becomes "plugin". Error
// texts still carry the path as given.
std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Gives every failure one shape, such as "Error checking signature: all mismatched (binary: /p,
// keyring: [/k])". The tests compare these texts exactly.
Error CheckError(std::string_view what, std::string_view cause, std::string_view path,
                 std::string_view keyrings) {
  return Errorf("{}: {} (binary: {}, keyring: {})", what, cause, path, keyrings);
}

// The files one check opened; they stay open until the check ends and are closed then.
class OpenFiles {
 public:
  explicit OpenFiles(const log::Entry& log) : log_(log) {}
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  // Closes in reverse order of opening. A destructor has no way to return an error, so a failed
  // close is only logged and does not change the result of the check.
  ~OpenFiles() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      if (::close(it->fd) != 0) {
        log_.WithError(Errorf("close {}: {}", it->path, ErrnoText(errno)))
            .With("function", "validateSignature")
            .With("at-file", it->kind)
            .Error("deferred closing failed");
      }
    }
  }
  // Opens `path` for reading; returns the descriptor or the open error's text.
  std::pair<int, std::string> Open(const std::string& path, const char* kind) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {-1, fmt::format("open {}: {}", path, ErrnoText(errno))};
    // Only successful opens are recorded, so the destructor never closes -1. Trying n keyrings can
    // hold n + 1 descriptors at once.
    files_.push_back({fd, path, kind});
    return {fd, ""};
  }

 private:
  struct File {
    int fd;
    std::string path;
    // Kept as a bare pointer, so callers must pass text that outlives this object; both pass
    // string literals.
    const char* kind;
  };
  const log::Entry& log_;
  std::vector<File> files_;
};

struct FfiDeleter {
  void operator()(rnp_ffi_st* f) const { rnp_ffi_destroy(f); }
};
struct InputDeleter {
  void operator()(rnp_input_st* i) const { rnp_input_destroy(i); }
};
struct OpDeleter {
  void operator()(rnp_op_verify_st* o) const { rnp_op_verify_destroy(o); }
};
struct KeyDeleter {
  void operator()(rnp_key_handle_st* k) const { rnp_key_handle_destroy(k); }
};
// Owns one string allocated by the library. Each output needs a fresh Buffer, since a second call
// writing into the same p would leak the first string.
struct Buffer {
  char* p = nullptr;
  ~Buffer() { rnp_buffer_destroy(p); }
  std::string str() const { return p ? p : ""; }
};
using Ffi = std::unique_ptr<rnp_ffi_st, FfiDeleter>;
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, OpDeleter>;
using Key = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;

// Read callback for the library. A read interrupted by a signal is repeated; end of file gives
// true with *got at 0, and only a real read error gives false.
bool ReadFd(void* ctx, void* buf, size_t len, size_t* got) {
  int fd = *static_cast<int*>(ctx);
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  *got = static_cast<size_t>(n);
  return true;
}
// Destroying a stream must not close the descriptor: the signed file is read again for the next
// keyring, and OpenFiles closes it at the end.
void CloseNothing(void*) {}

// A stream over an open file, from its first byte; the file stays owned by OpenFiles.
Result<Input> InputFromStart(int* fd) {
  // The offset stays where the previous keyring's verification left it, so without this seek the
  // next one would hash only the rest of the file. The stream keeps the pointer fd, so the int
  // must outlive it.
  if (::lseek(*fd, 0, SEEK_SET) < 0) return Failf("seek: {}", ErrnoText(errno));
  rnp_input_t in = nullptr;
  if (rnp_result_t rc = rnp_input_from_callback(&in, ReadFd, CloseNothing, fd); rc != RNP_SUCCESS) {
    return Fail(rnp_result_to_string(rc));
  }
  return Input(in);
}

// A keyring's keys in a fresh key store, so a signature can only verify against this keyring.
Result<Ffi> LoadKeyring(int* fd) {
  rnp_ffi_t raw = nullptr;
  if (rnp_result_t rc = rnp_ffi_create(&raw, RNP_KEYSTORE_GPG, RNP_KEYSTORE_GPG);
      rc != RNP_SUCCESS) {
    return Fail(rnp_result_to_string(rc));
  }
  Ffi ffi(raw);
  // The library recognises armor itself: an armored keyring and one of plain packets are both
  // read by this one call.
  auto in = InputFromStart(fd);
  if (!in) return Fail(in.error());
  if (rnp_result_t rc = rnp_load_keys(ffi.get(), RNP_KEYSTORE_GPG, in->get(),
                                      RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS);
      rc != RNP_SUCCESS) {
    return Fail(rnp_result_to_string(rc));
  }
  return ffi;
}

// The armored part of a signature: from its first "-----BEGIN " line on. A signature without
// armor has none and never verifies, even though the library could read plain packets.
std::optional<std::string_view> ArmoredPart(std::string_view sig) {
  // Tests only line starts. For "note\n-----BEGIN ..." offset 0 fails, the line break is at 4, and
  // the view from offset 5 is returned; a marker in the middle of a line is passed over.
  size_t at = 0;
  while (at < sig.size()) {
    if (sig.substr(at).starts_with("-----BEGIN ")) return sig.substr(at);
    size_t nl = sig.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

struct Signer {
  std::string rsa_id;
  std::string signed_by;
};

// The primary key of the key that made a good signature, and what the success line shows of it.
Signer DescribeSigner(rnp_ffi_t ffi, rnp_key_handle_t signing_key) {
  Key primary;
  bool is_primary = false;
  rnp_key_is_primary(signing_key, &is_primary);
  // A subkey carries no user ids of its own, so the primary key is looked up by its grip. If that
  // lookup fails, the signing key itself is described.
  if (!is_primary) {
    Buffer grip;
    if (rnp_key_get_primary_grip(signing_key, &grip.p) == RNP_SUCCESS && grip.p != nullptr) {
      rnp_key_handle_t found = nullptr;
      if (rnp_locate_key(ffi, "grip", grip.p, &found) == RNP_SUCCESS) primary.reset(found);
    }
  }
  // Only borrowed: primary must stay alive as long as key is used.
  rnp_key_handle_t key = primary ? primary.get() : signing_key;
  Signer s;
  Buffer fpr;
  if (rnp_key_get_fprint(key, &fpr.p) == RNP_SUCCESS) {
    std::string hex = fpr.str();
    // The last 8 hex digits of the fingerprint, in upper case; a 40-digit fingerprint drops its
    // first 32. If the fingerprint can't be read, the id stays empty and the signature still
    // counts as good.
    s.rsa_id = hex.size() >= 8 ? hex.substr(hex.size() - 8) : hex;
    for (char& c : s.rsa_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  size_t count = 0;
  rnp_key_get_uid_count(key, &count);
  for (size_t i = 0; i < count; ++i) {
    Buffer uid;
    // User ids are joined with no separator, in key order; one that can't be read is left out.
    if (rnp_key_get_uid_at(key, i, &uid.p) == RNP_SUCCESS) s.signed_by += uid.str();
  }
  return s;
}

// Verifies the armored detached signature over the file's bytes, read from its start, with the
// keys of one keyring. Returns the signer when a signature is good.
std::optional<Signer> Verify(rnp_ffi_t ffi, int* file_fd, std::string_view armored) {
  auto data = InputFromStart(file_fd);
  // Failures in here, even of a seek or a library call, come back as "no signer", so the caller
  // treats them like a mismatch and tries the next keyring.
  if (!data) return std::nullopt;
  rnp_input_t sig_raw = nullptr;
  // The false tells the library not to copy the bytes, so the caller's signature text must outlive
  // this stream.
  if (rnp_input_from_memory(&sig_raw, reinterpret_cast<const uint8_t*>(armored.data()),
                            armored.size(), false) != RNP_SUCCESS) {
    return std::nullopt;
  }
  Input sig(sig_raw);
  rnp_op_verify_t op_raw = nullptr;
  if (rnp_op_verify_detached_create(&op_raw, ffi, data->get(), sig.get()) != RNP_SUCCESS) {
    return std::nullopt;
  }
  // Declared after data and sig so that it is destroyed before the streams it reads from.
  VerifyOp op(op_raw);
  if (rnp_op_verify_execute(op.get()) != RNP_SUCCESS) return std::nullopt;
  size_t count = 0;
  rnp_op_verify_get_signature_count(op.get(), &count);
  // One armored block may hold several signatures. Those that are not good, or whose key is not in
  // this store, are skipped, and the first good one decides.
  for (size_t i = 0; i < count; ++i) {
    rnp_op_verify_signature_t vs = nullptr;
    if (rnp_op_verify_get_signature_at(op.get(), i, &vs) != RNP_SUCCESS) continue;
    if (rnp_op_verify_signature_get_status(vs) != RNP_SUCCESS) continue;
    rnp_key_handle_t key_raw = nullptr;
    if (rnp_op_verify_signature_get_key(vs, &key_raw) != RNP_SUCCESS || key_raw == nullptr) {
      continue;
    }
    Key key(key_raw);
    return DescribeSigner(ffi, key.get());
  }
  return std::nullopt;
}

}  // namespace

// No keyring is opened here; each check reads them anew, so a keyring replaced on disk counts from
// the next check on.
SigningManager::SigningManager(std::vector<std::string> keyring_files, log::Entry logger)
    : keyringFiles_(std::move(keyring_files)),
      log_(std::move(logger).With("_module", "SigningManager")) {}

Result<void> SigningManager::ValidateSignature(std::string_view path,
                                               std::string_view signature) const {
  return validateSignature(path, signature);
}

Result<void> SigningManager::ValidateSignature(std::string_view path,
                                               std::span<const std::uint8_t> signature) const {
  return validateSignature(
      path, std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

Result<void> SigningManager::validateSignature(std::string_view path,
                                               std::string_view signature) const {
  OpenFiles files(log_);
  // The cleaned path is opened, but the error's "binary" part shows the path as the caller gave
  // it.
  auto [file_fd, file_err] = files.Open(paths::Clean(path), "signed");
  if (file_fd < 0) {
    return Fail(CheckError("Signed file not found", file_err, path, ListText(keyringFiles_)));
  }
  // A signature without armor doesn't return early: the keyrings are still opened and loaded, so a
  // missing or unreadable one is reported ahead of "all mismatched".
  std::optional<std::string_view> armored = ArmoredPart(signature);
  std::string plugin_name = WithoutLineBreaks(path);

  for (const std::string& keyring : keyringFiles_) {
    auto [keyring_fd, keyring_err] = files.Open(paths::Clean(keyring), "keyring");
    if (keyring_fd < 0) {
      return Fail(
          CheckError("Keyring file (.gpg) not found", keyring_err, path, ListText({keyring})));
    }
    auto ffi = LoadKeyring(&keyring_fd);
    if (!ffi) {
      return Fail(
          CheckError("Unable to read keyring", ffi.error().Text(), path, ListText({keyring})));
    }
    std::optional<Signer> signer;
    if (armored) signer = Verify(ffi->get(), &file_fd, *armored);
    if (signer) {
      log_.With("timestamp",
                timefmt::FormatRFC1123(timefmt::TimePoint(std::chrono::system_clock::now())))
          .With("rsa-id", signer->rsa_id)
          .With("signed-by", signer->signed_by)
          .With("plugin-name", plugin_name)
          .Info("Valid signature");
      // Later keyrings are not opened after a success, so a missing one among them goes unnoticed.
      return {};
    }
    if (log_.Enabled(log::Level::kTrace)) {
      log_.With("keyring-file", keyring)
          .With("plugin-name", plugin_name)
          .Trace("Invalid signature for a given keyring");
    }
  }
  // Also reached with an empty keyring list, which therefore verifies nothing and shows as
  // "keyring: []".
  return Fail(
      CheckError("Error checking signature", "all mismatched", path, ListText(keyringFiles_)));
}

}  // namespace zelk::pkg::psigning
