// Two small services of the metrics-service publishers: the HTTP client of the processes
// publisher, made from a time-out and the configured proxy, falling back to the ALL_PROXY and
// NO_PROXY variables of the environment; and the version of the installed agent package, which
// the publishers put into their user agent.
//
//   auto c = HTTPClient(15s, cfg.ProxyURL, cfg.ProxyUser, cfg.ProxyPassword);
//   if (!c) return c.error();            // a proxy URL that does not parse, or socks4
//   auto v = GetAgentPackageVersion();   // "4.14.10", or why the file did not name it
//
// Proxy addresses are logged without their user information, and no password reaches a log line
// or an error text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"

namespace zelk::plugins::nuvalto::internal {

// Where the agent's installation writes its version file.
inline constexpr std::string_view kVersionFilePath = "/opt/Quorvel/Zelk/VERSION";
// The package whose version is the agent's.
inline constexpr std::string_view kAgentPackageName = "quorvel-zelk-agent";
// How long a kept-alive connection of HTTPClient's client may stay idle.
inline constexpr std::chrono::seconds kIdleConnTimeout{30};

// A client whose every request ends within `timeout`. The proxy is `proxyURL`, else ALL_PROXY
// when that is set (NO_PROXY, read only then, lists the hosts a SOCKS proxy does not carry); a
// configured user (and password) replaces the user information of either. Fails on a proxy URL
// that does not parse or a scheme no dialer here speaks (socks4, socks4a).
Result<std::unique_ptr<pkg::httpclient::Client>> HTTPClient(std::chrono::nanoseconds timeout,
                                                            const std::string& proxyURL,
                                                            const std::string& proxyUser,
                                                            const std::string& proxyPassword);

// The version of the package "quorvel-zelk-agent" in the version file at `path`. Errors: the
// file's open error ("open <path>: no such file or directory"), or "version file <path> does not
// contain quorvel-zelk-agent version, parse errors [<errors>]".
Result<std::string> GetAgentPackageVersion(const std::string& path = std::string(kVersionFilePath));

// The agent version a publisher puts into its user agent, read when the publisher object is
// made: GetAgentPackageVersion, logged "Read agent version" at debug level. Without one the
// publishers fall back to the configuration's `zelk_version` and "" is returned: a missing file
// (the daemon runs outside the agent package) is logged at info level as that assumption, a file
// that names no agent version at error level, "Could not read agent version". The entries carry
// the fields of `lg`.
std::string ReadAgentVersion(const std::string& path, const pkg::log::Entry& lg = {});

}  // namespace zelk::plugins::nuvalto::internal
