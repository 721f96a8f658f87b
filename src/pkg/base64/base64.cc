/*
 * Encodes bytes to base64 text and decodes it back, with one Encode and one Decode shared by both
 * variants. An encoding value carries what differs between them: the alphabet, its reverse table
 * and whether "=" fill is used. Both tables are built at compile time and not changed afterwards,
 * so calls share no mutable state.
 */
#include "pkg/base64/base64.h"

#include <array>
#include <cstdint>

namespace zelk::pkg::base64 {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Real values run from 0 to 63, so 0xff cannot be mistaken for one.
constexpr uint8_t kNotInAlphabet = 0xff;

// `values` is the reverse of `alphabet`, indexed by the character as an unsigned byte. '=' and
// line breaks are not in it, so Decode deals with them after the lookup fails.
struct encoding {
  std::string_view alphabet;
  std::array<uint8_t, 256> values;
  bool fill;
};

constexpr encoding Make(std::string_view alphabet, bool fill) {
  encoding e{.alphabet = alphabet, .values = {}, .fill = fill};
  e.values.fill(kNotInAlphabet);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    e.values[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return e;
}

constexpr encoding kStd = Make(kStdAlphabet, true);
constexpr encoding kRawURL = Make(kURLAlphabet, false);

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

Error IllegalAt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

std::string Encode(const encoding& e, std::string_view bytes) {
  std::string out;
  // Exact with fill, for example (4 + 2) / 3 * 4 = 8 for four bytes, and an upper bound without
  // it.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter: where char is signed, a byte such as 0xfb would be
    // sign-extended and spoil the bits above it. "abc" gives 0x616263, which splits into 24, 22,
    // 9, 35, or "YWJj".
    const uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 |
                       uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    out += e.alphabet[v >> 18 & 0x3f];
    out += e.alphabet[v >> 12 & 0x3f];
    out += e.alphabet[v >> 6 & 0x3f];
    out += e.alphabet[v & 0x3f];
  }
  const size_t left = bytes.size() - i;
  if (left == 0) return out;
  // The missing bytes count as zero bits: "a" gives 24 and 16, or "YQ", and with fill "YQ==".
  uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
  if (left == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
  out += e.alphabet[v >> 18 & 0x3f];
  out += e.alphabet[v >> 12 & 0x3f];
  if (left == 2) out += e.alphabet[v >> 6 & 0x3f];
  if (e.fill) out.append(left == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> Decode(const encoding& e, std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 2);
  size_t si = 0;
  for (;;) {
    // One group of up to four characters; line breaks inside it are skipped.
    std::array<uint8_t, 4> group{};
    size_t have = 0;
    bool last = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return out;
        // A lone character carries no byte, and a filled text comes in whole groups.
        if (have == 1 || e.fill) return Unexpected(IllegalAt(si - have));
        last = true;
        break;
      }
      const char in = src[si++];
      const uint8_t v = e.values[static_cast<uint8_t>(in)];
      if (v != kNotInAlphabet) {
        group[have++] = v;
        continue;
      }
      if (IsLineBreak(in)) continue;
      // Fill can only stand for the third or fourth character of a group, since two characters are
      // needed to make one byte.
      if (!e.fill || in != '=' || have < 2) return Unexpected(IllegalAt(si - 1));
      if (have == 2) {
        // "==": the first is taken.
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        // Half the fill, as in "YQ=", is reported at the end of the text, here 3; in "YQ=x" the
        // first '=' is named instead, at 2.
        if (si == src.size()) return Unexpected(IllegalAt(src.size()));
        if (src[si] != '=') return Unexpected(IllegalAt(si - 1));
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Unexpected(IllegalAt(si));
      last = true;
      break;
    }
    // Places not read are still zero from the group's initialisation. Two characters yield one
    // byte, three yield two and four yield three.
    const uint32_t v = uint32_t{group[0]} << 18 | uint32_t{group[1]} << 12 |
                       uint32_t{group[2]} << 6 | uint32_t{group[3]};
    out += static_cast<char>(v >> 16 & 0xff);
    if (have >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(v & 0xff);
    if (last) return out;
  }
}

}  // namespace

std::string EncodeStd(std::string_view bytes) { return Encode(kStd, bytes); }
Result<std::string> DecodeStd(std::string_view text) { return Decode(kStd, text); }
std::string EncodeRawURL(std::string_view bytes) { return Encode(kRawURL, bytes); }
Result<std::string> DecodeRawURL(std::string_view text) { return Decode(kRawURL, text); }

}  // namespace zelk::pkg::base64
