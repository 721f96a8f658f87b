// URLs: escaping of query and path texts, and a parser that splits a URL into its parts and
// writes it back. Errors of the parser read `parse "<text>": <reason>`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::netutil {

// Escapes a text for a query parameter: " " becomes "+", everything but letters, digits and
// "-_.~" becomes %XX (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" reads as a blank). A bad escape fails with
// `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a text for one path segment: " " becomes %20, "/" becomes %2F.
std::string PathEscape(std::string_view s);
// Reverses PathEscape ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);

struct UserInfo {
  std::string username;
  std::string password;
  bool has_password = false;

  // "user" or "user:password", escaped.
  std::string String() const;
};

// A parsed URL: [scheme:][//[userinfo@]host][/]path[?query][#fragment], or scheme:opaque.
struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // the part after "scheme:" when it does not begin with "/"
  std::optional<UserInfo> user;
  std::string host;          // "host" or "host:port"; IPv6 addresses in brackets
  std::string path;          // decoded
  std::string raw_path;      // the encoded path as given, when it differs from the default
  bool omit_host = false;    // "scheme:/path" without "//"
  bool force_query = false;  // a "?" with an empty query
  std::string raw_query;     // without the "?", not decoded
  std::string fragment;      // decoded, without the "#"
  std::string raw_fragment;  // the encoded fragment as given, when it differs from the default

  bool IsAbs() const { return !scheme.empty(); }
  // The host without the port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  // The port digits after the host, or "".
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL text.
  std::string String() const;
  // The URL text with the password, when there is one, replaced by "xxxxx"; for log lines.
  std::string Redacted() const;
};

// Parses an absolute or relative URL, with an optional fragment after "#". Refuses control
// characters, bad escapes, a missing scheme before ":", a bad port, a colon in the first segment
// of a relative path and invalid user information.
Result<Url> Parse(std::string_view raw);

// Parses a URL as it arrives in a request: no fragment, and either an absolute URL or an absolute
// path ("/x"). A relative path fails with "invalid URI for request".
Result<Url> ParseRequestURI(std::string_view raw);
inline bool IsRequestURI(std::string_view raw) { return ParseRequestURI(raw).has_value(); }

// The general syntax check of URL texts typed by users: at most 2082 bytes, no blanks or control
// characters, an optional scheme ("http://example.com" or "example.com"), a host that is a DNS
// name, an IPv4 address or a bracketed IPv6 address, an optional port 1 to 65535, and a path,
// query and fragment that parse.
bool IsURL(std::string_view text);

}  // namespace zelk::pkg::netutil
