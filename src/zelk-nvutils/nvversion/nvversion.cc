#include "zelk-nvutils/nvversion/nvversion.h"

#include <re2/re2.h>

#include <optional>

#include "pkg/stringutils/stringutils.h"

namespace zelk::nvutils::nvversion {
namespace {

using pkg::stringutils::DecodeRune;
using pkg::stringutils::IsSpaceRune;

// A reader of one line by a format of literals, blanks and %s verbs, with the rules of the
// platform's scanf: a run of blanks in the format needs at least one blank in the input (or
// the end of it), %s skips blanks and reads one blank-separated word, other characters must
// match exactly. Text after the last verb is not checked.
class LineScanner {
 public:
  explicit LineScanner(std::string_view input) : in_(input) {}

  Result<std::vector<std::string>> Scan(std::string_view format) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < format.size()) {
      size_t n = 0;
      char32_t fc = DecodeRune(format.substr(i), n);
      if (IsSpaceRune(fc)) {
        while (i < format.size() && IsSpaceRune(DecodeRune(format.substr(i), n))) i += n;
        if (!AtEnd() && !IsSpaceRune(Peek())) {
          return Fail("expected space in input to match format");
        }
        SkipSpace();
        continue;
      }
      if (fc == '%' && i + 1 < format.size() && format[i + 1] == 's') {
        i += 2;
        SkipSpace();
        if (AtEnd()) return Fail("unexpected EOF");
        std::string word;
        while (!AtEnd() && !IsSpaceRune(Peek())) {
          size_t m = 0;
          DecodeRune(in_.substr(pos_), m);
          word += in_.substr(pos_, m);
          pos_ += m;
        }
        words.push_back(std::move(word));
        continue;
      }
      // A literal.
      if (AtEnd()) return Fail("unexpected EOF");
      if (in_.substr(pos_, n) != format.substr(i, n)) return Fail("input does not match format");
      pos_ += n;
      i += n;
    }
    return words;
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char32_t Peek() const {
    size_t n = 0;
    return DecodeRune(in_.substr(pos_), n);
  }
  void SkipSpace() {
    while (!AtEnd()) {
      size_t n = 0;
      if (!IsSpaceRune(DecodeRune(in_.substr(pos_), n))) return;
      pos_ += n;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Reads one line into `line`; false at the end of the stream. `too_long` is set when the line
// exceeded kMaxLineBytes (its excess is skipped, not stored).
bool ReadLine(std::istream& in, std::string& line, bool& too_long) {
  line.clear();
  too_long = false;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return false;
  bool any = false;
  while (true) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxLineBytes) {
      line += static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace

bool IsAgentSemver(std::string_view version) {
  static const re2::RE2 pattern(
      R"(v?[0-9]+(?:\.[0-9]+)*)"
      R"((?:-[0-9A-Za-z~-]+(?:\.[0-9A-Za-z~-]+)*|[A-Za-z~-][0-9A-Za-z~-]*(?:\.[0-9A-Za-z~-]+)*)?)"
      R"((?:\+[0-9A-Za-z~-]+(?:\.[0-9A-Za-z~-]+)*)?)");
  return re2::RE2::FullMatch(re2::StringPiece(version.data(), version.size()), pattern);
}

VersionFile ParseVersionFile(std::istream& in) {
  VersionFile out;
  std::string line;
  bool too_long = false;
  size_t number = 0;
  while (ReadLine(in, line, too_long)) {
    ++number;
    if (too_long) {
      out.errors.push_back(Errorf("line {} is longer than {} bytes", number, kMaxLineBytes));
      continue;
    }
    std::string_view kind = std::string_view(line).substr(0, line.find(':'));
    if (kind == "Build") {
      auto words = LineScanner(line).Scan("Build: %s");
      if (!words) {
        out.errors.push_back(Wrapf(words.error(), "could not parse build line {}, {}", line));
        continue;
      }
      out.versions["Build"] = (*words)[0];
    } else if (kind == "Package") {
      auto words = LineScanner(line).Scan("Package: %s Version:%s");
      if (!words) {
        out.errors.push_back(Wrapf(words.error(), "could not parse package line {}, {}", line));
        continue;
      }
      const std::string& name = (*words)[0];
      const std::string& version = (*words)[1];
      if (name == kAgentPackage && !IsAgentSemver(version)) {
        out.errors.push_back(Wrapf(Errorf("Malformed version: {}", version),
                                   "could not parse agent semver {}, {}", version));
        continue;
      }
      out.versions[name] = version;
    }
  }
  return out;
}

}  // namespace zelk::nvutils::nvversion
