/*
 * Cuts an address at its last colon and joins such parts again. SplitHostPort settles the host
 * first, bracketed or plain, then looks for stray brackets, and sends its refusals through
 * AddrError. JoinHostPort checks nothing and decides on brackets by a colon in the host alone.
 */
#include "pkg/netutil/netutil.h"

namespace zelk::pkg::netutil {
namespace {

::zelk::Unexpected AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Fail(std::string(why));
  return Failf("address {}: {}", addr, why);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;
  // The colon found above means the text has a first character to index.
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The last colon must directly follow the bracket: in "[::1]:80" end is 4 and i is 5.
    if (end + 1 != i) {
      // Either "[::1]:80:90" or "[::1]x:80".
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    // Cutting at the last colon leaves any earlier one in the host: "::1" gives ":" here.
    if (out.host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  // For a bracketed host j and k start past its own brackets; otherwise both are 0 and the whole
  // text is searched.
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += "]:";
  } else {
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace zelk::pkg::netutil
