/*
 * Reads CSV records from a source that delivers bytes in chunks. Next() hands out one byte at a
 * time and refills the buffer, and Read() runs a small state machine over these bytes until a
 * record is complete. Form errors get their own kind, which IsParseError tests, while a source's
 * error is passed on unchanged. Line number, buffer position and expected field count live in the
 * Reader and carry over from one Read() to the next.
 */
#include "pkg/csv/csv.h"

#include <fmt/format.h>

#include <utility>

namespace zelk::pkg::csv {
namespace {

constexpr char kParseKind[] = "csv.parse";
constexpr size_t kChunk = 64 * 1024;

Error ParseError(std::string text) { return Error(std::move(text)).WithKind(kParseKind); }

}  // namespace

bool IsParseError(const Error& err) { return err.Kind() == kParseKind; }

Reader::Reader(Source source) : source_(std::move(source)) {}

int Reader::Next() {
  if (pos_ >= buf_.size()) {
    // Both ends are sticky: once the source has ended or failed it is not called again.
    if (eof_ || source_error_) return -1;
    buf_.resize(kChunk);
    auto n = source_(buf_.data(), buf_.size());
    if (!n) {
      source_error_ = n.error();
      buf_.clear();
      pos_ = 0;
      return -1;
    }
    buf_.resize(*n);
    pos_ = 0;
    if (*n == 0) {
      eof_ = true;
      return -1;
    }
  }
  // The cast keeps byte 0xFF at 255, distinct from the -1 that marks the end.
  return static_cast<unsigned char>(buf_[pos_++]);
}

Result<std::optional<Record>> Reader::Read() {
  for (;;) {
    Record record;
    std::string field;
    const int start_line = line_;
    int column = 0;
    bool quoted = false;      // inside a quoted field
    bool was_quoted = false;  // the current field began with a quote
    bool any = false;         // the line has content
    std::optional<Error> error;
    // Reads to the end of the record; on a form error the rest of the line is skipped.
    for (;;) {
      int c = Next();
      ++column;
      if (c == -1) {
        if (source_error_) return std::unexpected(*source_error_);
        if (quoted && !error) {
          error =
              ParseError(fmt::format("parse error on line {}, column {}: extraneous or "
                                     "missing \" in quoted-field",
                                     line_, column));
        }
        if (!any && record.empty()) return std::optional<Record>();
        record.push_back(std::move(field));
        break;
      }
      if (quoted) {
        if (c == '"') {
          // A quote inside quotes needs one byte of lookahead: a second quote stands for a literal
          // one, anything else closes the quoted part and is put back.
          const int d = Next();
          if (d == '"') {
            field.push_back('"');
            ++column;
          } else {
            quoted = false;
            if (d != -1) Unread();
          }
        } else {
          if (c == '\n') {
            ++line_;
            column = 0;
          }
          field.push_back(static_cast<char>(c));
        }
        continue;
      }
      // Only "\r\n" outside quotes becomes a line end; a lone "\r" is treated as data.
      if (c == '\r') {
        const int d = Next();
        if (d == '\n') {
          c = '\n';
        } else if (d != -1) {
          Unread();
        }
      }
      if (c == '\n') {
        ++line_;
        if (!any && record.empty() && field.empty()) {
          column = 0;
          continue;  // a blank line
        }
        record.push_back(std::move(field));
        break;
      }
      any = true;
      if (c == ',') {
        record.push_back(std::move(field));
        field.clear();
        was_quoted = false;
        continue;
      }
      if (c == '"') {
        if (field.empty() && !was_quoted) {
          quoted = true;
          was_quoted = true;
          continue;
        }
        // Only the first error is kept, and reading goes on so that the next Read() starts on a
        // fresh record. For a"b it reports column 2.
        if (!error) {
          error = ParseError(fmt::format("parse error on line {}, column {}: {}", line_, column,
                                         was_quoted ? "extraneous or missing \" in quoted-field"
                                                    : "bare \" in non-quoted-field"));
        }
        continue;
      }
      // Text after a closing quote: "a"b fails at column 4.
      if (was_quoted && !error) {
        error = ParseError(fmt::format(
            "parse error on line {}, column {}: extraneous or missing \" in quoted-field", line_,
            column));
      }
      field.push_back(static_cast<char>(c));
    }
    if (error) return std::unexpected(*error);
    // 0 takes the count from the first well-formed record, a positive value is enforced, and a
    // negative one turns the check off.
    if (fields_per_record_ == 0) fields_per_record_ = static_cast<int>(record.size());
    if (fields_per_record_ > 0 && static_cast<int>(record.size()) != fields_per_record_) {
      return std::unexpected(
          ParseError(fmt::format("record on line {}: wrong number of fields", start_line)));
    }
    return std::optional<Record>(std::move(record));
  }
}

}  // namespace zelk::pkg::csv
