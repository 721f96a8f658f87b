// gzip streams of the log publishers: the bodies the HTTP publishers post and the blocks they
// keep in the disk cache.
//
//   auto z = Gzip(body);                        // one stream at the default level
//   if (IsGzip(block)) auto plain = Gunzip(block, 64 << 20);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugins::logs::utils {

// `data` as one gzip stream at the default compression level.
Result<std::string> Gzip(std::string_view data);

// Whether `data` begins as a gzip stream does (the bytes 1f 8b).
bool IsGzip(std::string_view data);

// `data` inflated: "gunzip: not one whole gzip stream" for anything else (trailing bytes
// included), "gunzip: more than <max_size> bytes" when it inflates past `max_size`.
Result<std::string> Gunzip(std::string_view data, size_t max_size);

}  // namespace zelk::plugins::logs::utils
