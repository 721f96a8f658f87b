// gzip streams: the bodies the log publishers post and the blocks they keep in the disk cache,
// the plugin files REST sends and receives compressed, the bodies tests' fake services read.
//
//   auto z = Gzip(body);                        // one stream at the default level
//   if (IsGzip(block)) auto plain = Gunzip(block, 64 << 20);
//
// Gunzip never inflates past the bound it is given, so a small hostile stream cannot make a
// large buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::gzip {

// `data` as one gzip stream at the default compression level.
Result<std::string> Gzip(std::string_view data);

// Whether `data` begins as a gzip stream does (the bytes 1f 8b).
bool IsGzip(std::string_view data);

// The identity of Gunzip's failure for a stream that inflates past its bound.
const Error& ErrTooLarge();

// `data` inflated: "gunzip: not one whole gzip stream" for anything else (trailing bytes
// included), "gunzip: more than <max_size> bytes" (ErrTooLarge) when it inflates past
// `max_size`.
Result<std::string> Gunzip(std::string_view data, size_t max_size);

}  // namespace zelk::pkg::gzip
