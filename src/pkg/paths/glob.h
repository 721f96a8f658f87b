// Shell-style patterns over slash-separated paths: what users write to name devices and files
// ("/dev/loop*", "/var/log/*.log", "/dev/sd[a-c]1").
//
//   auto glob = paths::Glob::Compile("/dev/loop*");
//   if (!glob) return glob.error();          // "syntax error in pattern ...: <reason>"
//   glob->Match("/dev/loop12");              // true
//   glob->Match("/dev/loop/0");              // false: "*" stays inside one element
//
// The syntax, checked in full when the pattern is compiled (a malformed pattern never matches
// anything, whatever the name):
//   *        any run of characters, "/" excepted (also the empty run)
//   ?        any one character other than "/"
//   [...]    one character of the class: characters and ranges lo-hi ("[a-z0-9_]"); "^" or "!"
//            right after "[" negates it; "-" first or last stands for itself; "]" closes the class
//            and is written "\]" inside it; a class never matches "/"
//   \c       the character c itself ("\*", "\[", "\\")
//   other    itself
// "/" separates path elements and only a "/" of the pattern matches one of the name, so the
// pattern and the name must have the same number of elements; there is no recursive wildcard.
// Characters are UTF-8 sequences: "?" and classes take a whole multi-byte character (a byte that
// starts no valid sequence counts as one character).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::paths {

// The identity of every pattern syntax error (Is(err, BadPattern())); its own text is
// "syntax error in pattern".
const Error& BadPattern();

class Glob {
 public:
  // Errors name the pattern and the fault: `syntax error in pattern "[a-": unclosed "[" at byte
  // 0`, ... "empty character class at byte N", ... "range z-a out of order at byte N",
  // ... "trailing backslash".
  static Result<Glob> Compile(std::string_view pattern);

  // Whether the whole of `name` matches the whole pattern.
  bool Match(std::string_view name) const;

  const std::string& Pattern() const { return pattern_; }

 private:
  struct Token {
    enum class Kind : uint8_t { kLiteral, kAnyChar, kStar, kClass };
    Kind kind = Kind::kLiteral;
    // kLiteral: the bytes to match.
    std::string literal;
    // kClass: inclusive code point ranges, and whether the class is negated.
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negated = false;
  };
  class Parser;

  Glob() = default;
  static bool MatchElement(const std::vector<Token>& tokens, std::string_view name);

  std::string pattern_;
  // The pattern's path elements, each a list of tokens; one more than the pattern's "/".
  std::vector<std::vector<Token>> elements_;
};

// Compiles `pattern` and matches `name` against it, for a single use.
Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace zelk::pkg::paths
