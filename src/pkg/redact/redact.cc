#include "pkg/redact/redact.h"

#include <re2/re2.h>

#include <array>

#include <nlohmann/json.hpp>

namespace zelk::pkg::redact {
namespace {

// Groups: 1 key-word form (2 word, 3 separator, 4 opening quote, 5 value, 6 closing quote);
// 7 value form (8 quote, 9 word, 10 quote, 11 separator, 12 value: 13 quote of a hex run,
// 14 "://" and 15 "@" of URL credentials, 16 quote after them).
constexpr char kPattern[] =
    R"((?i)((password|passphrase|passwd|pass|pwd|token|secret|credentials|creds|apikey|api_key|)"
    R"(private)([\s]*[:=][\s]*))"
    R"((["']?)([a-z0-9_+-]+)(["']?))|((["']?)([a-z0-9_+-]+)(["']?)([\s]*[:=]?[\s]*))"
    R"(((["']?)[0-9a-f-]{32,}|[0-9a-z+=_-]{71,}|(://)[^:@]+:[^:@]+(@)(["']?))))";

constexpr int kGroups = 16;
// The groups kept before and after the stand-in text.
constexpr std::array<int, 9> kBefore = {2, 3, 4, 8, 9, 10, 11, 13, 14};
constexpr std::array<int, 3> kAfter = {6, 15, 16};

const RE2& Expression() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2(kPattern, o);
  }();
  return *re;
}

constexpr std::array<std::string_view, 12> kSecretWords = {
    "password", "passphrase",  "passwd", "pass",   "pwd",     "token",
    "secret",   "credentials", "creds",  "apikey", "api_key", "private"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Obfuscate(std::string_view text) {
  const RE2& re = Expression();
  re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, kGroups + 1> m;
  std::string out;
  size_t last = 0;
  size_t pos = 0;
  bool any = false;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, m.data(), kGroups + 1)) {
    if (!any) {
      out.reserve(text.size() + 16);
      any = true;
    }
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    out.append(text.data() + last, start - last);
    for (int g : kBefore) out.append(m[g].data(), m[g].size());
    out += kRedacted;
    for (int g : kAfter) out.append(m[g].data(), m[g].size());
    last = end;
    // The expression never matches empty text; step on regardless so a change to it cannot
    // loop forever.
    pos = end > start ? end : end + 1;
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
    if (at == std::string_view::npos) continue;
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

nlohmann::json MaskSecrets(const nlohmann::json& v) {
  if (v.is_string()) return MaskURLs(v.get_ref<const std::string&>());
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

}  // namespace zelk::pkg::redact
