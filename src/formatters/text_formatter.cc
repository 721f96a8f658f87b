/*
 * Lays out one log record as a single line of text, in a terminal form or a key=value form. Format
 * masks the record, picks one of the two printers, and both append to the same string, which is
 * then ended with a newline and filtered. The printers must therefore be handed the masked record,
 * never the original.
 */
#include "formatters/text_formatter.h"

#include <optional>

#include "formatters/entry_text.h"
#include "pkg/redact/redact.h"

namespace zelk::formatters {

using pkg::log::Record;

namespace {

void PrintTerminal(std::string& out, const Record& r, bool colors, pkg::timefmt::Zone zone) {
  // Without colours both `start` and `reset` are empty, so the appends below add nothing and one
  // path serves both looks.
  std::string start = colors ? internal::ColorStart(r.level) : std::string();
  std::string_view reset = colors ? internal::kColorReset : std::string_view();
  out += start;
  out += internal::LevelText(r.level);
  out += reset;
  out += '[';
  out += pkg::timefmt::FormatRFC3339(r.time, zone);
  out += "] ";
  internal::AppendPadded(out, r.message, 44);
  out += ' ';
  for (const auto& [k, v] : r.fields) {
    out += ' ';
    out += start;
    out += k;
    out += reset;
    out += '=';
    out += pkg::value::SprintPlus(v);
  }
}

// The blank is written after every pair, so a key=value line ends with a blank before its newline.
void AppendKeyValue(std::string& out, std::string_view key, const pkg::value::Value& v) {
  out += key;
  out += '=';
  internal::AppendBareOrQuoted(out, v);
  out += ' ';
}

void PrintKeyValues(std::string& out, const Record& r, pkg::timefmt::Zone zone) {
  AppendKeyValue(out, "time", pkg::timefmt::FormatRFC3339(r.time, zone));
  AppendKeyValue(out, "level", pkg::log::LevelName(r.level));
  if (!r.message.empty()) AppendKeyValue(out, "msg", r.message);
  for (const auto& [k, v] : r.fields) AppendKeyValue(out, k, v);
}

}  // namespace

std::string TextFormatter::Format(const Record& record) const {
  // Declared before `r`, which may refer to it, and kept until the text is built.
  std::optional<Record> scratch;
  const Record& r = internal::Masked(record, scratch);
  std::string out;
  out.reserve(128 + r.message.size() + 32 * r.fields.size());
  // Forcing "text" without a terminal gives the terminal form but no colours, since colours also
  // need `terminal`.
  if (options_.terminal || options_.ForceFormat == "text") {
    PrintTerminal(out, r, options_.terminal && !options_.DisableColors, options_.zone);
  } else {
    PrintKeyValues(out, r, options_.zone);
  }
  out += '\n';
  return pkg::redact::Obfuscate(out);
}

}  // namespace zelk::formatters
