// The text of the OpenSSL errors queued on the calling thread, for the error values of code that
// calls OpenSSL directly:
//
//   if (SSL_CTX_use_PrivateKey_file(ctx, path, SSL_FILETYPE_PEM) != 1) {
//     return Failf("open {}: {}", path, sslerrors::Text());
//   }
//
// Reading them empties the queue, so a later failure never shows an older one's reason.
#pragma once

#include <string>
#include <string_view>

namespace zelk::pkg::sslerrors {

// Every queued error in OpenSSL's one-line form, oldest first, joined by "; "; `fallback` when
// none is queued.
std::string Text(std::string_view fallback = "unknown error");

}  // namespace zelk::pkg::sslerrors
