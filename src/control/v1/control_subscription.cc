// Attaching and detaching version-1 tasks, and the check of a plugin file before an instance of
// it starts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "control/v1/control.h"
#include "control/v1/plugin_manager.h"
#include "pkg/paths/paths.h"

namespace zelk::control::v1 {

namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Replaces every `from` in `text` by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Result<> WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pkg::paths::PathError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

core::serror::ZelkErrors pluginControl::AttachPlugins(const std::string& task_id,
                                                      const RequestedMetrics& requested,
                                                      const core::SubscribedPlugins& plugins,
                                                      const ConfigTree& config_tree) {
  return SubscribeDeps(task_id, requested, plugins, config_tree);
}

core::serror::ZelkErrors pluginControl::SubscribeDeps(const std::string& task_id,
                                                      const RequestedMetrics& requested,
                                                      const core::SubscribedPlugins& plugins,
                                                      const ConfigTree& config_tree) {
  gathered g = getMetricsAndCollectors(requested, config_tree);
  if (!g.errors.empty()) return g.errors;
  return subscriptionGroups_->Add(task_id, requested, config_tree, std::move(g.metrics), *this,
                                  plugins, g.collectors);
}

core::serror::ZelkErrors pluginControl::DetachPlugins(const std::string& task_id) {
  return UnsubscribeDeps(task_id);
}

core::serror::ZelkErrors pluginControl::UnsubscribeDeps(const std::string& task_id) {
  return subscriptionGroups_->Remove(task_id);
}

core::serror::ZelkErrors pluginControl::ReattachPlugins(
    const std::string& /*task_id*/, const RequestedMetrics& /*requested*/,
    const core::SubscribedPlugins& /*plugins*/, const ConfigTree& /*config_tree*/,
    const std::vector<core::plugin::PluginType>& /*types*/) {
  return {};
}

Result<verifiedPlugin> pluginControl::verifyPlugin(const loadedPlugin& lp) {
  const std::shared_ptr<core::Details>& d = lp.Details();
  if (!d) return Fail("the plugin has no details");
  const std::string path = pkg::paths::Clean(d->Path);
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return Fail(pkg::paths::PathError("open", path, errno));

  // The bytes are read once, hashed and written to a private copy, which is what gets checked
  // and what the instance runs from: the file can change under its path without effect.
  const std::string root =
      config_->TempDirPath.empty() ? core::control::DefaultTempDirPath() : config_->TempDirPath;
  std::string folder = pkg::paths::Join(root, "zelk-run-XXXXXX");
  if (::mkdtemp(folder.data()) == nullptr) {
    return Fail(pkg::paths::PathError("mkdtemp", folder, errno));
  }
  verifiedPlugin out(nullptr, folder);  // removes the folder on a failure
  const std::string copy = pkg::paths::Join(folder, pkg::paths::Base(path));
  Fd dst{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
  if (dst.fd < 0) return Fail(pkg::paths::PathError("open", copy, errno));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot set up the digest");
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pkg::paths::PathError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    if (auto r = WriteAll(dst.fd, buf.data(), static_cast<size_t>(n), copy); !r) {
      return Unexpected(r.error());
    }
  }
  if (::close(std::exchange(dst.fd, -1)) != 0) {
    return Fail(pkg::paths::PathError("close", copy, errno));
  }
  core::CheckSum current{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), current.data(), &len);
  if (current != d->CheckSum) {
    return Failf(
        "Current plugin checksum ({}) does not match checksum when plugin was first loaded ({}).",
        core::HexCheckSum(current), core::HexCheckSum(d->CheckSum));
  }
  if (d->Signed) {
    if (auto r = SigningManager()->ValidateSignature(copy, d->Signature); !r) {
      // The check ran on the copy; the error names the plugin's own file.
      return Fail(ReplaceAll(r.error().Text(), copy, d->Path));
    }
  }

  auto details = std::make_shared<core::Details>(*d);
  details->Path = copy;
  // A package is unpacked afresh from Path for every instance; a program runs from ExecPath.
  if (!details->IsPackage) details->ExecPath = folder;
  return verifiedPlugin(std::move(details), out.Release());
}

}  // namespace zelk::control::v1
