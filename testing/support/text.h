// Small text helpers of the end-to-end tests that rewrite an example and read the daemon's log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace zelk::testing::support
