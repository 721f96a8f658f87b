// Reading a whole file in tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelk::testing::support {

// The bytes of the file at `path`; empty when it cannot be read (tests compare the text, so a
// missing file shows as a mismatch).
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zelk::testing::support
