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

// Replaces secrets in one formatted log entry (case is ignored):
// - the value after the key words password, passphrase, passwd, pass, pwd, token, secret,
//   credentials, creds, apikey, api_key, api-key and private (also with "_key" or "_access_key"
//   after them) and ":" or "=": the word, the separator and an opening quote stay. A quoted value
//   is masked to its closing quote, an unquoted one to the next blank, quote or punctuation. After
//   ": " the value is masked when the name stands where a setting's does (at the start of a line,
//   after a bracket, quote or punctuation) or, inside a sentence, when it is a lone value that is
//   no plain word; so prose such as "failed to read cert credentials: EOF" or "... without a
//   password: whoever reaches it" stays whole;
// - the same in a JSON member ("password":"x", also with escaped quotes inside a quoted text);
// - the credentials of an Authorization or Proxy-Authorization header (the scheme word stays)
//   and the token after the word Bearer;
// - the body of a PEM private key, between its BEGIN and END lines;
// - the user information of a URL that holds a password (up to the URL's last "@");
// - runs of 32 or more hexadecimal digits and dashes and runs of 71 or more key-like characters
//   (the word and separator before them stay), except a UUID (8-4-4-4-12, as task and instance
//   ids are written, also after a word such as "Task-") outside a URL and not the value of a key
//   word: ids stay readable.
std::string Obfuscate(std::string_view text);

// True when `key` names a secret: it contains, in any case, one of password, passphrase, passwd,
// pass, pwd, token, secret, credentials, creds, apikey, api_key, api-key or private.
bool IsSecretKey(std::string_view key);

// "<redacted>".
std::string MaskValue();

// Every URL in `text` with a password ("scheme://user:password@host") keeps its user name and
// loses its password: "scheme://user:<redacted>@host". A password holding an unescaped "/", "?"
// or "#" is masked up to the URL's last "@" ("http://u:a/b#c@host" gives
// "http://u:<redacted>@host"); "http://host:8080/x@y" has no user information and stays.
std::string MaskURLs(std::string_view text);

// Database connect strings of the form "user/password@host[:port]/service" with their passwords
// replaced ("user/<redacted>@host:port/service"): the text, or each of its lines (a list of one a
// line), when it is one such string with no "://" and no blank inside, blanks around it kept. Any
// other line stays; so does one whose part after the last "@" holds no "/" ("repo/name@sha256:..").
std::string MaskConnectString(std::string_view text);

// A copy of `v` for logs and answers: in objects at any depth, the value of every member whose
// key IsSecretKey becomes "<redacted>" (null and empty texts stay as they are, since they hide
// nothing), and every other text has MaskURLs and MaskConnectString (on each of its lines)
// applied.
nlohmann::json MaskSecrets(const nlohmann::json& v);

// A JSON text a user wrote (a plugin or task configuration) as an error text or log line may
// quote it: an object or list with MaskSecrets applied, written compactly (unchanged when it hides
// nothing); any other text through Obfuscate.
std::string MaskJSONText(std::string_view text);

// What MaskSecrets keeps of the member `key` of an object: "<redacted>" when the key IsSecretKey
// and `value` hides something, else MaskSecrets(value). For tables held outside a JSON object.
nlohmann::json MaskMember(std::string_view key, const nlohmann::json& value);

}  // namespace zelk::pkg::redact
