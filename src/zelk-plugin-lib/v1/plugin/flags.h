// The command-line parser of v1 plugin programs. The daemon writes flags with one dash
// ("-port 5000", "-tls=true") and puts the launch argument after them, so the parser takes flags
// with one or two dashes, a value after "=" or as the next argument (switches take a value only
// after "="), and stops at the first positional argument or at "--". "-h"/"--help" and
// "-v"/"--version" are added.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::plugin_lib::v1::plugin {

struct FlagSpec {
  enum class Kind { kText, kSwitch, kInt };
  std::string name;
  Kind kind = Kind::kText;
  std::string default_value;  // as text; "false" for a switch
  std::string usage;
};

class FlagSet {
 public:
  explicit FlagSet(std::vector<FlagSpec> specs) : specs_(std::move(specs)) {}

  // Reads `args` (without the program name). Errors read like "flag provided but not defined:
  // -x", "flag needs an argument: -port", `invalid value "x" for flag -log-level: parse error`,
  // `invalid boolean value "x" for -tls: parse error`, "bad flag syntax: ---x".
  Result<void> Parse(const std::vector<std::string>& args);

  // Whether the flag was given on the command line (a default does not count).
  bool IsSet(std::string_view name) const;
  // The value given last, or the default.
  std::string Text(std::string_view name) const;
  bool Switch(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  // The arguments from the first positional one on.
  const std::vector<std::string>& Positional() const { return positional_; }
  bool help() const { return help_; }
  bool version() const { return version_; }

  // The help text: name and usage, the usage line, the version and every flag with its usage and
  // default.
  std::string Help(std::string_view program, std::string_view usage,
                   std::string_view version) const;

 private:
  const FlagSpec* Find(std::string_view name) const;

  std::vector<FlagSpec> specs_;
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::string> positional_;
  bool help_ = false;
  bool version_ = false;
};

}  // namespace zelk::plugin_lib::v1::plugin
