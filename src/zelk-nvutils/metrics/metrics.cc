#include "zelk-nvutils/metrics/metrics.h"

#include <re2/re2.h>

#include "pkg/stringutils/unicode_case.h"

namespace zelk::nvutils::metrics {
namespace {

const re2::RE2& Separators() {
  static const re2::RE2* pattern = [] {
    auto* p = new re2::RE2(R"re([()[\]{}<> ,./?;':"|^!\-_+\\]+)re");
    if (!p->ok()) std::abort();
    return p;
  }();
  return *pattern;
}

}  // namespace

std::string Sanitize(std::string_view text, std::string_view replacement) {
  std::string out = pkg::stringutils::ToLowerUnicode(text);
  // A rewrite text reads "\1" as a group; the replacement is plain text.
  std::string rewrite;
  for (char c : replacement) {
    if (c == '\\') rewrite.push_back('\\');
    rewrite.push_back(c);
  }
  re2::RE2::GlobalReplace(&out, Separators(), rewrite);
  return pkg::stringutils::ToLowerUnicode(out);
}

}  // namespace zelk::nvutils::metrics
