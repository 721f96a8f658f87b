#include "zelk-plugin-lib/v1/plugin/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "pkg/value/value.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// A decimal integer with an optional sign; "out of range" or "parse error" on failure.
Result<int64_t> ParseInt(std::string_view s) {
  std::string text(s);
  if (text.empty()) return Fail("parse error");
  size_t digits_from = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits_from == text.size()) return Fail("parse error");
  for (size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return Fail("parse error");
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return Fail("value out of range");
  return static_cast<int64_t>(v);
}

}  // namespace

const FlagSpec* FlagSet::Find(std::string_view name) const {
  for (const FlagSpec& s : specs_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return {};
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return {};
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf("bad flag syntax: {}", arg);
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h" || name == "version" || name == "v") {
      bool on = true;
      if (value && !ParseBool(*value, on)) {
        return Failf("invalid boolean value {} for -{}: parse error", pkg::value::Quote(*value),
                     name);
      }
      if (name == "help" || name == "h") {
        help_ = help_ || on;
      } else {
        version_ = version_ || on;
      }
      continue;
    }
    const FlagSpec* spec = Find(name);
    if (spec == nullptr) return Failf("flag provided but not defined: -{}", name);
    if (spec->kind == FlagSpec::Kind::kSwitch) {
      bool on = true;
      if (value && !ParseBool(*value, on)) {
        return Failf("invalid boolean value {} for -{}: parse error", pkg::value::Quote(*value),
                     name);
      }
      values_.insert_or_assign(spec->name, on ? "true" : "false");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Failf("flag needs an argument: -{}", name);
      value = args[++i];
    }
    if (spec->kind == FlagSpec::Kind::kInt) {
      if (auto v = ParseInt(*value); !v) {
        return Failf("invalid value {} for flag -{}: {}", pkg::value::Quote(*value), name,
                     v.error().Text());
      }
    }
    values_.insert_or_assign(spec->name, *value);
  }
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return values_.find(name) != values_.end(); }

std::string FlagSet::Text(std::string_view name) const {
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  const FlagSpec* spec = Find(name);
  return spec == nullptr ? "" : spec->default_value;
}

bool FlagSet::Switch(std::string_view name) const { return Text(name) == "true"; }

int64_t FlagSet::Int(std::string_view name) const {
  auto v = ParseInt(Text(name));
  return v ? *v : 0;
}

std::string FlagSet::Help(std::string_view program, std::string_view usage,
                          std::string_view version) const {
  std::string out = fmt::format(
      "NAME:\n   {} - {}\n\nUSAGE:\n   {} [options] [launch argument (JSON)]\n\n"
      "   Without a launch argument a collector prints a diagnostic report.\n\n"
      "VERSION:\n   {}\n\nOPTIONS:\n",
      program, usage, program, version);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const FlagSpec& s : specs_) {
    std::string left = "-" + s.name;
    if (s.kind == FlagSpec::Kind::kText) left += " value";
    if (s.kind == FlagSpec::Kind::kInt) left += " value";
    std::string right = s.usage;
    if (s.kind == FlagSpec::Kind::kText && !s.default_value.empty()) {
      right += fmt::format(" (default: {})", pkg::value::Quote(s.default_value));
    } else if (s.kind == FlagSpec::Kind::kInt) {
      right += fmt::format(" (default: {})", s.default_value);
    }
    rows.emplace_back(std::move(left), std::move(right));
  }
  rows.emplace_back("--help, -h", "show help");
  rows.emplace_back("--version, -v", "print the version");
  size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  for (const auto& [l, r] : rows) {
    out += fmt::format("   {:<{}}  {}\n", l, width, r);
  }
  return out;
}

}  // namespace zelk::plugin_lib::v1::plugin
