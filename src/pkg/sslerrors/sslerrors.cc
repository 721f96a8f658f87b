/*
 * Drains the calling thread's OpenSSL error queue into one line of text.
 */
#include "pkg/sslerrors/sslerrors.h"

#include <openssl/err.h>

namespace zelk::pkg::sslerrors {

std::string Text(std::string_view fallback) {
  std::string out;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop.
  while (unsigned long e = ERR_get_error()) {  // NOLINT(runtime/int): OpenSSL's type
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

}  // namespace zelk::pkg::sslerrors
