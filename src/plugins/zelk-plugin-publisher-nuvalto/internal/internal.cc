#include "plugins/zelk-plugin-publisher-nuvalto/internal/internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "pkg/paths/paths.h"
#include "zelk-nvutils/nvversion/nvversion.h"

namespace zelk::plugins::nuvalto::internal {
namespace {

namespace httpclient = pkg::httpclient;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

Result<std::unique_ptr<httpclient::Client>> HTTPClient(std::chrono::nanoseconds timeout,
                                                       const std::string& proxyURL,
                                                       const std::string& proxyUser,
                                                       const std::string& proxyPassword) {
  const pkg::log::Entry lg =
      pkg::log::Entry().With("_module", "internal").With("block", "HTTPClient");
  std::string all_proxy = Env("ALL_PROXY");
  std::string no_proxy;
  if (!all_proxy.empty()) {
    lg.With("allproxy", httpclient::WithoutUserInfo(all_proxy))
        .Debug("read proxy url from ALL_PROXY environment variable");
    no_proxy = Env("NO_PROXY");
    if (!no_proxy.empty()) {
      lg.With("noproxy", no_proxy)
          .Debug("read list with proxy exceptions from NO_PROXY environment variable");
    }
  }
  std::string proxy = all_proxy;
  if (!proxyURL.empty()) {
    proxy = proxyURL;
    lg.With("proxy", httpclient::WithoutUserInfo(proxy))
        .Debug("use proxy_url from configuration file");
  }

  httpclient::Options options{.timeout = timeout, .idle_timeout = kIdleConnTimeout};
  if (proxy.empty()) {
    lg.With("proxy", "").Debug("not using a proxy");
    return httpclient::Client::New(options);
  }
  const std::string shown = httpclient::WithoutUserInfo(proxy);
  lg.With("proxy", shown).Debug("using a proxy");
  const auto url = pkg::netutil::Parse(proxy);
  // ParseProxy's error quotes a URL that does not parse with its password masked.
  auto parsed = httpclient::ParseProxy(proxy, no_proxy);
  if (!url) {
    lg.WithError(parsed.error()).With("proxy", shown).Error("Error parsing proxy URL");
    return Unexpected(parsed.error());
  }
  const std::string& scheme = url->scheme;
  httpclient::Proxy chosen = parsed.value_or(httpclient::Proxy{});
  if (!proxyUser.empty()) {
    lg.With("user", proxyUser).Debug("use proxy_user from configuration file");
    chosen.user = proxyUser;
    chosen.password.clear();
    if (!proxyPassword.empty()) {
      lg.With("user", proxyUser).Debug("use proxy_password from configuration file");
      chosen.password = proxyPassword;
    }
  }
  if (scheme.find("socks") != std::string::npos) {
    lg.With("proxy", shown).Debug("using a SOCKS proxy");
    if (!parsed) {
      lg.WithError(parsed.error()).With("proxy", shown).Error("create dialer for SOCKS proxy");
      return Unexpected(parsed.error());
    }
    if (!no_proxy.empty()) lg.With("proxy", shown).Debug("add proxy exceptions to dialer");
    options.proxy = std::move(chosen);
    return httpclient::Client::New(options);
  }
  lg.With("proxy", shown).Debug("using a HTTP proxy");
  if (!parsed) {
    // A scheme no proxy of ours speaks ("ftp://", or a bare "host:port" read as a scheme) fails
    // here rather than on every request.
    lg.WithError(parsed.error()).With("proxy", shown).Error("Error parsing proxy URL");
    return Unexpected(parsed.error());
  }
  // The no-proxy list is for SOCKS dialers only.
  chosen.no_proxy.clear();
  options.proxy = std::move(chosen);
  return httpclient::Client::New(options);
}

Result<std::string> GetAgentPackageVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return Unexpected(pkg::paths::PathError("open", path, errno));
  const nvutils::nvversion::VersionFile file = nvutils::nvversion::ParseVersionFile(in);
  if (auto it = file.versions.find(std::string(kAgentPackageName)); it != file.versions.end()) {
    return it->second;
  }
  std::vector<std::string> errors;
  for (const auto& e : file.errors) errors.push_back(e.Text());
  return Failf("version file {} does not contain {} version, parse errors [{}]", path,
               kAgentPackageName, fmt::join(errors, " "));
}

std::string ReadAgentVersion(const std::string& path, const pkg::log::Entry& lg) {
  auto version = GetAgentPackageVersion(path);
  if (version) {
    lg.With("agent_version", *version).Debug("Read agent version");
    return std::move(*version);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    lg.With("file", path)
        .Info("No agent version file: the user agent carries the configured zelk_version instead");
  } else {
    lg.WithError(version.error()).Error("Could not read agent version");
  }
  return "";
}

}  // namespace zelk::plugins::nuvalto::internal
