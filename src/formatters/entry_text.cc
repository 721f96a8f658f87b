#include "formatters/entry_text.h"

#include <fmt/core.h>

#include "pkg/log/secret_fields.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::formatters::internal {
namespace {

using pkg::log::Level;
using pkg::value::Value;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The text of a text or error value; nullptr for any other kind.
const std::string* TextOf(const Value& v) {
  if (v.kind() == Value::Kind::kString || v.kind() == Value::Kind::kError) return &v.AsString();
  return nullptr;
}

}  // namespace

int LevelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return 35;
    case Level::kError:
      return 31;
    case Level::kWarning:
      return 33;
    case Level::kInfo:
      return 32;
    case Level::kDebug:
      return 34;
    case Level::kTrace:
      return 36;
  }
  return 37;
}

std::string ColorStart(Level level) { return fmt::format("\x1b[{}m", LevelColor(level)); }

std::string LevelText(Level level) {
  std::string_view name = pkg::log::LevelName(level);
  std::string out(name.substr(0, 4));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void AppendPadded(std::string& out, std::string_view s, size_t width) {
  out += s;
  size_t chars = 0;
  for (size_t i = 0; i < s.size() && chars < width; chars++) {
    size_t n = 1;
    pkg::stringutils::DecodeRune(s.substr(i), n);
    i += n;
  }
  if (chars < width) out.append(width - chars, ' ');
}

const pkg::log::Record& Masked(const pkg::log::Record& r,
                               std::optional<pkg::log::Record>& scratch) {
  scratch = pkg::log::MaskSecretFields(r);
  return scratch ? *scratch : r;
}

void AppendBareOrQuoted(std::string& out, const Value& v) {
  const std::string* text = TextOf(v);
  if (text == nullptr) {
    out += pkg::value::Sprint(v);
    return;
  }
  for (char c : *text) {
    if (!IsAlnum(c) && c != '-' && c != '.') {
      out += pkg::value::Quote(*text);
      return;
    }
  }
  out += *text;
}

void AppendLibraryValue(std::string& out, const Value& v) {
  const std::string* text = TextOf(v);
  std::string printed;
  if (text == nullptr) {
    printed = pkg::value::Sprint(v);
    text = &printed;
  }
  bool quote = text->empty();
  for (char c : *text) {
    if (!IsAlnum(c) && c != '-' && c != '.' && c != '_' && c != '/' && c != '@' && c != '^' &&
        c != '+') {
      quote = true;
      break;
    }
  }
  out += quote ? pkg::value::Quote(*text) : *text;
}

}  // namespace zelk::formatters::internal
