// Pieces shared by the reader and the writer of this folder; not part of its API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelk::pkg::json::internal {

// The binary subtype that marks a raw number inside an nlohmann::json tree.
inline constexpr std::uint64_t kRawNumberSubtype = 0x7a6e756d;  // "znum"

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at the start of `s` (which must not be empty). A byte that does not
// start a valid sequence (bad lead, missing continuation, overlong form, surrogate or beyond
// U+10FFFF) gives {kRuneError, 1}, so every such byte stands for one replacement character.
struct Rune {
  char32_t r;
  size_t size;
};
inline Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    unsigned char c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return {kRuneError, 1};   // overlong
    if (c0 == 0xED && c1 >= 0xA0) return {kRuneError, 1};  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    unsigned char c1 = b(1);
    if (c0 == 0xF0 && c1 < 0x90) return {kRuneError, 1};   // overlong
    if (c0 == 0xF4 && c1 >= 0x90) return {kRuneError, 1};  // beyond U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace zelk::pkg::json::internal
