// Text helpers shared by the plugin programs' configuration readers.
//
//   for (const std::string& path : SplitEOLList(cfg["files"])) ...   // one entry a line
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::nvutils::strings {

// The non-empty lines of `text`, in order. Only line feeds split: carriage returns, blanks and
// tabs stay in the values as written. Never fails.
std::vector<std::string> SplitEOLList(std::string_view text);

}  // namespace zelk::nvutils::strings
