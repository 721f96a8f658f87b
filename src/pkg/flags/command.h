// A command tree over FlagSet for programs with nested commands: an application with global
// options, commands grouping sub-commands, options with aliases and environment variables,
// options after positional arguments, a help switch and a help command at every level, a version
// switch at the top and a before-hook that runs once the whole command line has been read.
//
//   App app{.name = "tool", .usage = "Does things", .version = "1.0.0",
//           .options = {{.name = "url", .aliases = {"u"}, .default_value = "http://x",
//                        .usage = "Sets the URL", .env = {"TOOL_URL"}}},
//           .commands = {{.name = "task", .subcommands = {{.name = "list", .usage = "list",
//                                                        .action = ListTasks}}}},
//           .before = [](Context& ctx) { return Connect(ctx.Text("url")); }};
//   return app.Main(args);   // exit status
//
// A value given on the command line wins over the environment, the environment over the default;
// of several variables of one option the first one that is set counts. Switches read their
// variable as a truth value ("true", "false", "1", "0"; empty is off). Parsing reads all levels
// before anything runs: a bad option or an unknown command never reaches the before-hook, and
// "-h" or "--help" at any level shows that level's help without running it.
//
// Exit statuses of Main: 0 on success and after help; 1 after an error, which is written with a
// line break to the output (a usage error made by UsageError also shows the help of its command);
// 3 for an unknown command, after "No help topic for '<name>'" on the error stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/flags/flags.h"

namespace zelk::pkg::flags {

struct Option {
  std::string name;
  // Further names ("t", "pm"); one-letter names are shown with one dash.
  std::vector<std::string> aliases = {};
  FlagSpec::Kind kind = FlagSpec::Kind::kText;
  std::string default_value = {};
  std::string usage = {};
  // Environment variables, in order of precedence.
  std::vector<std::string> env = {};
};

class Context;
using Action = std::function<Result<void>(Context&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases = {};
  // One text (possibly several lines) shown in lists and behind "Usage:" in usage errors.
  std::string usage = {};
  std::string description = {};
  std::vector<Option> options = {};
  // Without an action the command only groups these.
  std::vector<Command> subcommands = {};
  Action action = {};
};

// The order of command lists: by name in byte order, the help command last.
bool ByCommand(const Command& a, const Command& b);

// The options and arguments of one level of a parsed command line.
class Context {
 public:
  // Whether the option was given on the command line or by its environment variable.
  bool IsSet(std::string_view name) const;
  std::string Text(std::string_view name) const;
  bool Switch(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  uint64_t Uint(std::string_view name) const;
  std::chrono::nanoseconds Duration(std::string_view name) const;

  // The positional arguments of this level.
  const std::vector<std::string>& Args() const { return args_; }
  // The argument at `i`, or "".
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  const Command& command() const { return *command_; }
  // The program and command names from the top ("tool task list").
  const std::string& FullName() const { return full_name_; }
  // The level above (nullptr at the top).
  Context* parent() const { return parent_; }
  // The top level, which holds the global options.
  Context& Root();
  // The help text of this level's command.
  std::string Help() const;

  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }

 private:
  friend class App;
  const Option* FindOption(std::string_view name) const;
  std::string Raw(std::string_view name, bool* set) const;

  const Command* command_ = nullptr;
  std::string full_name_;
  Context* parent_ = nullptr;
  std::vector<std::string> args_;
  std::shared_ptr<FlagSet> flags_;
  std::vector<std::pair<std::string, std::string>> env_values_;  // option name -> value
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  const class App* app_ = nullptr;
};

// The error of a handler whose arguments are wrong: "Error: <s> \nUsage: <usage of the command>".
// Main shows the command's help after it.
Error UsageError(const Context& ctx, std::string_view s);

class App {
 public:
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Option> options;
  // Listed in help in the order given (sort them with ByCommand); a help command is added.
  std::vector<Command> commands;
  Action before;
  // What the version switch prints.
  std::function<void(std::ostream&)> print_version;
  std::ostream* out = nullptr;  // standard output when unset
  std::ostream* err = nullptr;  // standard error when unset

  // Parses `args` (without the program name), runs the before-hook and the chosen command and
  // returns the exit status.
  int Main(const std::vector<std::string>& args) const;

  // The help of the application.
  std::string Help() const;

 private:
  friend class Context;
  std::string CommandHelp(const Command& cmd, const std::string& full_name, bool top) const;
};

}  // namespace zelk::pkg::flags
