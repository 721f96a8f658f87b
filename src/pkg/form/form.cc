#include "pkg/form/form.h"

#include <fmt/format.h>

#include <charconv>

namespace zelk::pkg::form::detail {

bool ReadInt(std::string_view text, int64_t& out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
  out = v;
  return true;
}

bool ReadFloat(std::string_view text, double& out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
  out = v;
  return true;
}

Error Required(std::string_view key) { return Error(fmt::format("form: \"{}\" is required", key)); }

Error Invalid(std::string_view key, std::string_view text) {
  return Error(fmt::format("form: invalid value \"{}\" for \"{}\"", text, key));
}

}  // namespace zelk::pkg::form::detail
