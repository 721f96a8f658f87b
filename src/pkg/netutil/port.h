// Port numbers: the one reader of the port part of "host:port" texts.
//
//   auto hp = SplitHostPort("127.0.0.1:21414");
//   Result<uint16_t> port = ParsePort(hp->port);   // 21414
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::netutil {

// The number a port text holds, before any range check: an optional sign and decimal digits that
// fit 64 bits. Errors read `strconv.ParseInt: parsing "x": invalid syntax` and
// `... value out of range`.
Result<int64_t> ParsePortNumber(std::string_view text);

// A port to connect to: ParsePortNumber, then 1 to 65535, else `invalid port "0": must be
// between 1 and 65535`.
Result<uint16_t> ParsePort(std::string_view text);

}  // namespace zelk::pkg::netutil
