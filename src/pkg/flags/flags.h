// The command-line parser of the plugin programs, for flag syntax that general parsers cannot
// express: flags with one or two dashes ("-port 5000", "--tls=true"), a value after "=" or as the
// next argument (switches take a value only after "="), and parsing that stops at the first
// positional argument or at "--". Values are checked by their kind while parsing, so the typed
// readers never fail.
//
//   FlagSet flags({{"grpc-port", Kind::kInt, "0", "Port on which GRPC server will be served"},
//                  {"tls", Kind::kSwitch, "false", "Enable secure GRPC communication"}},
//                 {.builtin_help = HelpMode::kFail, .builtin_version = false, .name = "plugin",
//                  .output = [](std::string_view s) { WriteStderr(s); }});
//   if (auto r = flags.Parse(args); !r) return r;  // usage already written for -h or a bad flag
//   int64_t port = flags.Int("grpc-port");
//
// Errors read like "flag provided but not defined: -x", "flag needs an argument: -port",
// `invalid value "x" for flag -grpc-port: parse error`, `invalid boolean value "x" for -tls:
// parse error`, "bad flag syntax: ---x" and "flag: help requested".
//
// A flag may have several names (`aliases`: "-l" for "--log-level") and environment variables
// read when it is not given (`env_vars`, the first one that exists counts). A flag counts as set
// (`IsSet`) when it is given or one of its variables exists, even empty; a given value wins over
// a variable's. The daemon and the client list their flags with `OptionsHelp`:
//
//   FlagSet flags({{.name = "log-level", .default_value = "warning", .usage = "Level",
//                   .aliases = {"l"}, .env_vars = {"ZELK_LOG_LEVEL"}}},
//                 {.builtin_help = HelpMode::kSwitch, .interspersed = true});
//   flags.Parse(args);          // "-l debug", "--log-level=debug" or ZELK_LOG_LEVEL=debug
//   flags.OptionsHelp();        // --log-level value, -l value  Level ... [$ZELK_LOG_LEVEL]
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::flags {

struct FlagSpec {
  enum class Kind {
    kText,
    kSwitch,
    // A signed 64-bit integer: decimal, or with `base_prefixes` also 0x, 0o (or a leading 0) and
    // 0b forms with "_" between digits.
    kInt,
    // An unsigned 64-bit integer, read like kInt without a sign.
    kUint,
    // A duration text such as "6s" or "1m30.5s".
    kDuration,
  };
  std::string name = {};
  Kind kind = Kind::kText;
  // As text: "false" for a switch, "6s" for a duration.
  std::string default_value = {};
  std::string usage = {};
  bool base_prefixes = false;
  // Checks a value further (a level name, say); its error follows `invalid value "<v>" for flag
  // -<name>: `.
  std::function<Result<void>(std::string_view)> check = {};
  // The value's type in Usage ("value" for a checked text); empty: the kind's ("string", "int",
  // "uint", "duration"; none for a switch).
  std::string type_name = {};
  // Further names of the flag ("l", "pidfile"); any name may be written with one or two dashes.
  std::vector<std::string> aliases = {};
  // Environment variables read when the flag is not given, the first one that exists counting
  // (an empty value included). A switch reads its variable as a truth value, an empty one as
  // off.
  std::vector<std::string> env_vars = {};
};

// What "-h"/"-help" does when no flag of that name is defined.
enum class HelpMode {
  // A switch read through help().
  kSwitch,
  // The parse fails with "flag: help requested" after the usage was written to the output.
  kFail,
};

struct FlagSetOptions {
  HelpMode builtin_help = HelpMode::kSwitch;
  // "-v"/"-version" as a switch read through version(), unless a flag of that name is defined.
  bool builtin_version = true;
  // The program name Usage shows ("Usage of <name>:").
  std::string name = {};
  // When set, a failed parse writes the error and then the usage through it, and a help request
  // the usage alone.
  std::function<void(std::string_view)> output = {};
  // Flags may follow positional arguments ("load x.bin --plugin-asc=x.asc"); "--" still ends the
  // flags. Off: parsing stops at the first positional argument.
  bool interspersed = false;
  // Looks up an environment variable: nothing when it does not exist. Unset: the process
  // environment.
  std::function<std::optional<std::string>(const std::string&)> lookup_env = {};
};

class FlagSet {
 public:
  explicit FlagSet(std::vector<FlagSpec> specs, FlagSetOptions options = {});

  // Reads `args` (without the program name).
  Result<void> Parse(const std::vector<std::string>& args);

  // Whether the flag was given on the command line or one of its environment variables exists
  // (even empty); a default does not count. Any of the flag's names may be asked.
  bool IsSet(std::string_view name) const;
  // The same as IsSet.
  bool Changed(std::string_view name) const { return IsSet(name); }
  // Whether the flag was given on the command line.
  bool Given(std::string_view name) const;
  // The value given last, else the environment variable's, else the default.
  std::string Text(std::string_view name) const;
  bool Switch(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  uint64_t Uint(std::string_view name) const;
  std::chrono::nanoseconds Duration(std::string_view name) const;
  // The arguments from the first positional one on.
  const std::vector<std::string>& Positional() const { return positional_; }
  // The flags in their declared order, and one looked up by any of its names.
  const std::vector<FlagSpec>& Specs() const { return specs_; }
  const FlagSpec* Lookup(std::string_view name) const { return Find(name); }
  bool help() const { return help_; }
  bool version() const { return version_; }

  // An application's help page: name and usage, the usage line, the version and every flag with
  // its usage and default.
  std::string Help(std::string_view program, std::string_view usage,
                   std::string_view version) const;
  // The option list: "Usage of <name>:" and per flag, sorted by name, "  -<name> <type>" and the
  // indented usage with "(default <value>)" when the default is not the kind's zero value (texts
  // quoted).
  std::string Usage() const;
  // The option list of an application's help, flags in their declared order, then the built-in
  // help and version switches when they are on; one row per flag, names then usage aligned:
  // "   --log-level value, -l value  <usage> [$ZELK_LOG_LEVEL]". A name of one letter gets one
  // dash, longer names two; non-switches add " value" to each name; a default is shown as
  // " (default: <value>)" unless the usage already names one (or the default is empty, or
  // "false" for a switch).
  std::string OptionsHelp() const;

 private:
  const FlagSpec* Find(std::string_view name) const;
  Result<void> Fail(Error err, bool print_usage);
  Result<void> ParseArgs(const std::vector<std::string>& args);
  std::optional<std::string> Env(const FlagSpec& spec) const;
  // The variable that was read (or the first one named).
  std::string EnvName(const FlagSpec& spec) const;
  Result<void> CheckValue(const FlagSpec& spec, std::string_view shown, std::string_view value);

  std::vector<FlagSpec> specs_;
  FlagSetOptions options_;
  // Values given on the command line, then those of existing variables, by the flag's name.
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, std::string, std::less<>> env_values_;
  std::vector<std::string> positional_;
  bool help_ = false;
  bool version_ = false;
};

// The readers of the kinds, with the texts the flag errors carry ("parse error", "value out of
// range").
Result<bool> ParseBool(std::string_view text);
Result<int64_t> ParseInt(std::string_view text, bool base_prefixes);
Result<uint64_t> ParseUint(std::string_view text, bool base_prefixes);

}  // namespace zelk::pkg::flags
