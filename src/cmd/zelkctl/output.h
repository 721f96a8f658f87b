// The client's text output: the tab-aligned column writer of its small tables, the row printer
// `printFields`, and the bordered table of the task list.
//
//   TabWriter w(std::cout);                     // min width 0, tab width 8, padding 1, tabs
//   printFields(w, false, 0, {"NAME", "VALUE"});   // "NAME \t VALUE\n"
//   w.Flush();
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/value/value.h"

namespace zelk::cmd::zelkctl {

// Collects lines; on Flush pads the cells (text up to a tab) of each column to the width of the
// widest cell of that column's block of consecutive lines plus the padding, rounded up to a
// multiple of the tab width, and fills with tab characters. Text after a line's last tab is not
// a cell and is not padded.
class TabWriter {
 public:
  explicit TabWriter(std::ostream& out, size_t minwidth = 0, size_t tabwidth = 8,
                     size_t padding = 1)
      : out_(out), minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding) {}
  ~TabWriter() = default;

  void Write(std::string_view text) { buf_ += text; }
  // Formats and writes what was written since the last flush.
  void Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  size_t Format(size_t line0, size_t line1);
  void WriteLines(size_t line0, size_t line1);

  std::ostream& out_;
  size_t minwidth_, tabwidth_, padding_;
  std::string buf_;
  std::vector<std::vector<Cell>> lines_;
  std::vector<size_t> widths_;
  bool last_newline_ = false;
};

// Writes one row: the fields separated by tab operands, each operand followed by one blank, as
// "a \t b \t c\n"; with `indent`, a first operand of `width` blanks. Absent values print empty.
void printFields(TabWriter& w, bool indent, size_t width,
                 const std::vector<pkg::value::Value>& fields);

// The bordered table of the task list: rules of "-" and "+", cells between "|" with a blank on
// each side, header texts centred in upper case, cells over 30 characters wrapped at blanks,
// cells that read as numbers right-aligned.
std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);

// The number of characters (UTF-8 code points) of a text.
size_t DisplayWidth(std::string_view s);

}  // namespace zelk::cmd::zelkctl
