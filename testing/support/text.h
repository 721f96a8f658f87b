// Small text helpers of the end-to-end tests that rewrite an example and read the daemon's log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::testing::support {

// Every `from` in `text` becomes `to`; a test fails when `text` holds none.
inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  ASSERT_NE(text.find(from), std::string::npos) << "the text has no " << from;
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
}

// The lines that hold `needle`.
inline size_t Count(const std::vector<std::string>& lines, const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace zelk::testing::support
