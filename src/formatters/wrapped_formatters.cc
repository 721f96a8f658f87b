/*
 * Writes log records as coloured terminal text, as key=value text, or as JSON through the layout
 * it wraps. The text path gathers the caller's place and the record's fields into one list of key
 * and value pointers, then prints that list in either form. The pointers refer to the masked
 * record and to locals of Format, so these have to live until the line is complete.
 */
#include "formatters/wrapped_formatters.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "formatters/entry_text.h"
#include "pkg/redact/redact.h"

namespace zelk::formatters {

using pkg::log::Level;
using pkg::log::Record;
using pkg::value::Value;

namespace {

// The entry's fields in key order, those that clash with the entry's own keys renamed.
std::vector<std::pair<std::string, const Value*>> OrderedFields(const Record& r, bool caller) {
  // Holds pointers into `r.fields`, so the record must outlive the result and stay unchanged.
  std::vector<std::pair<std::string, const Value*>> out;
  out.reserve(r.fields.size());
  bool renamed = false;
  for (const auto& [k, v] : r.fields) {
    // "func" and "file" clash only when the caller's place may be written; otherwise fields with
    // those names keep them.
    bool clash =
        k == "time" || k == "msg" || k == "level" || (caller && (k == "func" || k == "file"));
    renamed = renamed || clash;
    out.emplace_back(clash ? "fields." + k : k, &v);
  }
  // A new prefix can break the key order: "host", "time" becomes "host", "fields.time", which has
  // to be sorted again. The stable sort keeps a field already named "fields.time" ahead of a
  // renamed "time".
  if (renamed) {
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return out;
}

}  // namespace

std::string WrappedTextFormatter::Format(const Record& record) const {
  std::optional<Record> scratch;
  const Record& r = internal::Masked(record, scratch);
  bool caller = r.level >= Level::kDebug;
  std::string time = pkg::timefmt::FormatRFC3339Nano(r.time, options_.zone);
  std::string file = r.file.empty() && r.line == 0 ? "" : fmt::format("{}:{}", r.file, r.line);
  // The caller's place first, then the fields.
  std::vector<std::pair<std::string, const Value*>> pairs;
  // Named locals rather than temporaries, because `pairs` stores their addresses and is read
  // further down.
  Value func_value(r.function);
  Value file_value(file);
  if (caller && !r.function.empty()) pairs.emplace_back("func", &func_value);
  if (caller && !file.empty()) pairs.emplace_back("file", &file_value);
  for (auto& p : OrderedFields(r, caller)) pairs.push_back(std::move(p));

  std::string out;
  out.reserve(128 + r.message.size() + 32 * pairs.size());
  if (options_.colored) {
    std::string start = internal::ColorStart(r.level);
    out += start;
    out += internal::LevelText(r.level);
    out += internal::kColorReset;
    out += '[';
    out += time;
    out += "] ";
    internal::AppendPadded(out, r.message, 44);
    out += ' ';
    for (const auto& [k, v] : pairs) {
      out += ' ';
      out += start;
      out += k;
      out += internal::kColorReset;
      out += '=';
      internal::AppendLibraryValue(out, *v);
    }
  } else {
    auto pair = [&out](std::string_view k, const Value& v) {
      out += k;
      out += '=';
      internal::AppendLibraryValue(out, v);
      out += ' ';
    };
    pair("time", Value(time));
    pair("level", Value(pkg::log::LevelName(r.level)));
    // An empty message drops the "msg" pair here, whereas the coloured form still writes its
    // padded column.
    if (!r.message.empty()) pair("msg", Value(r.message));
    for (const auto& [k, v] : pairs) pair(k, *v);
  }
  out += '\n';
  return pkg::redact::Obfuscate(out);
}

std::string WrappedJSONFormatter::Format(const Record& record) const {
  std::optional<Record> scratch;
  // The JSON layout runs the redaction filter over its text itself.
  return json_.Format(internal::Masked(record, scratch));
}

}  // namespace zelk::formatters
