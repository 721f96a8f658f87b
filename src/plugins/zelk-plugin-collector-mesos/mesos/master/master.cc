/*
 * Asks a Mesos master over HTTP for its frameworks and its metrics snapshot, and finds out whether
 * it leads at the moment. The leader question is one HEAD request to /redirect whose Location is
 * compared with the configured address, first as text and then, if allowed, against the addresses
 * of the local interfaces. Nothing is kept between calls, so each answer holds only for the moment
 * of its request. Failures come back as the error of the Result; only the interface lookup turns
 * its failure into a plain false.
 */
#include "plugins/zelk-plugin-collector-mesos/mesos/master/master.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <strings.h>
#include <cerrno>

#include <cstring>

#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/netutil/url.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/client/client.h"

namespace zelk::plugins::mesos::master {
namespace {

using client::Log;
using client::Logged;

// The host of "host:port", or the text itself when it has no port.
std::string HostOf(std::string_view hostport) {
  auto split = pkg::netutil::SplitHostPort(hostport);
  return split ? split->host : std::string(hostport);
}

// Text that does not split gives an empty port, so two addresses without a port compare as having
// the same one.
std::string PortOf(std::string_view hostport) {
  auto split = pkg::netutil::SplitHostPort(hostport);
  return split ? split->port : std::string();
}

// The host and port a Location header names, resolved against http://<host>/redirect: a
// location without a host ("/master") keeps the request's.
Result<std::string> LocationHost(const pkg::httpclient::Response& response,
                                 const std::string& request_host) {
  const std::string* location = nullptr;
  for (const auto& [name, value] : response.headers) {
    // HTTP header names are case-insensitive, so `location` has to match too; the first match
    // wins.
    if (strcasecmp(name.c_str(), "Location") == 0) {
      location = &value;
      break;
    }
  }
  // An empty value counts as missing, so it cannot reach the branch below that answers with the
  // request's own host, which would make the master the leader.
  if (location == nullptr || location->empty()) {
    return Fail("http: no Location header in response");
  }
  auto parsed = pkg::netutil::Parse(*location);
  if (!parsed) return Unexpected(parsed.error());
  // For "/master" the caller's own text comes back unchanged, so the comparison in IsLeader holds.
  if (parsed->host.empty()) return request_host;
  return parsed->host;
}

}  // namespace

Result<std::vector<client::Framework>> GetFrameworks(const std::string& host) {
  Log().Debug("Getting active frameworks resource utilization from master " + host);
  auto c = client::NewClient(host, "/frameworks", kFrameworksTimeout);
  if (!c) return Unexpected(c.error());
  client::Frameworks frameworks;
  if (auto r = c->Fetch(frameworks, client::FrameworksCodec()); !r) return Unexpected(r.error());
  // A member of a local is not moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(frameworks.ActiveFrameworks);
}

Result<std::map<std::string, double>> GetMetricsSnapshot(const std::string& host) {
  Log().Debug("Getting metrics snapshot for host " + host);
  return client::FetchSnapshot(host, kSnapshotTimeout);
}

Result<bool> IsLeader(const std::string& host, bool resolve) {
  const pkg::log::Entry lg = Log();
  lg.Debug("Determining if host " + host + " is currently the leader");
  const std::string url = "http://" + host + "/redirect";
  // Only whether the URL parses matters here: a host such as "bad host" ends as an error before
  // any request is sent.
  if (auto parsed = pkg::netutil::Parse(url); !parsed) {
    return Logged(Errorf("request error: {}", parsed.error().Text()));
  }
  // No redirect is followed: the redirect itself names the leader.
  auto http = pkg::httpclient::Client::New({.timeout = kLeaderTimeout, .max_redirects = 0});
  if (!http) return Logged(Errorf("request error: {}", http.error().Text()));
  auto response = (*http)->Do({.method = "HEAD", .url = url});
  if (!response) return Unexpected(response.error());
  // Any other status is an error and not a "no", since without the redirect nothing names the
  // leader.
  if (response->status != 307) {
    return Logged(Errorf("error: expected HTTP 307, got {}", response->status));
  }
  lg.Debug("Got expected response HTTP 307");
  auto location = LocationHost(*response, host);
  if (!location) return Logged(location.error());
  const bool leads = *location == host ||
                     (resolve && PortOf(*location) == PortOf(host) && matchLocalIps(*location));
  if (leads) {
    lg.Debug(fmt::format("Host {} is currently the leader (matched {})", host, *location));
  } else {
    lg.Debug(fmt::format("Host {}is not currently the leader (did not match {})", host, *location));
  }
  return leads;
}

bool matchLocalIps(std::string_view hostport) {
  const std::string host = HostOf(hostport);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    Log()
        .With("error", std::string(std::strerror(errno)))
        .Warn("Could not list the network interfaces' addresses");
    return false;
  }
  // The loop ends through this flag and not by a return, so the list is freed on every path once
  // it was obtained.
  bool found = false;
  for (const ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (a->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    } else {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof(text)) != nullptr && host == text) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace zelk::plugins::mesos::master
