// Host and port texts: "host:port", "[::1]:80".
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::netutil {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" into host and port (brackets removed).
// The port is not checked. Errors read "address <text>: missing port in address" and likewise
// "too many colons in address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address" (without the "address <text>: " part when the text is empty).
Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", or "[host]:port" when the host contains a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace zelk::pkg::netutil
