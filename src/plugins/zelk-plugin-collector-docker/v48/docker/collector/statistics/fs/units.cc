/*
 * Converts size texts to byte counts and back, both on a factor of 1024. ParseSize cuts the text
 * into number and suffix, then scales up; FormatSize scales down and picks the unit name.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/fs/units.h"

#include <array>
#include <cctype>
#include <charconv>

#include <fmt/core.h>

namespace zelk::plugins::docker::collector::statistics::fs {

Result<double> ParseSize(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  const size_t whole = i;
  if (whole > 0 && i < text.size() && text[i] == '.') {
    // The dot joins the number only if a digit follows it: "1.5k" leaves "k" as suffix, "2.k"
    // leaves ".k".
    size_t j = i + 1;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i + 1) i = j;
  }
  double number = 0;
  if (whole == 0 || std::from_chars(text.data(), text.data() + i, number).ec != std::errc()) {
    return Failf("invalid size: '{}'", text);
  }
  std::string suffix;
  for (char c : text.substr(i))
    suffix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (suffix.empty() || suffix == "b") return number;
  static constexpr std::string_view kUnits = "kmgtp";
  const size_t unit = kUnits.find(suffix[0]);
  const std::string_view rest = std::string_view(suffix).substr(1);
  if (unit == std::string_view::npos || !(rest.empty() || rest == "b" || rest == "ib")) {
    return Failf("invalid suffix: '{}'", text.substr(i));
  }
  // The unit's index is one less than its power of 1024: "2MB" has index 1, so 2 is multiplied
  // twice, giving 2097152.
  for (size_t k = 0; k <= unit; ++k) number *= 1024;
  return number;
}

std::string FormatSize(double bytes) {
  static constexpr std::array<std::string_view, 6> kNames = {"B", "kB", "MB", "GB", "TB", "PB"};
  size_t unit = 0;
  // The second condition keeps the index inside kNames; 2048 PB stays "2048PB".
  while (bytes >= 1024 && unit + 1 < kNames.size()) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{}{}", bytes, kNames[unit]);
}

}  // namespace zelk::plugins::docker::collector::statistics::fs
