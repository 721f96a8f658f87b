// The form check of the log services' tokens. Nothing is sent anywhere and nothing is compared
// with a stored value: a token passes when its text has one of the three forms the services hand
// out, a UUID, any text of 28 bytes, or the KETKEN form (28 and 43 characters of unpadded
// URL-safe base64, 71 in all).
//
//   if (auto err = config::VerifyToken(cfg.token); !err) return Unexpected(err.error());
//
// The error lists why each form failed, in the order above, so a user sees what was expected of
// each; callers return it unchanged. The check has no side effects and never logs the token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugins::logs::config {

// No error when `token` has one of the three forms; otherwise "invalid token: [<uuid reason>
// <length reason> <KETKEN reason>]".
Result<> VerifyToken(std::string_view token);

// The verdict of the KETKEN form alone: surrounding white space is ignored.
Result<> verifyKETKEN(std::string_view token);

// Reads a UUID text in one of four layouts: 32 hex digits, 8-4-4-4-12 (36), that layout between
// any two characters (38) or after "urn:uuid:" in any case (45). Hex digits in either case.
Result<> ParseUUID(std::string_view text);

}  // namespace zelk::plugins::logs::config
