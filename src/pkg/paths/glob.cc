#include "pkg/paths/glob.h"

#include <fmt/core.h>

namespace zelk::pkg::paths {

namespace {

// One character of `text` at `pos`: its code point and its length in bytes. A byte that starts
// no valid UTF-8 sequence is one character of its own, read as U+FFFD.
std::pair<char32_t, size_t> DecodeChar(std::string_view text, size_t pos) {
  constexpr char32_t kInvalid = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + len > text.size()) return {kInvalid, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

std::string CharText(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

const Error& BadPattern() {
  static const Error& kBadPattern = *new Error("syntax error in pattern");
  return kBadPattern;
}

// Reads a pattern once from the front, splitting it into elements of tokens.
class Glob::Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  Result<std::vector<std::vector<Token>>> Parse() {
    std::vector<std::vector<Token>> elements(1);
    while (pos_ < p_.size()) {
      const char c = p_[pos_];
      if (c == '*') {
        ++pos_;
        // Stars in a row mean what one star means.
        auto& tokens = elements.back();
        if (tokens.empty() || tokens.back().kind != Token::Kind::kStar) {
          tokens.push_back(OfKind(Token::Kind::kStar));
        }
      } else if (c == '?') {
        ++pos_;
        elements.back().push_back(OfKind(Token::Kind::kAnyChar));
      } else if (c == '[') {
        auto cls = ParseClass();
        if (!cls) return Unexpected(cls.error());
        elements.back().push_back(std::move(*cls));
      } else if (c == '/') {
        ++pos_;
        elements.emplace_back();
      } else if (c == '\\') {
        if (pos_ + 1 == p_.size()) return Fault("trailing backslash");
        ++pos_;
        // An escaped "/" still separates elements: no name element can hold one.
        if (p_[pos_] == '/') {
          ++pos_;
          elements.emplace_back();
          continue;
        }
        const size_t len = DecodeChar(p_, pos_).second;
        AddLiteral(elements.back(), p_.substr(pos_, len));
        pos_ += len;
      } else {
        const size_t len = DecodeChar(p_, pos_).second;
        AddLiteral(elements.back(), p_.substr(pos_, len));
        pos_ += len;
      }
    }
    return elements;
  }

 private:
  static Token OfKind(Token::Kind kind) {
    Token t;
    t.kind = kind;
    return t;
  }

  static void AddLiteral(std::vector<Token>& tokens, std::string_view bytes) {
    if (tokens.empty() || tokens.back().kind != Token::Kind::kLiteral) {
      tokens.push_back(OfKind(Token::Kind::kLiteral));
    }
    tokens.back().literal.append(bytes);
  }

  Unexpected Fault(std::string_view reason) const {
    return Unexpected(
        Error::Wrap(fmt::format("{} \"{}\": {}", BadPattern().Text(), p_, reason), BadPattern()));
  }

  // One class member character at `pos_`, "\" escapes included; false at the end of the pattern.
  bool ClassChar(char32_t* out) {
    if (pos_ < p_.size() && p_[pos_] == '\\') ++pos_;
    if (pos_ >= p_.size()) return false;
    auto [ch, len] = DecodeChar(p_, pos_);
    pos_ += len;
    *out = ch;
    return true;
  }

  Result<Token> ParseClass() {
    const size_t open = pos_;
    ++pos_;
    Token cls = OfKind(Token::Kind::kClass);
    if (pos_ < p_.size() && (p_[pos_] == '^' || p_[pos_] == '!')) {
      cls.negated = true;
      ++pos_;
    }
    const auto unclosed = [&] { return Fault(fmt::format("unclosed \"[\" at byte {}", open)); };
    while (true) {
      if (pos_ >= p_.size()) return unclosed();
      if (p_[pos_] == ']') {
        if (cls.ranges.empty()) {
          return Fault(fmt::format("empty character class at byte {}", open));
        }
        ++pos_;
        return cls;
      }
      const size_t item = pos_;
      char32_t lo = 0;
      if (!ClassChar(&lo)) return unclosed();
      char32_t hi = lo;
      // "-" makes a range unless it is the class's last character.
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        if (!ClassChar(&hi)) return unclosed();
        if (hi < lo) {
          return Fault(
              fmt::format("range {}-{} out of order at byte {}", CharText(lo), CharText(hi), item));
        }
      }
      cls.ranges.emplace_back(lo, hi);
    }
  }

  std::string_view p_;
  size_t pos_ = 0;
};

Result<Glob> Glob::Compile(std::string_view pattern) {
  auto elements = Parser(pattern).Parse();
  if (!elements) return Unexpected(elements.error());
  Glob g;
  g.pattern_ = std::string(pattern);
  g.elements_ = std::move(*elements);
  return g;
}

// Matches one element of the pattern against one element of the name (neither holds a "/").
// Every token but a star matches a fixed text or one character, so on a mismatch it is enough to
// let the last star take one more character and try again from there.
bool Glob::MatchElement(const std::vector<Token>& tokens, std::string_view name) {
  size_t t = 0;
  size_t i = 0;
  size_t star_t = tokens.size();
  size_t star_i = 0;
  while (t < tokens.size() || i < name.size()) {
    if (t < tokens.size()) {
      const Token& tok = tokens[t];
      switch (tok.kind) {
        case Token::Kind::kStar:
          star_t = t++;
          star_i = i;
          continue;
        case Token::Kind::kLiteral:
          if (name.substr(i).starts_with(tok.literal)) {
            i += tok.literal.size();
            ++t;
            continue;
          }
          break;
        case Token::Kind::kAnyChar:
          if (i < name.size()) {
            i += DecodeChar(name, i).second;
            ++t;
            continue;
          }
          break;
        case Token::Kind::kClass:
          if (i < name.size()) {
            auto [ch, len] = DecodeChar(name, i);
            bool in = false;
            for (const auto& [lo, hi] : tok.ranges) {
              if (ch >= lo && ch <= hi) {
                in = true;
                break;
              }
            }
            if (in != tok.negated) {
              i += len;
              ++t;
              continue;
            }
          }
          break;
      }
    }
    if (star_t < tokens.size() && star_i < name.size()) {
      star_i += DecodeChar(name, star_i).second;
      i = star_i;
      t = star_t + 1;
      continue;
    }
    return false;
  }
  return true;
}

bool Glob::Match(std::string_view name) const {
  size_t start = 0;
  for (size_t e = 0; e < elements_.size(); ++e) {
    const size_t slash = name.find('/', start);
    const bool last = e + 1 == elements_.size();
    // The last element of the pattern takes the rest of the name, which must hold no "/".
    if (last != (slash == std::string_view::npos)) return false;
    const size_t end = last ? name.size() : slash;
    if (!MatchElement(elements_[e], name.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  auto glob = Glob::Compile(pattern);
  if (!glob) return Unexpected(glob.error());
  return glob->Match(name);
}

}  // namespace zelk::pkg::paths
