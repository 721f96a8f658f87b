#include "mgmt/rest/api/http.h"

#include <array>
#include <cstdint>

#include "pkg/netutil/url.h"

namespace zelk::mgmt::rest::api {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Standard base64 with padding, strictly: any other character, a missing pad or bits left over
// make the credential unreadable.
std::optional<std::string> DecodeBase64(std::string_view in) {
  static const std::array<int8_t, 256> kTable = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) {
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        v[j] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return std::nullopt;
      v[j] = kTable[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xff));
    // Bits that a pad leaves unused must be zero.
    if ((pads == 1 && (n & 0xff) != 0) || (pads == 2 && (n & 0xffff) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string_view> Values::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.emplace_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return true;
  }
  return false;
}

void Values::Add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

Values ParseQuery(std::string_view raw, std::optional<Error>* first_error) {
  Values out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = pkg::netutil::QueryUnescape(pair.substr(0, eq));
    auto value = pkg::netutil::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                          : pair.substr(eq + 1));
    if (!key || !value) {
      if (first_error != nullptr && !first_error->has_value()) {
        *first_error = key ? value.error() : key.error();
      }
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

const Error& BodyTooLarge() {
  static const Error& kErr = *new Error("http: request body too large");
  return kErr;
}

Result<std::string> Request::ReadAllBody() {
  std::string out;
  if (const int64_t n = ContentLength(); n > 0 && n <= (int64_t{1} << 24)) {
    out.reserve(static_cast<size_t>(n));
  }
  char buf[16384];
  for (;;) {
    auto got = ReadBody(buf, sizeof buf);
    if (!got) return Unexpected(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
  const std::string_view auth = Headers().Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !EqualFold(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = DecodeBase64(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

}  // namespace zelk::mgmt::rest::api
