#include "testing/logservice/lines.h"

namespace zelk::testing::logservice {

std::string Noise(size_t length, uint64_t& seed) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += kChars[(seed >> 33) % kChars.size()];
  }
  return out;
}

std::vector<std::string> NoiseLines(std::string_view prefix, size_t count, size_t length,
                                    uint64_t seed) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string line = std::string(prefix) + std::to_string(i) + " ";
    if (line.size() < length) line += Noise(length - line.size(), seed);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace zelk::testing::logservice
