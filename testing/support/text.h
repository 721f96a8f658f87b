// Small text helpers of the end-to-end tests that rewrite an example, read the daemon's log and
// read what a file publisher wrote.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::testing::support {

// Every `from` in `text` becomes `to`, left to right; a test fails when `text` holds none. The
// search goes on after each replacement, so a `to` that holds `from` ("port: 4514" into
// "port: 45141") is replaced once.
inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  ASSERT_FALSE(from.empty()) << "nothing to replace";
  ASSERT_NE(text.find(from), std::string::npos) << "the text has no " << from;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// The lines that hold `needle`.
inline size_t Count(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// The lines of `text` without their line feeds; a last line without one counts, an empty text
// has none.
inline std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The lines of `text` that read as JSON, parsed, in order; the others (a line still being
// written, a blank one) are passed over.
inline std::vector<nlohmann::json> JsonLines(std::string_view text) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : SplitLines(text)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

// The elements of the lines of `text` that read as JSON arrays, in order: the records a file
// publisher of the bridge programs writes, a batch a line.
inline std::vector<nlohmann::json> JsonRecords(std::string_view text) {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& line : JsonLines(text)) {
    if (!line.is_array()) continue;
    for (nlohmann::json& r : line) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zelk::testing::support
