// The shared masking of secrets: the filter every formatted log entry passes, and small helpers
// for code that knows it holds a secret (a password setting, a URL with credentials, a
// configuration table about to be logged or shown).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zelk::pkg::redact {

// The text that stands in for a secret.
inline constexpr std::string_view kRedacted = "<redacted>";

// Replaces secrets in one formatted log entry: the value after the key words password,
// passphrase, passwd, pass, pwd, token, secret, credentials, creds, apikey, api_key and private
// when ":" or "=" follows the word (the word, the separator and an opening quote stay); runs of
// 32 or more hexadecimal digits and dashes and runs of 71 or more key-like characters (the word
// and separator before them stay); and the user name and password between "://" and "@" of a
// URL. Case is ignored.
std::string Obfuscate(std::string_view text);

// True when `key` names a secret: it contains, in any case, one of password, passphrase, passwd,
// pass, pwd, token, secret, credentials, creds, apikey, api_key or private.
bool IsSecretKey(std::string_view key);

// "<redacted>".
std::string MaskValue();

// Every URL in `text` with a password ("scheme://user:password@host") keeps its user name and
// loses its password: "scheme://user:<redacted>@host".
std::string MaskURLs(std::string_view text);

// A copy of `v` for logs and answers: in objects at any depth, the value of every member whose
// key IsSecretKey becomes "<redacted>" (null and empty texts stay as they are, since they hide
// nothing), and every other text has MaskURLs applied.
nlohmann::json MaskSecrets(const nlohmann::json& v);

// What MaskSecrets keeps of the member `key` of an object: "<redacted>" when the key IsSecretKey
// and `value` hides something, else MaskSecrets(value). For tables held outside a JSON object.
nlohmann::json MaskMember(std::string_view key, const nlohmann::json& value);

}  // namespace zelk::pkg::redact
