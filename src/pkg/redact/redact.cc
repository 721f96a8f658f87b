#include "pkg/redact/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::pkg::redact {
namespace {

// The key words, and the "_key" or "_access_key" that may follow one in a setting's name.
constexpr char kKeyWords[] =
    R"re((?:password|passphrase|passwd|pass|pwd|token|secret|credentials|creds|api[_-]?key|)re"
    R"re(private)(?:[_-](?:access[_-])?key)?)re";

// One expression finds where a secret may begin; the code below decides how far it goes and
// whether it is one. Groups:
//   1     the head line of a PEM private key;
//   2, 3  an authorization header's name and its separator;
//   4, 5  the word "bearer" and the blanks after it;
//   6, 7  a key word (with an optional "_key" or "_access_key") and its separator, which may
//         begin with the quote that closes a JSON member's name;
//   8     the "://" of a URL;
//   9-15  a long run: 9 quote, 10 word, 11 quote, 12 separator and 13 quote before it, then 14 a
//         run of 32 or more hexadecimal digits and dashes or 15 of 71 or more key-like
//         characters.
std::string Pattern() {
  return std::string(R"re((?i)(-----BEGIN [a-z0-9 ]*PRIVATE KEY-----))re") +
         R"re(|((?:proxy-)?authorization)((?:\\?["'])?[\s]*[:=][\s]*))re" +
         R"re(|\b(bearer)([ \t]+))re" + "|(" + kKeyWords + R"re()((?:\\?["'])?[\s]*[:=][\s]*))re" +
         R"re(|(://))re" + R"re(|(["']?)([a-z0-9_+-]*)(["']?)([\s]*[:=]?[\s]*))re" +
         R"re((?:(["']?)([0-9a-f-]{32,})|([0-9a-z+=_-]{71,})))re";
}

constexpr int kGroups = 15;
enum Group {
  kPemHead = 1,
  kAuthName = 2,
  kAuthSep = 3,
  kBearer = 4,
  kBearerBlanks = 5,
  kKeyWord = 6,
  kKeySep = 7,
  kScheme = 8,
  kRunWord = 10,
  kRunWordQuote = 11,
  kRunSep = 12,
  kRunQuote = 13,
  kHexRun = 14,
  kKeyLikeRun = 15,
};

// An identifier is kept when what comes before it in its match (the word and separator that the
// text before it is looked at again for) is at most this long, and at most this many identifiers
// are nested so; beyond that the word is masked. Bounds the work on a line of joined ids.
constexpr size_t kMaxPrefix = 128;
constexpr int kMaxNested = 8;

const RE2& Expression() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2(Pattern(), o);
  }();
  return *re;
}

// A word that ends with a key word ("db_password", "QuorvelToken").
const RE2& EndsWithKeyWord() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    o.set_case_sensitive(false);
    return new RE2(std::string(kKeyWords) + "$", o);
  }();
  return *re;
}

constexpr std::array<std::string_view, 13> kSecretWords = {
    "password",    "passphrase", "passwd", "pass",    "pwd",     "token",  "secret",
    "credentials", "creds",      "apikey", "api_key", "api-key", "private"};

// The stand-in as JSON texts of the system carry it.
constexpr std::string_view kRedactedInJSON = "\\u003credacted\\u003e";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsHexOrDash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// Ends an unquoted value: blanks and line ends, quotes, the punctuation that closes or separates
// values in the layouts and in printed tables, a backslash (an escaped quote or line end in a
// quoted layout value) and the escape that starts a colour.
bool IsStop(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case '&':
    case ')':
    case ']':
    case '}':
    case '\\':
    case '\x1b':
      return true;
    default:
      return IsSpace(c);
  }
}

// Ends the text of a URL for the masking of its user information.
bool EndsURL(char c) {
  return IsSpace(c) || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>' || c == '\\' ||
         c == '\x1b';
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : (s[i] == '-' || !IsHexOrDash(s[i]))) return false;
  }
  return true;
}

std::string_view View(const re2::StringPiece& p) { return {p.data(), p.size()}; }

size_t Offset(std::string_view text, const re2::StringPiece& p) {
  return static_cast<size_t>(p.data() - text.data());
}

// `key=` at `i`, as the text layout writes the next field.
bool IsKeyEquals(std::string_view text, size_t i) {
  size_t j = i;
  while (j < text.size()) {
    const char c = text[j];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-' || c == '.') {
      j++;
      continue;
    }
    break;
  }
  return j > i && j < text.size() && text[j] == '=';
}

size_t ValueEnd(std::string_view text, size_t i) {
  while (i < text.size() && !IsStop(text[i])) i++;
  return i;
}

// Whether an unquoted value ending at `end` stands alone, as a setting's value does, rather than
// being the first word of a sentence ("without a password: whoever reaches it ..."): it is
// followed by the end of the text or of the line, a quote or punctuation, or blanks and then one
// of those or the next key=value field of the text layout.
bool StandsAlone(std::string_view text, size_t end) {
  if (end >= text.size() || !IsBlank(text[end])) return true;
  size_t i = end;
  while (i < text.size() && IsBlank(text[i])) i++;
  if (i >= text.size()) return true;
  const char c = text[i];
  if (c == '\n' || c == '\r' || c == '\\' || c == '"' || c == '\'' || c == '\x1b') return true;
  return IsKeyEquals(text, i);
}

// A quoted value at `i`: a quote, or a backslash and a quote (a quote inside a quoted layout
// value). `body` and `body_end` bound what is between the quotes; without a closing quote the
// value runs to the end of the line.
struct Quoted {
  bool found = false;
  size_t body = 0;
  size_t body_end = 0;
};

Quoted QuotedAt(std::string_view text, size_t i) {
  Quoted q;
  if (i >= text.size()) return q;
  size_t open = 0;
  char quote = 0;
  if (text[i] == '"' || text[i] == '\'') {
    open = 1;
    quote = text[i];
  } else if (text[i] == '\\' && i + 1 < text.size() &&
             (text[i + 1] == '"' || text[i + 1] == '\'')) {
    open = 2;
    quote = text[i + 1];
  } else {
    return q;
  }
  q.found = true;
  q.body = i + open;
  size_t j = q.body;
  while (j < text.size() && text[j] != '\n') {
    if (open == 2) {
      if (text[j] == '\\' && j + 1 < text.size() && text[j + 1] == quote) break;
    } else if (text[j] == '\\') {
      j += 2;
      continue;
    } else if (text[j] == quote) {
      break;
    }
    j++;
  }
  q.body_end = std::min(j, text.size());
  return q;
}

// What a separator says about the value after it.
struct Separator {
  bool json_name = false;    // a quote closed the name before the ":" (a JSON member)
  bool colon_blank = false;  // ":" followed by blanks, as prose writes it too
  bool blanks_after = false;
};

Separator ReadSeparator(std::string_view sep) {
  Separator s;
  s.json_name = !sep.empty() && (sep[0] == '"' || sep[0] == '\'' || sep[0] == '\\');
  const size_t mark = sep.find_first_of(":=");
  if (mark == std::string_view::npos) return s;
  s.blanks_after = mark + 1 < sep.size();
  s.colon_blank = sep[mark] == ':' && s.blanks_after;
  return s;
}

// A span to replace by the stand-in, or none.
struct Span {
  size_t from = 0;
  size_t to = 0;
  bool empty() const { return to <= from; }
};

// The value after a key word and its separator, which ends at `v`.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Whether the name that holds the key word at `key` stands where a setting's name does: at the
// start of the text or of a line (also after blanks, as YAML indents, and after an escaped line
// end), or after a bracket, a quote, "=" or punctuation ("{password: x", "- token: y"). A name
// after a word and a blank is part of a sentence ("failed to read cert credentials: EOF").
bool AtNamePosition(std::string_view text, size_t key) {
  size_t name = key;
  while (name > 0 && IsNameChar(text[name - 1])) name--;
  if (name > 0 && text[name - 1] == '\\') return true;
  size_t i = name;
  while (i > 0 && IsBlank(text[i - 1])) i--;
  if (i == 0) return true;
  switch (text[i - 1]) {
    case '\n':
    case '\r':
    case '{':
    case '[':
    case '(':
    case '}':
    case ']':
    case ')':
    case ',':
    case ';':
    case '&':
    case '?':
    case '=':
    case '"':
    case '\'':
    case '`':
    case '\x1b':
      return true;
    case '-':
      return i < name;
    default:
      return false;
  }
}

bool IsPlainWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The value after a key word (whose name holds position `key`) and its separator, which ends
// at `v`.
Span KeyValue(std::string_view text, size_t key, size_t v, const Separator& sep) {
  if (Quoted q = QuotedAt(text, v); q.found) return {q.body, q.body_end};
  // A JSON member's unquoted value is a number, true, false or null; the fields of a line are
  // masked by their keys before it is formatted.
  if (sep.json_name) return {};
  // "password= next=1": the key had no value, and the blanks led to the next field.
  if (sep.blanks_after && IsKeyEquals(text, v)) return {};
  const size_t end = ValueEnd(text, v);
  // After ": " the value of a setting goes; in a sentence only a lone value that is no plain
  // word ("failed login with password: hunter2"), since an error text ends so too ("...
  // credentials: EOF") and the words of a sentence go on ("without a password: whoever ...").
  if (sep.colon_blank && !AtNamePosition(text, key) &&
      !(StandsAlone(text, end) && !IsPlainWord(text.substr(v, end - v)))) {
    return {};
  }
  return {v, end};
}

// The credentials of an authorization header value at `v`: the scheme word ("Basic", "Bearer")
// stays, what follows it is masked.
Span AuthorizationValue(std::string_view text, size_t v, const Separator& sep) {
  if (Quoted q = QuotedAt(text, v); q.found) {
    std::string_view body = text.substr(q.body, q.body_end - q.body);
    size_t blank = body.find_first_of(" \t");
    if (blank == std::string_view::npos) return {q.body, q.body_end};
    size_t cred = blank;
    while (cred < body.size() && IsBlank(body[cred])) cred++;
    return {q.body + cred, q.body_end};
  }
  const size_t first_end = ValueEnd(text, v);
  if (first_end == v) return {};
  Span cred{v, first_end};
  size_t next = first_end;
  while (next < text.size() && IsBlank(text[next])) next++;
  if (next > first_end && next < text.size() && !IsStop(text[next]) && !IsKeyEquals(text, next)) {
    cred = {next, ValueEnd(text, next)};
  }
  if (sep.colon_blank && !StandsAlone(text, cred.to)) return {};
  return cred;
}

// The user information of a URL whose "://" ends at `auth`: everything up to the last "@" of
// the URL's text when it holds a ":" followed by a password. The last "@", since a password may
// hold an unescaped "@", "/" or "#".
Span URLUserInfo(std::string_view text, size_t auth, size_t url_end) {
  const size_t at = text.substr(0, url_end).rfind('@');
  if (at == std::string_view::npos || at < auth) return {};
  const size_t colon = text.substr(auth, at - auth).find(':');
  if (colon == std::string_view::npos || auth + colon + 1 == at) return {};
  return {auth, at};
}

size_t URLEnd(std::string_view text, size_t from) {
  while (from < text.size() && !EndsURL(text[from])) from++;
  return from;
}

}  // namespace

std::string Obfuscate(std::string_view text) {
  const RE2& re = Expression();
  const re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, kGroups + 1> m;
  std::string out;
  bool any = false;
  size_t last = 0;  // text before `last` is written to `out` (or replaced)
  size_t pos = 0;
  size_t limit = text.size();
  // The URL most recently met, so that an identifier inside it is masked.
  size_t url_from = 0;
  size_t url_to = 0;
  // Identifiers kept as they are while the text before them is looked at again.
  struct Kept {
    size_t resume;
    size_t limit;
  };
  std::array<Kept, kMaxNested> kept{};
  int nested = 0;

  auto replace = [&](Span s) {
    // A value masked before (a field masked by its key, then written by the JSON layout with
    // "<" and ">" escaped) stays as it was written.
    const std::string_view masked = text.substr(s.from, s.to - s.from);
    if (masked == kRedacted || masked == kRedactedInJSON) return;
    if (!any) {
      out.reserve(text.size() + 16);
      any = true;
    }
    out.append(text.data() + last, s.from - last);
    out += kRedacted;
    last = s.to;
  };

  while (true) {
    if (pos >= limit ||
        !re.Match(input, pos, limit, RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
      if (nested == 0) break;
      const Kept k = kept[--nested];
      pos = std::max(pos, k.resume);
      limit = k.limit;
      continue;
    }
    const size_t start = Offset(text, m[0]);
    const size_t end = start + m[0].size();
    // Every alternative takes at least one character, so `end` > `start`.
    size_t next = end;

    if (m[kPemHead].data() != nullptr) {
      const size_t tail = text.find("-----END", end);
      Span body{end, tail == std::string_view::npos ? text.size() : tail};
      // An entry's closing line feed stays after a key that has no end line.
      if (tail == std::string_view::npos && body.to > body.from && text[body.to - 1] == '\n') {
        body.to--;
      }
      if (!body.empty()) replace(body);
      next = std::max(end, body.to);
    } else if (m[kAuthName].data() != nullptr) {
      const Span cred = AuthorizationValue(text, end, ReadSeparator(m[kAuthSep]));
      if (!cred.empty()) {
        replace(cred);
        next = cred.to;
      }
    } else if (m[kBearer].data() != nullptr) {
      const size_t v = end;
      const size_t value_end = ValueEnd(text, v);
      if (value_end > v && !IsKeyEquals(text, v) && StandsAlone(text, value_end)) {
        replace({v, value_end});
        next = value_end;
      }
    } else if (m[kKeyWord].data() != nullptr) {
      const Span value = KeyValue(text, Offset(text, m[kKeyWord]), end, ReadSeparator(m[kKeySep]));
      if (!value.empty()) {
        replace(value);
        next = value.to;
      }
    } else if (m[kScheme].data() != nullptr) {
      url_from = end;
      url_to = URLEnd(text, end);
      const Span info = URLUserInfo(text, end, url_to);
      if (!info.empty()) {
        replace(info);
        next = info.to;
      }
    } else if (const re2::StringPiece word = m[kRunWord];
               !word.empty() && View(m[kRunSep]).find_first_of(":=") != std::string_view::npos &&
               RE2::PartialMatch(word, EndsWithKeyWord())) {
      // A word ending with a key word ("db_password=", "QuorvelToken: "): its whole value goes,
      // as after the key word alone.
      Separator sep = ReadSeparator(m[kRunSep]);
      sep.json_name = !m[kRunWordQuote].empty();
      const re2::StringPiece& run = m[kHexRun].data() != nullptr ? m[kHexRun] : m[kKeyLikeRun];
      const size_t v =
          m[kRunQuote].data() != nullptr ? Offset(text, m[kRunQuote]) : Offset(text, run);
      const Span value = KeyValue(text, Offset(text, word), v, sep);
      if (!value.empty()) {
        replace(value);
        next = value.to;
      }
    } else {
      const bool hex = m[kHexRun].data() != nullptr;
      const re2::StringPiece& run = hex ? m[kHexRun] : m[kKeyLikeRun];
      // An identifier (a task's, a plugin instance's) stays readable: a UUID standing alone or
      // after a word such as "Task-", outside a URL. A key word before it masks it all the same:
      // the text before the identifier is looked at again, now without it.
      Span masked{Offset(text, run), Offset(text, run) + run.size()};
      bool keep = false;
      if (hex) {
        size_t id_from = masked.from;
        size_t id_to = masked.to;
        while (id_from > pos && IsHexOrDash(text[id_from - 1])) id_from--;
        // Not into an id kept further on: the text from `limit` waits outside this look.
        while (id_to < limit && IsHexOrDash(text[id_to])) id_to++;
        while (id_from < id_to && text[id_from] == '-') id_from++;
        while (id_to > id_from && text[id_to - 1] == '-') id_to--;
        if (IsUUID(text.substr(id_from, id_to - id_from))) {
          const bool in_url = url_to > url_from && id_from >= url_from && id_from < url_to;
          keep =
              !in_url && nested < kMaxNested && id_from >= start && id_from - start <= kMaxPrefix;
          if (keep) {
            kept[nested++] = {id_to, limit};
            limit = id_from;
            next = start;
          } else if (in_url) {
            // A token in a URL's path goes whole.
            masked = {id_from, id_to};
          } else {
            // An id glued to a long word or to many other ids: the word goes, and with it
            // whatever it hides.
            const size_t word = m[kRunWord].data() != nullptr ? Offset(text, m[kRunWord]) : start;
            masked = {std::max(word, pos), id_to};
          }
        }
      }
      if (!keep) {
        // The word the expression took before the run, when glued to it with nothing between,
        // is the head of the same run (the run is only the last 32 or 71 characters the word
        // left it): of it, no more than the first eight characters stay readable, however long
        // the run.
        const re2::StringPiece word = m[kRunWord];
        const bool glued = !word.empty() && m[kRunWordQuote].empty() && m[kRunSep].empty() &&
                           m[kRunQuote].empty() && Offset(text, word) + word.size() == masked.from;
        if (glued && masked.from == Offset(text, run)) {
          const std::string_view head = View(word);
          // Every character the word can hold is a key-like one, so only a hex run asks.
          const bool same_run =
              !hex || std::all_of(head.begin(), head.end(), [](char c) { return IsHexOrDash(c); });
          if (same_run) {
            masked.from = std::max(pos, Offset(text, word) + std::min<size_t>(8, head.size()));
          }
        }
        replace(masked);
        next = masked.to;
      }
    }
    pos = std::max(next, last);
  }
  if (!any) return std::string(text);
  out.append(text.data() + last, text.size() - last);
  return out;
}

bool IsSecretKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = Lower(c);
  for (auto w : kSecretWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string MaskValue() { return std::string(kRedacted); }

namespace {

// Whether `authority` ("host", "host:port", "[v6]:port") reads as a host and a port: a colon
// followed by something other than digits cannot end a host.
bool IsHostAndPort(std::string_view authority) {
  if (authority.starts_with('[')) return true;
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  return std::all_of(authority.begin() + static_cast<std::ptrdiff_t>(colon) + 1, authority.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string MaskURLs(std::string_view text) {
  std::string out;
  size_t last = 0;
  size_t from = 0;
  while (true) {
    size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    size_t auth = scheme + 3;
    size_t auth_end = text.find_first_of("/?# \t\r\n\"'", auth);
    if (auth_end == std::string_view::npos) auth_end = text.size();
    std::string_view authority = text.substr(auth, auth_end - auth);
    size_t at = authority.rfind('@');
    from = auth_end;
    if (at == std::string_view::npos) {
      // A password holding an unescaped "/", "?" or "#" cuts the authority short; what is left
      // is no host and port, and an "@" further on ends the user information.
      if (authority.find(':') == std::string_view::npos || IsHostAndPort(authority)) continue;
      const size_t url_end = URLEnd(text, auth_end);
      const size_t later = text.substr(0, url_end).rfind('@');
      if (later == std::string_view::npos || later < auth_end) continue;
      at = later - auth;
      authority = text.substr(auth, at);
      from = later;
    }
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) continue;
    size_t pw_start = auth + colon + 1;
    size_t pw_end = auth + at;
    out.append(text.data() + last, pw_start - last);
    out += kRedacted;
    last = pw_end;
  }
  if (last == 0) return std::string(text);
  out.append(text.data() + last, text.size() - last);
  return out;
}

std::string MaskConnectString(std::string_view text) {
  if (text.find("://") != std::string_view::npos ||
      text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::string(text);
  }
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(at + 1);
  const size_t service = address.find('/');
  if (slash == 0 || slash >= at || service == std::string_view::npos || service == 0 ||
      service + 1 == address.size()) {
    return std::string(text);
  }
  std::string out(text.substr(0, slash + 1));
  out += kRedacted;
  out += text.substr(at);
  return out;
}

namespace {

// MaskConnectString on every line: a setting may list one connect string a line.
std::string MaskConnectLines(std::string_view text) {
  std::string out;
  for (size_t from = 0;;) {
    const size_t nl = text.find('\n', from);
    out += MaskConnectString(text.substr(from, nl == std::string_view::npos ? nl : nl - from));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    from = nl + 1;
  }
}

}  // namespace

nlohmann::json MaskSecrets(const nlohmann::json& v) {
  if (v.is_string()) return MaskConnectLines(MaskURLs(v.get_ref<const std::string&>()));
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(MaskSecrets(e));
    return out;
  }
  if (!v.is_object()) return v;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, e] : v.items()) out[k] = MaskMember(k, e);
  return out;
}

nlohmann::json MaskMember(std::string_view key, const nlohmann::json& value) {
  const bool hides =
      !value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty());
  return IsSecretKey(key) && hides ? nlohmann::json(MaskValue()) : MaskSecrets(value);
}

std::string MaskJSONText(std::string_view text) {
  auto doc = json::Parse(text, {.numbers = json::Numbers::kRaw});
  if (!doc || !doc->is_structured()) return Obfuscate(text);
  const nlohmann::json masked = MaskSecrets(*doc);
  if (masked == *doc) return std::string(text);
  auto written = json::Marshal(masked, {.escape_html = false, .indent = ""});
  return written ? *written : Obfuscate(text);
}

}  // namespace zelk::pkg::redact
