/*
 * Splits a text at its line feeds in one forward pass, copying each piece into a string of its
 * own.
 */
#include "zelk-nvutils/strings/strings.h"

namespace zelk::nvutils::strings {

std::vector<std::string> SplitEOLList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line feed ends at the text's end.
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace zelk::nvutils::strings
