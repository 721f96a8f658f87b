#include "plugins/zelk-plugin-logs/utils/version.h"

#include <string>
#include <vector>

namespace zelk::plugins::logs::utils {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

pkg::semverutil::Version SafeParseVersion(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.starts_with('v')) text.remove_prefix(1);

  // At most three parts: whatever follows the second "." stays in the last one.
  std::vector<std::string> parts;
  while (parts.size() < 2) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
  parts.emplace_back(text);

  for (std::string& p : parts) {
    if (p.size() <= 1) continue;
    size_t zeros = p.find_first_not_of('0');
    p.erase(0, zeros == std::string::npos ? p.size() : zeros);
    if (p.empty() || p[0] < '0' || p[0] > '9') p = "0" + p;
  }

  if (parts.size() < 3) {
    if (parts.back().find_first_of("+-") != std::string::npos) return {};
    while (parts.size() < 3) parts.emplace_back("0");
  }

  auto v = pkg::semverutil::Parse(parts[0] + "." + parts[1] + "." + parts[2]);
  return v ? *v : pkg::semverutil::Version{};
}

}  // namespace zelk::plugins::logs::utils
