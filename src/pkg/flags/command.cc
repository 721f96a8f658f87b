#include "pkg/flags/command.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/value/value.h"

namespace zelk::pkg::flags {
namespace {

constexpr char kUsageKind[] = "usage";
constexpr char kHelpUsage[] = "Shows a list of commands or help for one command";

Command HelpCommand() { return Command{.name = "help", .aliases = {"h"}, .usage = kHelpUsage}; }

std::string Dashed(const std::string& n) { return (n.size() == 1 ? "-" : "--") + n; }

std::string OptionLeft(const Option& o) {
  std::string left;
  std::vector<std::string> names = {o.name};
  names.insert(names.end(), o.aliases.begin(), o.aliases.end());
  for (const auto& n : names) {
    if (!left.empty()) left += ", ";
    left += Dashed(n);
    if (o.kind != FlagSpec::Kind::kSwitch) left += " value";
  }
  return left;
}

std::string OptionRight(const Option& o) {
  std::string right = o.usage;
  if (!o.default_value.empty() && o.kind != FlagSpec::Kind::kSwitch) {
    right += o.kind == FlagSpec::Kind::kText
                 ? fmt::format(" (default: {})", value::Quote(o.default_value))
                 : fmt::format(" (default: {})", o.default_value);
  }
  if (!o.env.empty()) {
    std::string vars;
    for (const auto& e : o.env) vars += (vars.empty() ? "$" : ", $") + e;
    right += " [" + vars + "]";
  }
  return right;
}

// Two columns, the left one padded to its widest cell; right cells of several lines keep their
// lines under the column.
std::string Columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [l, r] : rows) width = std::max(width, l.size());
  std::string out;
  for (const auto& [l, r] : rows) {
    std::string right = r;
    for (size_t at = right.find('\n'); at != std::string::npos;
         at = right.find('\n', at + width + 5)) {
      right.replace(at, 1, "\n" + std::string(width + 4, ' '));
    }
    out += fmt::format("  {:<{}}  {}\n", l, width, right);
    // A right cell that ended in a line break leaves a line of blanks behind.
    while (out.size() >= 2 && out.ends_with(" \n")) {
      out.erase(out.size() - 2, 1);
    }
  }
  return out;
}

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// One spec per option with its aliases; environment variables stay with the command tree, which
// never repeats what a variable holds in an error.
std::vector<FlagSpec> Specs(const std::vector<Option>& options) {
  std::vector<FlagSpec> specs;
  for (const Option& o : options) {
    specs.push_back(FlagSpec{.name = o.name,
                             .kind = o.kind,
                             .default_value = o.default_value,
                             .usage = o.usage,
                             .aliases = o.aliases});
  }
  return specs;
}

const Command* FindCommand(const std::vector<Command>& commands, std::string_view name) {
  for (const Command& c : commands) {
    if (c.name == name) return &c;
    if (std::find(c.aliases.begin(), c.aliases.end(), name) != c.aliases.end()) return &c;
  }
  return nullptr;
}

// Checks an environment value as the option's kind reads it.
Result<void> CheckValue(const Option& o, std::string_view v) {
  switch (o.kind) {
    case FlagSpec::Kind::kSwitch:
      if (v.empty()) return {};
      if (auto b = ParseBool(v); !b) return Fail("not a truth value");
      return {};
    case FlagSpec::Kind::kInt:
      if (auto i = ParseInt(v, false); !i) return Unexpected(i.error());
      return {};
    case FlagSpec::Kind::kUint:
      if (auto u = ParseUint(v, false); !u) return Unexpected(u.error());
      return {};
    case FlagSpec::Kind::kDuration:
      if (auto d = duration::Parse(v); !d) return Fail("not a duration");
      return {};
    case FlagSpec::Kind::kText:
      return {};
  }
  return {};
}

}  // namespace

bool ByCommand(const Command& a, const Command& b) {
  return a.name != "help" && (b.name == "help" || a.name < b.name);
}

const Option* Context::FindOption(std::string_view name) const {
  for (const Option& o : command_->options) {
    if (o.name == name) return &o;
    if (std::find(o.aliases.begin(), o.aliases.end(), name) != o.aliases.end()) return &o;
  }
  return nullptr;
}

std::string Context::Raw(std::string_view name, bool* set) const {
  *set = false;
  const Option* o = FindOption(name);
  if (o == nullptr) return "";
  if (flags_->IsSet(o->name)) {
    *set = true;
    return flags_->Text(o->name);
  }
  for (const auto& [opt, value] : env_values_) {
    if (opt == o->name) {
      *set = true;
      return value;
    }
  }
  return o->default_value;
}

bool Context::IsSet(std::string_view name) const {
  bool set = false;
  Raw(name, &set);
  return set;
}

std::string Context::Text(std::string_view name) const {
  bool set = false;
  return Raw(name, &set);
}

bool Context::Switch(std::string_view name) const {
  bool set = false;
  auto b = ParseBool(Raw(name, &set));
  return b && *b;
}

int64_t Context::Int(std::string_view name) const {
  bool set = false;
  auto v = ParseInt(Raw(name, &set), false);
  return v ? *v : 0;
}

uint64_t Context::Uint(std::string_view name) const {
  bool set = false;
  auto v = ParseUint(Raw(name, &set), false);
  return v ? *v : 0;
}

std::chrono::nanoseconds Context::Duration(std::string_view name) const {
  bool set = false;
  auto v = duration::Parse(Raw(name, &set));
  return std::chrono::nanoseconds(v ? *v : 0);
}

Context& Context::Root() {
  Context* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Context::Help() const {
  return app_->CommandHelp(*command_, full_name_, parent_ == nullptr);
}

Error UsageError(const Context& ctx, std::string_view s) {
  return Errorf("Error: {} \nUsage: {}", s, ctx.command().usage).WithKind(kUsageKind);
}

std::string App::Help() const {
  Command root{.name = name, .usage = usage, .options = options, .subcommands = commands};
  return CommandHelp(root, name, true);
}

std::string App::CommandHelp(const Command& cmd, const std::string& full_name, bool top) const {
  std::ostringstream out;
  const bool group = top || !cmd.subcommands.empty() || !cmd.action;
  if (top) {
    out << fmt::format("{} {} - {}\n\n", name, version, usage);
    out << fmt::format("Usage: {} [global options] <command> [command options] [arguments...]\n",
                       name);
  } else {
    out << full_name;
    if (!cmd.description.empty()) out << " - " << cmd.description;
    out << "\n\n";
    if (group) {
      out << fmt::format("Usage: {} <command> [command options] [arguments...]\n", full_name);
    } else {
      out << fmt::format("Usage: {} [command options] [arguments...]\n", full_name);
      if (!cmd.usage.empty()) out << "\n  " << cmd.usage << "\n";
    }
  }
  if (group) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<Command> listed = cmd.subcommands;
    if (FindCommand(listed, "help") == nullptr) listed.push_back(HelpCommand());
    for (const Command& c : listed) {
      std::string left = c.name;
      for (const auto& a : c.aliases) left += ", " + a;
      rows.emplace_back(left, FirstLine(c.usage));
    }
    out << "\nCommands:\n" << Columns(rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Option& o : cmd.options) rows.emplace_back(OptionLeft(o), OptionRight(o));
  rows.emplace_back("--help, -h", "show help");
  if (top) rows.emplace_back("--version, -v", "print the version");
  out << (top ? "\nGlobal options:\n" : "\nOptions:\n") << Columns(rows);
  return out.str();
}

int App::Main(const std::vector<std::string>& args) const {
  std::ostream& o = out != nullptr ? *out : std::cout;
  std::ostream& e = err != nullptr ? *err : std::cerr;
  Command root{.name = name, .usage = usage, .options = options, .subcommands = commands};
  root.subcommands.push_back(HelpCommand());

  std::vector<std::unique_ptr<Context>> levels;
  const Command* cmd = &root;
  std::string full = name;
  std::vector<std::string> rest = args;
  std::optional<const Command*> help_of;  // the help command was chosen (for this command)
  while (true) {
    auto ctx = std::make_unique<Context>();
    ctx->command_ = cmd;
    ctx->full_name_ = full;
    ctx->parent_ = levels.empty() ? nullptr : levels.back().get();
    ctx->out_ = &o;
    ctx->err_ = &e;
    ctx->app_ = this;
    const bool top = levels.empty();
    const bool leaf = static_cast<bool>(cmd->action) && cmd->subcommands.empty();
    // Options may follow the arguments of a command; a group stops at its sub-command's name.
    ctx->flags_ = std::make_shared<FlagSet>(Specs(cmd->options),
                                            FlagSetOptions{.builtin_help = HelpMode::kSwitch,
                                                           .builtin_version = top,
                                                           .name = full,
                                                           .interspersed = leaf,
                                                           .lookup_env = [](const std::string&) {
                                                             return std::optional<std::string>();
                                                           }});
    Result<void> parsed = ctx->flags_->Parse(rest);
    std::vector<std::string> positional = ctx->flags_->Positional();
    if (!parsed) {
      const std::string help = ctx->Help();
      o << (top ? "Incorrect Usage. " : "Incorrect Usage: ") << parsed.error().Text() << "\n\n"
        << help;
      o << parsed.error().Text() << "\n";
      return 1;
    }
    for (const Option& opt : cmd->options) {
      if (ctx->flags_->IsSet(opt.name)) continue;
      for (const auto& var : opt.env) {
        const char* v = std::getenv(var.c_str());
        if (v == nullptr) continue;
        if (auto r = CheckValue(opt, v); !r) {
          // The variable may hold a secret: its value is never repeated.
          o << fmt::format("invalid value for environment variable {}: {}", var, r.error().Text())
            << "\n";
          return 1;
        }
        ctx->env_values_.emplace_back(opt.name, v);
        break;
      }
    }
    if (ctx->flags_->help()) {
      o << ctx->Help();
      return 0;
    }
    if (top && ctx->flags_->version()) {
      if (print_version) print_version(o);
      return 0;
    }
    if (leaf) {
      ctx->args_ = std::move(positional);
      levels.push_back(std::move(ctx));
      break;
    }
    levels.push_back(std::move(ctx));
    if (positional.empty()) {
      o << levels.back()->Help();
      return 0;
    }
    const std::string& word = positional.front();
    if (word == "help" || word == "h") {
      const Command* target = cmd;
      if (positional.size() > 1) {
        target = FindCommand(cmd->subcommands, positional[1]);
        if (target == nullptr || target->name == "help") {
          e << fmt::format("No help topic for '{}'\n", positional[1]);
          return 3;
        }
      }
      help_of = target;
      break;
    }
    const Command* next = FindCommand(cmd->subcommands, word);
    if (next == nullptr || next->name == "help") {
      e << fmt::format("No help topic for '{}'\n", word);
      return 3;
    }
    cmd = next;
    full += " " + next->name;
    rest.assign(positional.begin() + 1, positional.end());
  }

  if (before) {
    if (auto r = before(*levels.front()); !r) {
      o << r.error().Text() << "\n";
      return 1;
    }
  }
  if (help_of) {
    const Command* target = *help_of;
    if (target == cmd) {
      o << levels.back()->Help();
    } else {
      o << CommandHelp(*target, levels.back()->full_name_ + " " + target->name, false);
    }
    return 0;
  }
  Context& leaf = *levels.back();
  if (auto r = cmd->action(leaf); !r) {
    o << r.error().Text() << "\n";
    if (r.error().Kind() == kUsageKind) o << leaf.Help();
    return 1;
  }
  return 0;
}

}  // namespace zelk::pkg::flags
