// A regular expression read from configuration text and written back as that text. The log
// collectors' exclusion lists and the syslog publishers' filters hold these.
//
//   std::vector<std::shared_ptr<utils::RegexWrapper>> excludes;
//   .Field("exclude_lines_patterns", &Config::excludes, json::ListOf(utils::RegexWrapperCodec()))
//   ...
//   if (excludes[0]->MatchString(line)) continue;
//
// The syntax is RE2's with the Perl extensions (\s, \d, \w, Unicode classes, non-greedy
// repetition, (?i), (?m), (?s)); matching is leftmost-first and linear in time. "^" and "$"
// anchor at the ends of the whole text unless (?m) is given; "." does not match a line feed
// unless (?s) is given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <re2/re2.h>
#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"

namespace zelk::plugins::logs::utils {

class RegexWrapper {
 public:
  // Compiles `text`; RE2's error text, unchanged, when it does not compile.
  static Result<std::shared_ptr<RegexWrapper>> Compile(std::string_view text);

  RegexWrapper(const RegexWrapper&) = delete;
  RegexWrapper& operator=(const RegexWrapper&) = delete;

  // The compiled expression, for every operation RE2 offers.
  const re2::RE2& Regexp() const { return re_; }

  // Whether the expression matches anywhere in `text`.
  bool MatchString(std::string_view text) const;
  // The leftmost match, or nullopt when there is none.
  std::optional<std::string_view> FindString(std::string_view text) const;
  // `text` with every match replaced by `rewrite` (\1 refers to a sub-expression).
  std::string ReplaceAllString(std::string_view text, std::string_view rewrite) const;
  // The number of parenthesised sub-expressions.
  int NumSubexp() const { return re_.NumberOfCapturingGroups(); }

  // The source text the expression was read from.
  const std::string& String() const { return re_.pattern(); }
  // The source text as a JSON string.
  nlohmann::json MarshalJSON() const;

 private:
  explicit RegexWrapper(std::string_view text);
  re2::RE2 re_;
};

// Reads a RegexWrapper from a JSON string; RE2's error ends the configuration read. A JSON null
// leaves the pointer as it was; any other JSON value is a type mismatch.
pkg::json::Codec<std::shared_ptr<RegexWrapper>> RegexWrapperCodec();

}  // namespace zelk::plugins::logs::utils
