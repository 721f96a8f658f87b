#include "plugins/zelk-plugin-logs/config/token.h"

#include <cctype>

#include <fmt/format.h>

#include "pkg/base64/base64.h"
#include "pkg/value/value.h"

namespace zelk::plugins::logs::config {
namespace {

constexpr size_t kPlainTokenLength = 28;
constexpr size_t kKETKENLength = 71;
constexpr size_t kKETKENFirstPart = 28;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The 8-4-4-4-12 layout of exactly 36 characters.
Result<> ParseDashed(std::string_view s) {
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Fail("invalid UUID format");
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!IsHex(s[i])) return Fail("invalid UUID format");
  }
  return {};
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<> ParseUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return ParseDashed(text);
    case 45:
      if (!EqualFold(text.substr(0, 9), "urn:uuid:")) {
        return Failf("invalid urn prefix: {}", pkg::value::Quote(text.substr(0, 9)));
      }
      return ParseDashed(text.substr(9));
    case 38:
      // The enclosing pair is usually braces, but any two characters are taken.
      return ParseDashed(text.substr(1, 36));
    case 32:
      for (char c : text) {
        if (!IsHex(c)) return Fail("invalid UUID format");
      }
      return {};
    default:
      return Failf("invalid UUID length: {}", text.size());
  }
}

Result<> verifyKETKEN(std::string_view token) {
  if (token.empty()) return Fail("token not provided");
  const std::string_view trimmed = TrimSpace(token);
  if (trimmed.size() != kKETKENLength) {
    return Failf("invalid token length: {} != {}", trimmed.size(), kKETKENLength);
  }
  if (auto r = pkg::base64::DecodeRawURL(trimmed.substr(0, kKETKENFirstPart)); !r) {
    return Failf("invalid token format: {}", r.error().Text());
  }
  if (auto r = pkg::base64::DecodeRawURL(trimmed.substr(kKETKENFirstPart)); !r) {
    return Failf("invalid token format: {}", r.error().Text());
  }
  return {};
}

Result<> VerifyToken(std::string_view token) {
  auto as_uuid = ParseUUID(token);
  if (as_uuid) return {};
  if (token.size() == kPlainTokenLength) return {};
  const std::string plain_reason =
      fmt::format("invalid token length: {} != {}", token.size(), kPlainTokenLength);
  auto as_ketken = verifyKETKEN(token);
  if (as_ketken) return {};
  return Failf("invalid token: [{} {} {}]", as_uuid.error().Text(), plain_reason,
               as_ketken.error().Text());
}

}  // namespace zelk::plugins::logs::config
