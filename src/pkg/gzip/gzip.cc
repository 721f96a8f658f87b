/*
 * Compresses and inflates whole in-memory gzip streams with zlib. Each call sets up its own stream
 * state and ends it before returning, so calls share only the error identity that tells an
 * exceeded bound from damaged input.
 */
#include "pkg/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace zelk::pkg::gzip {

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail("gzip: cannot start compression");
  }
  std::string out;
  // Room for the worst case lets the single Z_FINISH call below complete.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(written);
  return out;
}

bool IsGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

const Error& ErrTooLarge() {
  static const Error& e = *new Error("gunzip: the stream inflates past its bound");
  return e;
}

Result<std::string> Gunzip(std::string_view data, size_t max_size) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("gunzip: cannot start decompression");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 << 10];
  int rc = Z_OK;
  bool too_big = false;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t n = sizeof(buf) - zs.avail_out;
    // Checked before the append, so out never grows past max_size; output of exactly max_size
    // bytes still passes.
    if (out.size() + n > max_size) {
      too_big = true;
      break;
    }
    out.append(buf, n);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Truncated input runs out before Z_STREAM_END, and trailing bytes leave avail_in above zero;
  // both fail here.
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (too_big)
    return Unexpected(
        Error::Wrap(fmt::format("gunzip: more than {} bytes", max_size), ErrTooLarge()));
  if (!whole) return Fail("gunzip: not one whole gzip stream");
  return out;
}

}  // namespace zelk::pkg::gzip
