/*
 * Converts between signed 64-bit nanosecond counts and text such as "1h30m0.5s". Format fills a
 * buffer from its end towards its start, so its helpers take and return the position of the first
 * character written, and the fraction must be taken off before the whole number. Parse sums
 * number-and-unit terms as an unsigned magnitude and applies the sign last; its errors quote the
 * original text through QuoteForError.
 */
#include "pkg/duration/duration.h"

#include <array>
#include <limits>

namespace zelk::pkg::duration {
namespace {

constexpr uint64_t kSecond = 1'000'000'000ULL;

// Writes the fraction v / 10^prec (".123") before position w, without trailing zeros and
// without the point when the fraction is zero.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Turns true at the first non-zero digit from the right; zeros after that are kept. With v =
  // 1050 and prec = 3 the 0 is dropped, ".05" is written and v is left as 1 for FmtInt.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its digits.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

uint64_t UnitOf(std::string_view u, bool& ok) {
  ok = true;
  if (u == "ns") return 1;
  // Besides "us", both Unicode spellings are accepted: the micro sign (C2 B5) and the Greek letter
  // mu (CE BC).
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return kSecond;
  if (u == "m") return 60 * kSecond;
  if (u == "h") return 3600 * kSecond;
  ok = false;
  return 0;
}

}  // namespace

std::string Format(int64_t d) {
  // Ample room: the longest text, "-2562047h47m16.854775808s", has 25 characters.
  std::array<char, 40> buf{};
  size_t w = buf.size();
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart; it becomes 2^63
  // here.
  if (neg) u = 0 - u;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two bytes of the micro sign go in last byte first, as the buffer fills backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf.data(), w, u, prec);
    w = FmtInt(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    // Leaves whole seconds in u. For 90.5 s this writes ".5" and leaves 90, which gives 30 and
    // then 1 minute: "1m30.5s".
    w = FmtFrac(buf.data(), w, u, 9);
    w = FmtInt(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf.data(), w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // Non-ASCII and control characters are written byte by byte as \xNN, a whole UTF-8
      // sequence at a time.
      size_t width = 1;
      if (c >= 0xF0)
        width = 4;
      else if (c >= 0xE0)
        width = 3;
      else if (c >= 0xC0)
        width = 2;
      // A sequence cut off by the end of the text is written only as far as it goes.
      if (i + width > s.size()) width = s.size() - i;
      for (size_t j = 0; j < width; j++) {
        auto b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    i++;
  }
  out += '"';
  return out;
}

Result<int64_t> Parse(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteForError(orig)); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  // One more than the largest int64_t, so that the lowest negative value can be read.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Checked before multiplying, so v * 10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t before = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Digits beyond what f can hold are still consumed, but no longer change f or scale.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = before != s.size();
    }
    // "1." and ".5" are numbers; a lone point is not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit runs up to the next digit or point, so "1h30m" splits after "h".
    for (; k < s.size(); k++) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail("time: missing unit in duration " + QuoteForError(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    bool ok = false;
    uint64_t unit = UnitOf(u, ok);
    if (!ok) {
      return Fail("time: unknown unit " + QuoteForError(u) + " in duration " + QuoteForError(orig));
    }
    // Divides instead of multiplying to detect overflow; unit is not zero once ok is set.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale 10, which adds 5 * 360000000000 ns, half an hour, to the whole
      // hour in v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // A magnitude of exactly 2^63 is valid only here; the check after this line rejects it for
  // positive values.
  if (neg) return static_cast<int64_t>(0 - d);
  if (d > kLimit - 1) return invalid();
  return static_cast<int64_t>(d);
}

Result<std::chrono::nanoseconds> ParseChrono(std::string_view text) {
  auto r = Parse(text);
  if (!r) return Fail(r.error());
  return std::chrono::nanoseconds(*r);
}

}  // namespace zelk::pkg::duration
