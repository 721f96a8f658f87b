/*
 * Turns a command line into stored texts and reads them back as typed values. FlagSet::Parse first
 * walks the arguments, filling values_ and positional_, and then fills env_values_ for flags still
 * without a value. Both maps are keyed by a flag's main name, whichever alias was written, and the
 * readers look in values_, then env_values_, then the default. The number parsers that check a
 * value on the way in also convert it on each read. Errors found while parsing pass through
 * FlagSet::Fail, which writes to the output callback and ends the parse; values stored before the
 * error remain.
 */
#include "pkg/flags/flags.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/value/value.h"

namespace zelk::pkg::flags {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above each base in use, so the `d >= base` test in ParseMagnitude rejects the
  // character.
  return 99;
}

// The magnitude of an unsigned number text (no sign). With `base_prefixes` a prefix picks the
// base and "_" may stand between digits or right after the prefix.
Result<uint64_t> ParseMagnitude(std::string_view s, bool base_prefixes) {
  if (s.empty()) return zelk::Fail(kParseError);
  int base = 10;
  bool prefixed = false;
  if (base_prefixes && s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "0X1F" and "0x1f" read
    // alike.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // The leading 0 is kept, as it is a valid octal digit: "010" gives 8, while "08" fails
      // because 8 is not below the base. A lone "0" does not get here and is read as decimal.
      base = 8;
    }
  }
  if (base_prefixes) {
    // "_" separates digits: never first (unless after a prefix), never last, never doubled.
    bool prev_digit = prefixed;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        // "_1" fails at its first character and "1__0" at the second "_". "0x_1f" passes because
        // `prev_digit` starts as true after a prefix.
        if (!prev_digit) return zelk::Fail(kParseError);
        prev_digit = false;
      } else {
        prev_digit = true;
      }
    }
    // The loop only looks backwards from each "_", so one at the end needs its own test.
    if (!s.empty() && s.back() == '_') return zelk::Fail(kParseError);
  }
  uint64_t v = 0;
  bool any = false;
  bool overflow = false;
  for (char c : s) {
    if (c == '_' && base_prefixes) continue;
    int d = DigitValue(c);
    if (d >= base) return zelk::Fail(kParseError);
    any = true;
    // Tests before multiplying, since the product itself would wrap. In base 10 with v =
    // 1844674407370955161, the digit 5 gives a limit of 1844674407370955161 and still fits, while
    // 6 lowers the limit to 1844674407370955160 and overflows.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      // The scan goes on after an overflow so that a bad character further on still counts:
      // "99999999999999999999x" is a parse error, not a range error.
      overflow = true;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // A bare prefix such as "0x" leaves no digits and ends here.
  if (!any) return zelk::Fail(kParseError);
  if (overflow) return zelk::Fail(kRangeError);
  return v;
}

// Compares the text, not the number, so a default written as "0x0" does not count as zero and
// Usage shows it.
bool IsZeroDefault(const FlagSpec& s) {
  switch (s.kind) {
    case FlagSpec::Kind::kSwitch:
      return s.default_value.empty() || s.default_value == "false";
    case FlagSpec::Kind::kInt:
    case FlagSpec::Kind::kUint:
      return s.default_value.empty() || s.default_value == "0";
    case FlagSpec::Kind::kDuration:
      return s.default_value.empty() || s.default_value == "0s" || s.default_value == "0";
    case FlagSpec::Kind::kText:
      return s.default_value.empty();
  }
  return true;
}

std::string TypeName(const FlagSpec& s) {
  if (!s.type_name.empty()) return s.type_name;
  switch (s.kind) {
    case FlagSpec::Kind::kSwitch:
      return "";
    case FlagSpec::Kind::kInt:
      return "int";
    case FlagSpec::Kind::kUint:
      return "uint";
    case FlagSpec::Kind::kDuration:
      return "duration";
    case FlagSpec::Kind::kText:
      return s.check ? "value" : "string";
  }
  return "";
}

}  // namespace

// Accepts just these spellings; "yes", "tRUE" and the empty text fail, which is why Parse handles
// an empty variable before calling this.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return zelk::Fail(kParseError);
}

Result<int64_t> ParseInt(std::string_view s, bool base_prefixes) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    // The sign goes before any base prefix, so "-0x10" gives -16 with prefixes on. A sign alone
    // leaves an empty text, which ParseMagnitude refuses.
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = ParseMagnitude(s, base_prefixes);
  if (!magnitude) return Unexpected(magnitude.error());
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further: 9223372036854775808 is in range with a minus and out
    // of range without.
    if (*magnitude > kMaxPositive + 1) return zelk::Fail(kRangeError);
    // Subtracting in unsigned arithmetic wraps to the right bit pattern even for the smallest
    // int64_t, whose magnitude has no positive int64_t to negate.
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return zelk::Fail(kRangeError);
  return static_cast<int64_t>(*magnitude);
}

Result<uint64_t> ParseUint(std::string_view s, bool base_prefixes) {
  // Even "+5", which ParseInt takes, is a parse error here.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) return zelk::Fail(kParseError);
  return ParseMagnitude(s, base_prefixes);
}

FlagSet::FlagSet(std::vector<FlagSpec> specs, FlagSetOptions options)
    : specs_(std::move(specs)), options_(std::move(options)) {}

// Searches all main names before any alias, so a flag named "l" is found even if an earlier flag
// has "l" as an alias. Among equal names the first declared wins. The pointer leads into specs_,
// which no method changes after construction.
const FlagSpec* FlagSet::Find(std::string_view name) const {
  for (const FlagSpec& s : specs_) {
    if (s.name == name) return &s;
  }
  for (const FlagSpec& s : specs_) {
    if (std::find(s.aliases.begin(), s.aliases.end(), name) != s.aliases.end()) return &s;
  }
  return nullptr;
}

std::optional<std::string> FlagSet::Env(const FlagSpec& spec) const {
  for (const std::string& var : spec.env_vars) {
    // A lookup_env that finds nothing does not fall back to the process environment. An existing
    // but empty variable returns "", which differs from nullopt and ends the search.
    if (options_.lookup_env) {
      if (auto v = options_.lookup_env(var)) return v;
    } else if (const char* v = std::getenv(var.c_str()); v != nullptr) {
      return std::string(v);
    }
  }
  return std::nullopt;
}

// `shown` names the source in the message, such as "flag -port" or "env var X". The flag's own
// check runs only on values that passed the test of their kind. Switches do not come here, as both
// callers read them with ParseBool.
Result<void> FlagSet::CheckValue(const FlagSpec& spec, std::string_view shown,
                                 std::string_view value) {
  std::optional<Error> bad;
  switch (spec.kind) {
    case FlagSpec::Kind::kInt:
      if (auto v = ParseInt(value, spec.base_prefixes); !v) bad = v.error();
      break;
    case FlagSpec::Kind::kUint:
      if (auto v = ParseUint(value, spec.base_prefixes); !v) bad = v.error();
      break;
    case FlagSpec::Kind::kDuration:
      // The duration parser's own error is replaced, so durations fail with the same text as
      // malformed numbers.
      if (auto v = duration::Parse(value); !v) bad = Error(kParseError);
      break;
    default:
      break;
  }
  if (!bad && spec.check) {
    if (auto r = spec.check(value); !r) bad = r.error();
  }
  if (bad) {
    return Fail(Errorf("invalid value {} for {}: {}", value::Quote(value), shown, bad->Text()),
                true);
  }
  return {};
}

// The usage is written in both cases; `print_usage` decides whether the error text goes before it.
// Only the help request passes false. With no output callback the error is just returned.
Result<void> FlagSet::Fail(Error err, bool print_usage) {
  if (options_.output) {
    if (print_usage) {
      options_.output(err.Text() + "\n" + Usage());
    } else {
      options_.output(Usage());
    }
  }
  return Unexpected(std::move(err));
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  if (auto r = ParseArgs(args); !r) return r;
  // Variables fill in the flags that were not given.
  for (const FlagSpec& spec : specs_) {
    // A given flag's variables are not read at all, so a malformed one cannot fail the parse.
    if (values_.contains(spec.name)) continue;
    std::optional<std::string> value = Env(spec);
    if (!value) continue;
    if (spec.kind == FlagSpec::Kind::kSwitch) {
      bool on = false;
      if (!value->empty()) {
        auto b = ParseBool(*value);
        if (!b) {
          // The value is not shown: a variable meant as a switch may hold a secret by mistake.
          return Fail(
              Errorf("invalid boolean value for env var {}: {}", EnvName(spec), b.error().Text()),
              true);
        }
        on = *b;
      }
      // Stored as "true" or "false" rather than as found, because Switch compares with "true" and
      // would take "1" for off.
      env_values_.insert_or_assign(spec.name, on ? "true" : "false");
      continue;
    }
    // An empty variable counts as set and holds an empty text; typed kinds check what it holds.
    if (!value->empty() || spec.kind == FlagSpec::Kind::kText) {
      if (auto r = CheckValue(spec, "env var " + EnvName(spec), *value); !r) return r;
    }
    // An empty variable of a number flag is stored as well, so Int or Uint then gives 0 instead of
    // the default.
    env_values_.insert_or_assign(spec.name, *value);
  }
  return {};
}

// Must search in the same order as Env, or an error would name a different variable from the one
// read.
std::string FlagSet::EnvName(const FlagSpec& spec) const {
  for (const std::string& var : spec.env_vars) {
    if (options_.lookup_env ? options_.lookup_env(var).has_value()
                            : std::getenv(var.c_str()) != nullptr) {
      return var;
    }
  }
  return spec.env_vars.empty() ? std::string() : spec.env_vars.front();
}

Result<void> FlagSet::ParseArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are positional. "-5" is taken as a flag named "5", not as a
    // number.
    if (arg.size() < 2 || arg[0] != '-') {
      if (options_.interspersed) {
        positional_.push_back(arg);
        continue;
      }
      positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                         args.end());
      return {};
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        // The + 1 drops the "--" itself, whereas the stop at a positional argument above keeps
        // that argument.
        positional_.insert(positional_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
        return {};
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", arg), true);
    }
    // Staying unset marks a flag without "=", so "--name=" carries an empty value and does not
    // take the next argument.
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      // Copied before `name` is cut, since the value is read out of that same view. Only the first
      // "=" splits: "-url=a=b" gives "a=b".
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const FlagSpec* spec = Find(name);
    // The built-in switches apply only to names no flag claims. A flag with the alias "h" takes
    // over "-h" while "--help" stays built in.
    if (spec == nullptr) {
      const bool is_help = name == "help" || name == "h";
      const bool is_version = options_.builtin_version && (name == "version" || name == "v");
      // Any value is ignored here: "-help=false" ends the parse too.
      if (is_help && options_.builtin_help == HelpMode::kFail) {
        return Fail(Error("flag: help requested"), false);
      }
      if (is_help || is_version) {
        bool on = true;
        if (value) {
          auto b = ParseBool(*value);
          if (!b) {
            return Fail(Errorf("invalid boolean value {} for -{}: {}", value::Quote(*value), name,
                               b.error().Text()),
                        true);
          }
          on = *b;
        }
        if (is_help) {
          // Once on, a later "-h=false" does not turn it off, unlike a defined switch, whose last
          // value counts.
          help_ = help_ || on;
        } else {
          version_ = version_ || on;
        }
        continue;
      }
      return Fail(Errorf("flag provided but not defined: -{}", name), true);
    }
    // A switch leaves the next argument alone: in "-tls false" the switch is on and "false" is
    // positional.
    if (spec->kind == FlagSpec::Kind::kSwitch) {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return Fail(Errorf("invalid boolean value {} for -{}: {}", value::Quote(*value), name,
                             b.error().Text()),
                      true);
        }
        on = *b;
      }
      values_.insert_or_assign(spec->name, on ? "true" : "false");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name), true);
      // The next argument is taken whatever it looks like, so "-port --" tries "--" as the value.
      // Advancing `i` keeps it from being read again as a flag.
      value = args[++i];
    }
    // The message shows the name as written, perhaps an alias, while the value is stored under the
    // main name. Checking first keeps malformed values out of values_.
    if (auto r = CheckValue(*spec, fmt::format("flag -{}", name), *value); !r) return r;
    values_.insert_or_assign(spec->name, *value);
  }
  return {};
}

bool FlagSet::IsSet(std::string_view name) const {
  const FlagSpec* spec = Find(name);
  return spec != nullptr && (values_.contains(spec->name) || env_values_.contains(spec->name));
}

bool FlagSet::Given(std::string_view name) const {
  const FlagSpec* spec = Find(name);
  return spec != nullptr && values_.contains(spec->name);
}

std::string FlagSet::Text(std::string_view name) const {
  const FlagSpec* spec = Find(name);
  if (spec == nullptr) return "";
  if (auto it = values_.find(spec->name); it != values_.end()) return it->second;
  if (auto it = env_values_.find(spec->name); it != env_values_.end()) return it->second;
  return spec->default_value;
}

// Given values and variables are stored as "true" or "false", but a default is used as written, so
// only the exact text "true" makes a switch on by default.
bool FlagSet::Switch(std::string_view name) const { return Text(name) == "true"; }

int64_t FlagSet::Int(std::string_view name) const {
  const FlagSpec* spec = Find(name);
  auto v = ParseInt(Text(name), spec != nullptr && spec->base_prefixes);
  // Parse does not check defaults, so 0 covers an empty or malformed default as well as an unknown
  // name.
  return v ? *v : 0;
}

uint64_t FlagSet::Uint(std::string_view name) const {
  const FlagSpec* spec = Find(name);
  auto v = ParseUint(Text(name), spec != nullptr && spec->base_prefixes);
  return v ? *v : 0;
}

std::chrono::nanoseconds FlagSet::Duration(std::string_view name) const {
  auto v = duration::Parse(Text(name));
  return std::chrono::nanoseconds(v ? *v : 0);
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
    if (s.kind != FlagSpec::Kind::kSwitch) left += " value";
    std::string right = s.usage;
    // Text defaults are quoted and left out when empty, number and duration defaults are always
    // shown, and switch defaults never.
    if (s.kind == FlagSpec::Kind::kText && !s.default_value.empty()) {
      right += fmt::format(" (default: {})", value::Quote(s.default_value));
    } else if (s.kind != FlagSpec::Kind::kText && s.kind != FlagSpec::Kind::kSwitch) {
      right += fmt::format(" (default: {})", s.default_value);
    }
    rows.emplace_back(std::move(left), std::move(right));
  }
  rows.emplace_back("--help, -h", "show help");
  rows.emplace_back("--version, -v", "print the version");
  // The widest left column is known only once all rows are collected, hence the separate pass
  // before anything is written.
  size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  for (const auto& [l, r] : rows) {
    out += fmt::format("   {:<{}}  {}\n", l, width, r);
  }
  return out;
}

std::string FlagSet::OptionsHelp() const {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const FlagSpec& s : specs_) {
    std::string left;
    std::vector<std::string> names = {s.name};
    names.insert(names.end(), s.aliases.begin(), s.aliases.end());
    for (const std::string& n : names) {
      if (!left.empty()) left += ", ";
      left += (n.size() == 1 ? "-" : "--") + n;
      if (s.kind != FlagSpec::Kind::kSwitch) left += " value";
    }
    std::string right = s.usage;
    std::string lower = right;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char of non-ASCII text may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Searching the lowered copy also finds "Default", and `right` keeps its capitals for display.
    const bool shows_default = lower.find("default") != std::string::npos;
    if (!shows_default && !s.default_value.empty() &&
        !(s.kind == FlagSpec::Kind::kSwitch && s.default_value == "false")) {
      right += s.kind == FlagSpec::Kind::kText
                   ? fmt::format(" (default: {})", value::Quote(s.default_value))
                   : fmt::format(" (default: {})", s.default_value);
    }
    if (!s.env_vars.empty()) {
      std::string vars;
      for (const std::string& v : s.env_vars) vars += (vars.empty() ? "$" : ", $") + v;
      right += " [" + vars + "]";
    }
    rows.emplace_back(std::move(left), std::move(right));
  }
  if (Find("help") == nullptr) {
    rows.emplace_back("--help, -h", "show help");
  }
  if (options_.builtin_version && Find("version") == nullptr) {
    rows.emplace_back("--version, -v", "print the version");
  }
  size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  std::string out;
  for (const auto& [l, r] : rows) out += fmt::format("   {:<{}}  {}\n", l, width, r);
  return out;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", options_.name);
  // Sorts pointers so that specs_ keeps its declared order for Specs and OptionsHelp.
  std::vector<const FlagSpec*> sorted;
  for (const FlagSpec& s : specs_) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  for (const FlagSpec* s : sorted) {
    // Two spaces, the dash and a one-letter name make four characters, the limit tested below.
    std::string line = "  -" + s->name;
    if (std::string type = TypeName(*s); !type.empty()) line += " " + type;
    // A one-letter flag without a type keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = s->usage;
    // The replacement is six characters long, so the search resumes behind it; starting again at
    // `at` would find the same line break for ever.
    for (size_t at = usage.find('\n'); at != std::string::npos; at = usage.find('\n', at + 6)) {
      usage.replace(at, 1, "\n    \t");
    }
    line += usage;
    if (!IsZeroDefault(*s)) {
      // A text with a check is shown unquoted, as in (default warning), while a free text reads
      // (default "warning").
      if (s->kind == FlagSpec::Kind::kText && !s->check) {
        line += fmt::format(" (default {})", value::Quote(s->default_value));
      } else {
        line += fmt::format(" (default {})", s->default_value);
      }
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace zelk::pkg::flags
