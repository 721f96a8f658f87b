/*
 * Lays out text in two independent ways that share DisplayWidth as their measure. For tab-aligned
 * columns, printFields joins a row and appends it to the TabWriter's buffer; nothing reaches the
 * stream until Flush splits the buffer into cells, Format finds the column blocks and WriteLines
 * prints them. RenderTable instead wraps and measures all cells first, then draws the bordered
 * table into a string.
 */
#include "cmd/zelkctl/output.h"

#include <algorithm>
#include <cctype>

namespace zelk::cmd::zelkctl {

size_t DisplayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9
    // count as one character.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void TabWriter::Flush() {
  lines_.clear();
  std::vector<Cell> line;
  Cell cell;
  for (char c : buf_) {
    if (c == '\t') {
      cell.width = DisplayWidth(cell.text);
      line.push_back(std::move(cell));
      cell = Cell{};
    } else if (c == '\n') {
      cell.width = DisplayWidth(cell.text);
      line.push_back(std::move(cell));
      cell = Cell{};
      lines_.push_back(std::move(line));
      line.clear();
    } else {
      cell.text += c;
    }
  }
  // What follows the last line feed becomes a final line even when empty, so "a\tb\n" gives two
  // lines. WriteLines relies on this to leave out the last line feed.
  cell.width = DisplayWidth(cell.text);
  line.push_back(std::move(cell));
  lines_.push_back(std::move(line));
  buf_.clear();
  widths_.clear();
  Format(0, lines_.size());
  out_.flush();
  lines_.clear();
}

// Works on the column numbered widths_.size(), for lines that already share the widths of the
// columns before it. Each block of consecutive lines with a cell here gets one width, pushed while
// the recursive call handles the next column and popped afterwards. Lines without such a cell are
// complete and get written, which keeps the output in line order.
size_t TabWriter::Format(size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    // A cell in this column begins a block of lines that all have one.
    WriteLines(line0, i);
    line0 = i;
    size_t width = minwidth_;
    for (; i < line1; ++i) {
      if (column + 1 >= lines_[i].size()) break;
      width = std::max(width, lines_[i][column].width + padding_);
    }
    widths_.push_back(width);
    Format(line0, i);
    widths_.pop_back();
    // Line i has no cell in this column, so the loop may step past it; line0 still marks it for
    // writing.
    line0 = i;
  }
  WriteLines(line0, line1);
  return line1;
}

void TabWriter::WriteLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      out_ << c.text;
      // Lines arrive here with exactly one cell more than there are widths, so the text after the
      // last tab is never padded.
      if (j < widths_.size() && tabwidth_ > 0) {
        // A width of 12 becomes 16 with tab width 8. A text of 2 then lacks 14 and gets two tabs;
        // one of 11 lacks 5 and gets one.
        const size_t cellw = (widths_[j] + tabwidth_ - 1) / tabwidth_ * tabwidth_;
        const size_t n = cellw - std::min(cellw, c.width);
        out_ << std::string((n + tabwidth_ - 1) / tabwidth_, '\t');
      }
    }
    // The last line holds what followed the last line feed: no line feed of its own.
    if (i + 1 < lines_.size()) out_ << '\n';
  }
}

void printFields(TabWriter& w, bool indent, size_t width,
                 const std::vector<pkg::value::Value>& fields) {
  std::vector<std::string> operands;
  if (indent) operands.emplace_back(width, ' ');
  for (size_t i = 0; i < fields.size(); ++i) {
    operands.push_back(fields[i].IsNil() ? std::string() : pkg::value::Sprint(fields[i]));
    // The tab is an operand of its own, so the joining blanks on both sides of it belong to the
    // cells and count in their widths.
    if (i + 1 < fields.size()) operands.emplace_back("\t");
  }
  std::string line;
  for (size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) line += ' ';
    line += operands[i];
  }
  w.Write(line + "\n");
}

namespace {

bool IsNumeric(std::string_view s) {
  // -?(\d{1,3}(,\d{3})*|\d+)(\.\d+)?
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t start = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == ',')) ++i;
  std::string_view whole = s.substr(start, i - start);
  if (whole.empty() || whole.front() == ',' || whole.back() == ',') return false;
  if (whole.find(',') != std::string_view::npos) {
    size_t first = whole.find(',');
    if (first > 3) return false;
    // Each step must land on a comma followed by three digits: "1,234,567" passes, "12,34" and
    // "1,2345" do not.
    for (size_t at = first; at < whole.size(); at += 4) {
      if (whole[at] != ',' || at + 4 > whole.size()) return false;
      for (size_t k = 1; k <= 3; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(whole[at + k]))) return false;
      }
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == digits) return false;
  }
  return i == s.size();
}

// Breaks only at blanks, so a single word longer than the limit stays whole and widens its column.
// An empty text gives one empty line, not none.
std::vector<std::string> Wrap(const std::string& s, size_t limit) {
  if (DisplayWidth(s) <= limit) return {s};
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= s.size()) {
    size_t sp = s.find(' ', start);
    if (sp == std::string::npos) sp = s.size();
    words.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  std::vector<std::string> lines;
  std::string cur;
  // Tells "no word yet" from an empty first word, which a leading blank produces.
  bool has = false;
  for (const auto& w : words) {
    if (!has) {
      cur = w;
      has = true;
    } else if (DisplayWidth(cur) + 1 + DisplayWidth(w) <= limit) {
      cur += " " + w;
    } else {
      lines.push_back(cur);
      cur = w;
    }
  }
  if (has) lines.push_back(cur);
  return lines;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
  constexpr size_t kWrap = 30;
  const size_t cols = header.size();
  std::vector<size_t> widths(cols, 0);
  std::vector<std::string> head;
  for (size_t c = 0; c < cols; ++c) {
    head.push_back(Upper(header[c]));
    widths[c] = DisplayWidth(head[c]);
  }
  std::vector<std::vector<std::vector<std::string>>> cells;  // row, column, lines
  for (const auto& row : rows) {
    std::vector<std::vector<std::string>> wrapped;
    for (size_t c = 0; c < cols; ++c) {
      // Short rows are filled with empty cells; cells beyond the header's columns are not drawn.
      wrapped.push_back(Wrap(c < row.size() ? row[c] : std::string(), kWrap));
      for (const auto& l : wrapped.back()) widths[c] = std::max(widths[c], DisplayWidth(l));
    }
    cells.push_back(std::move(wrapped));
  }
  std::string rule = "+";
  for (size_t w : widths) rule += std::string(w + 2, '-') + "+";
  rule += "\n";

  std::string out = rule + "|";
  for (size_t c = 0; c < cols; ++c) {
    // Cannot wrap below zero, as each width started from its header. An odd gap puts the extra
    // blank on the right: 5 splits into 2 and 3.
    const size_t gap = widths[c] - DisplayWidth(head[c]);
    const size_t left = gap / 2;
    out += " " + std::string(left, ' ') + head[c] + std::string(gap - left, ' ') + " |";
  }
  out += "\n" + rule;
  for (const auto& row : cells) {
    size_t height = 1;
    for (const auto& col : row) height = std::max(height, col.size());
    for (size_t l = 0; l < height; ++l) {
      out += "|";
      for (size_t c = 0; c < cols; ++c) {
        const std::string text = l < row[c].size() ? row[c][l] : std::string();
        const std::string pad(widths[c] - DisplayWidth(text), ' ');
        const bool right = row[c].size() == 1 && IsNumeric(row[c][0]);
        out += " " + (right ? pad + text : text + pad) + " |";
      }
      out += "\n";
    }
  }
  out += rule;
  return out;
}

}  // namespace zelk::cmd::zelkctl
