// Base64 texts of RFC 4648: the standard alphabet with "=" fill, and the URL-safe alphabet without
// it, as configuration fields, tokens and stored records carry them.
//
//   std::string text = base64::EncodeStd(pem);        // "LS0tLS1CRUdJTi..."
//   auto pem = base64::DecodeStd(text);               // or "illegal base64 data at input byte 7"
//
// Decoding skips line breaks ("\r", "\n") wherever they stand, and refuses anything else that is
// not of the alphabet, a missing or misplaced fill and text after the fill, naming the offset in
// the given text of the first byte it could not take.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::base64 {

// The standard alphabet ("+", "/") with "=" fill to whole groups of four.
std::string EncodeStd(std::string_view bytes);
Result<std::string> DecodeStd(std::string_view text);

// The URL-safe alphabet ("-", "_") without fill: a last group of two or three characters.
std::string EncodeRawURL(std::string_view bytes);
Result<std::string> DecodeRawURL(std::string_view text);

}  // namespace zelk::pkg::base64
