#include "pkg/netutil/url.h"

#include <arpa/inet.h>

#include <algorithm>

#include "pkg/netutil/port.h"
#include "pkg/value/value.h"

namespace zelk::pkg::netutil {
namespace {

using value::Quote;

// Which part of a URL a text belongs to; each part keeps a different set of characters as is.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Reserved characters: whether they need escaping depends on the part.
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

::zelk::Unexpected EscapeError(std::string_view s) {
  return Failf("invalid URL escape {}", Quote(s));
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  // Check everything first so that a bad text gives its error before any work.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // In a host only non-ASCII bytes may be escaped, and "%25" (a percent sign) in a zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Failf("invalid character {} in host name", Quote(s.substr(i, 1)));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// True when `s` is a valid escaped form for `mode`: it may keep some characters unescaped that
// the default escaping would escape.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        // Bytes of multi-byte characters are accepted as they are.
        if (c >= 0x80) continue;
        return false;
    }
  }
  return true;
}

bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = ch;
    return c < ' ' || c == 0x7f;
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Not a scheme character: the text has no scheme.
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {} after host", Quote(colon_port));
    }
    // An IPv6 zone ("%25eth0") may hold characters a host may not.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Failf("invalid port {} after host", Quote(colon_port));
    }
  }
  return Unescape(host, Mode::kHost);
}

Result<> ParseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};

  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  UserInfo ui;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return Fail(name.error());
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return Fail(password.error());
    ui.password = std::move(*password);
    ui.has_password = true;
  }
  u.user = std::move(ui);
  return {};
}

Result<> SetPath(Url& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  u.raw_path = Escape(u.path, Mode::kPath) == p ? std::string() : std::string(p);
  return {};
}

Result<> SetFragment(Url& u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return Fail(frag.error());
  u.fragment = std::move(*frag);
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

Result<Url> ParseNoFragment(std::string_view raw, bool via_request) {
  if (ContainsCTLByte(raw)) return Fail("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Fail("empty url");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = GetScheme(raw);
  if (!split) return Fail(split.error());
  u.scheme = std::string(split->scheme);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  std::string_view rest = split->rest;

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x@example.com").
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Fail("invalid URI for request");
    // "cache_object:foo/bar" would otherwise read as a path with a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto r = ParseAuthority(authority, u); !r) return Fail(r.error());
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  if (auto r = SetPath(u, rest); !r) return Fail(r.error());
  return u;
}

// Where the user information of `raw` may lie: after the "//" of the authority up to the URL's
// last "@", when a ":" (a password) is in it. A password holding an unescaped "#", "/" or "?"
// makes the parser take part of it for the host, the port or the fragment, so only that bound
// is sure to cover it all.
struct UserInfoSpan {
  size_t from = 0;
  size_t to = 0;
};

std::optional<UserInfoSpan> FindUserInfo(std::string_view raw) {
  size_t from = 0;
  if (auto split = GetScheme(raw); split && !split->scheme.empty()) from = split->scheme.size() + 1;
  if (raw.substr(from, 2) != "//") return std::nullopt;
  from += 2;
  const size_t at = raw.rfind('@');
  if (at == std::string_view::npos || at < from) return std::nullopt;
  if (raw.substr(from, at - from).find(':') == std::string_view::npos) return std::nullopt;
  return UserInfoSpan{from, at};
}

// `reason` with each quoted piece of `info` in it (a port, an escape, a character the parser
// refused) replaced by "<redacted>".
std::string MaskQuotedPieces(std::string_view reason, std::string_view info) {
  std::string out;
  size_t i = 0;
  while (i < reason.size()) {
    const size_t open = reason.find('"', i);
    if (open == std::string_view::npos) break;
    std::string inner;
    size_t close = open + 1;
    for (; close < reason.size() && reason[close] != '"'; ++close) {
      if (reason[close] == '\\' && close + 1 < reason.size()) ++close;
      inner += reason[close];
    }
    if (close >= reason.size()) break;
    out.append(reason.substr(i, open - i));
    if (!inner.empty() && info.find(inner) != std::string_view::npos) {
      out += "\"<redacted>\"";
    } else {
      out.append(reason.substr(open, close + 1 - open));
    }
    i = close + 1;
  }
  out.append(reason.substr(std::min(i, reason.size())));
  return out;
}

// The error of a URL that does not parse: `parse "<quoted>": <reason>`, where `quoted` is the
// part of `raw` the parser read. The user information of a URL with a password is masked whole,
// in the quoted text and in the reason, so that no piece of the password reaches a log line or
// an answer.
::zelk::Unexpected ParseError(std::string_view raw, std::string_view quoted, const Error& err) {
  const std::optional<UserInfoSpan> info = FindUserInfo(raw);
  if (!info) return Fail(Error::Wrap(fmt::format("parse {}: {}", Quote(quoted), err.Text()), err));
  std::string shown(quoted);
  if (info->from < shown.size()) {
    shown.replace(info->from, std::min(info->to, shown.size()) - info->from, "<redacted>");
  }
  const std::string reason =
      MaskQuotedPieces(err.Text(), raw.substr(info->from, info->to - info->from));
  const Error cause = reason == err.Text() ? err : Error(reason);
  return Fail(Error::Wrap(fmt::format("parse {}: {}", Quote(shown), reason), cause));
}

struct HostAndPort {
  std::string_view host;
  std::string_view port;
};

// Splits a URL's host field; a port is split off only when it is all digits.
HostAndPort SplitUrlHost(std::string_view host_port) {
  HostAndPort out{host_port, {}};
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    out.host = host_port.substr(0, colon);
    out.port = host_port.substr(colon + 1);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

bool ValidDnsName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  bool all_numeric = true;
  while (start <= name.size()) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!IsAlnum(c) && c != '-' && c != '_') return false;
      if (!(c >= '0' && c <= '9')) all_numeric = false;
    }
    start = end + 1;
  }
  // Dotted numbers are an IPv4 address or nothing.
  return !all_numeric;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string UserInfo::String() const {
  std::string out = Escape(username, Mode::kUserPassword);
  if (has_password) {
    out += ':';
    out += Escape(password, Mode::kUserPassword);
  }
  return out;
}

std::string Url::Hostname() const { return std::string(SplitUrlHost(host).host); }
std::string Url::Port() const { return std::string(SplitUrlHost(host).port); }

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->String();
          out += '@';
        }
        if (!host.empty()) out += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read back as a scheme.
      if (p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string Url::Redacted() const {
  if (!user || !user->has_password) return String();
  Url copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

Result<Url> Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view before = raw.substr(0, hash);
  auto u = ParseNoFragment(before, false);
  if (!u) return ParseError(raw, before, u.error());
  if (hash != std::string_view::npos) {
    if (auto r = SetFragment(*u, raw.substr(hash + 1)); !r) return ParseError(raw, raw, r.error());
  }
  return u;
}

Result<Url> ParseRequestURI(std::string_view raw) {
  auto u = ParseNoFragment(raw, true);
  if (!u) return ParseError(raw, raw, u.error());
  return u;
}

bool IsURL(std::string_view text) {
  if (text.empty() || text.size() > 2082 || text.starts_with('.')) return false;
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  // Users often leave the scheme out; read such texts as http URLs. Without a scheme, a colon
  // can only start a port ("example.com:8080/x"), not an opaque part ("mailto:x@example.com").
  std::string full(text);
  if (text.find("://") == std::string_view::npos) {
    size_t colon = text.find(':', text.starts_with('[') ? text.find(']') : 0);
    if (colon != std::string_view::npos) {
      std::string_view port = text.substr(colon + 1, text.find('/', colon) - colon - 1);
      if (port.empty() ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
    }
    full = "http://" + full;
  }
  auto u = Parse(full);
  if (!u || u->scheme.empty() || !u->opaque.empty() || u->host.empty()) return false;
  if (u->host.ends_with(':')) return false;

  HostAndPort hp = SplitUrlHost(u->host);
  if (!hp.port.empty()) {
    if (hp.port.size() > 5 || !ParsePort(hp.port)) return false;
  }
  std::string host(hp.host);
  if (u->host.starts_with('[')) {
    // Only an IPv6 address goes in brackets; a zone may follow it.
    std::string addr = host.substr(0, host.find('%'));
    in6_addr a6{};
    return inet_pton(AF_INET6, addr.c_str(), &a6) == 1;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
  return ValidDnsName(host);
}

}  // namespace zelk::pkg::netutil
