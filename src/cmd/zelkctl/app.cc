/*
 * Builds the command tree of the client, prepares the REST client for each run, and holds the
 * handler that prints a plugin's configuration. Main makes the tree and hands it the arguments.
 * The before-hook asks for a password if told to, creates the client from the global options and
 * stores it in one process-wide slot. Handlers reach it through client(), so the hook must have
 * succeeded before any of them runs. Handlers return a Result, while tables go to standard output
 * through a TabWriter that has to be flushed.
 */
#include "cmd/zelkctl/app.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "cmd/zelkctl/output.h"
#include "pkg/json/json.h"
#include "pkg/semverutil/semverutil.h"
#include "version/version.h"

namespace zelk::cmd::zelkctl {
namespace {

using pkg::flags::Command;
using pkg::flags::FlagSpec;
using pkg::flags::Option;
using pkg::flags::UsageError;

// Holds the process-wide client. The slot is allocated once and never deleted, so no destructor
// runs for it at exit, whatever the order in which other statics go. It is empty until
// beforeAction fills it.
std::unique_ptr<mgmt::rest::client::Client>& ClientSlot() {
  static auto* slot = new std::unique_ptr<mgmt::rest::client::Client>();
  return *slot;
}

bool IsLoopback(const pkg::netutil::Url& url) {
  const std::string host = url.Hostname();
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The user name and the password to send: both empty unless the password switch is on.
std::pair<std::string, std::string> checkForAuth(Context& ctx) {
  if (!ctx.Switch("password")) return {};
  // The prompt has no line end, so it is flushed to be visible before the read blocks.
  std::cout << "Password:" << std::flush;
  std::string password = ReadPassword();
  // Echo is off during the read, so the user's Enter does not move the cursor; this ends the
  // prompt line.
  std::cout << "\n" << std::flush;
  return {"zelk", password};
}

// Runs before a command's handler. The password is read first, then the client is made, and it is
// published only once complete, so a failure leaves the slot as it was.
Result<void> beforeAction(Context& ctx) {
  auto [user, password] = checkForAuth(ctx);
  auto c =
      mgmt::rest::client::Client::New(ctx.Text("url"), "v3", {.timeout = ctx.Duration("timeout")});
  // Only the text of the error is carried over, wrapped in a fresh Error.
  if (!c) return Unexpected(Error(c.error().Text()));
  // Warns only when all four hold: there is a password, the transport is TCP, the scheme is plain
  // http, and the host is not loopback. A unix socket such as the default URL therefore stays
  // quiet. The warning does not stop the run.
  if (!password.empty() && (*c)->Network() == "tcp" && (*c)->URL().scheme == "http" &&
      !IsLoopback((*c)->URL())) {
    std::cerr << fmt::format("Warning: the password goes in the clear over http to {}\n",
                             (*c)->URL().host);
  }
  (*c)->Username = user;
  (*c)->Password = password;
  // Replaces and destroys any client from an earlier run, so references obtained from client()
  // must not be kept across runs.
  ClientSlot() = std::move(*c);
  return {};
}

// Leaves the kind and default value as Option itself initialises them.
Option Text(std::string name, std::vector<std::string> aliases, std::string usage) {
  return Option{.name = std::move(name), .aliases = std::move(aliases), .usage = std::move(usage)};
}

Option Switch(std::string name, std::vector<std::string> aliases, std::string usage) {
  return Option{.name = std::move(name),
                .aliases = std::move(aliases),
                .kind = FlagSpec::Kind::kSwitch,
                .usage = std::move(usage)};
}

// Shared by "metric list" and "metric get" so that both take the same option with the same
// default. The default is written as text although the option is an integer.
Option MetricVersion() {
  return Option{.name = "metric-version",
                .aliases = {"v"},
                .kind = FlagSpec::Kind::kInt,
                .default_value = "0",
                .usage = "The metric version. 0 (default) returns all. -1 returns latest."};
}

}  // namespace

// Dereferences the slot without a check: call it only after beforeAction has succeeded.
mgmt::rest::client::Client& client() { return *ClientSlot(); }

// Builds a new tree on every call and runs nothing. Commands with an action are the ones that do
// work; the others only group subcommands.
pkg::flags::App MakeApp() {
  pkg::flags::App app;
  app.name = kName;
  app.usage = kUsage;
  app.version = kVersion;
  app.options = {
      Option{.name = "url",
             .aliases = {"u"},
             .default_value = kDefaultURL,
             .usage = "Sets the URL to use",
             .env = {"ZELK_URL"}},
      Option{.name = "password",
             .aliases = {"p"},
             .kind = FlagSpec::Kind::kSwitch,
             .usage = "Require password for REST API authentication",
             .env = {"ZELK_REST_PASSWORD"}},
      Option{.name = "config",
             .aliases = {"c"},
             .usage = "Path to a config file",
             .env = {"ZELK_CONFIG_PATH", "ZELKCLI_CONFIG_PATH"}},
      Option{.name = "timeout",
             .aliases = {"t"},
             .kind = FlagSpec::Kind::kDuration,
             .default_value = "10s",
             .usage = "Timeout to be set on HTTP request to the server"},
  };
  // Under "create", the three manifest options choose the source of the task, and the others are
  // laid over what the manifest says. createTask makes that choice.
  Command task{
      .name = "task",
      .subcommands = {
          {.name = "create",
           .usage = "There are two ways to create a task.\n\t1) Use a task manifest with "
                    "[--task-manifest]\n\t2) Provide a workflow manifest and schedule "
                    "details.\n\n\t* Note: Start and stop date/time are optional.\n",
           .description = "Creates a new task in the zelk scheduler",
           .options =
               {Text("task-manifest", {"t"},
                     "File path for task manifest to use for task creation."),
                Text("workflow-manifest", {"w"},
                     "File path for workflow manifest to use for task creation (only v1 type)"),
                Text("plugin-manifest", {"pm"},
                     "File path for plugin manifest to use for task creation (only v2 type)"),
                Text("interval", {"i"},
                     "Interval for the task schedule [ex (simple schedule): 250ms, 1s, 30m (cron "
                     "schedule): \"0 * * * * *\"]"),
                Text("count", {},
                     "The count of runs for the task schedule [defaults to 0 what means no "
                     "limit, e.g. set to 1 determines a single run task]"),
                Text("start-date", {}, "Start date for the task schedule [defaults to today]"),
                Text("start-time", {}, "Start time for the task schedule [defaults to now]"),
                Text("stop-date", {}, "Stop date for the task schedule [defaults to today]"),
                Text("stop-time", {}, "Stop time for the task schedule [defaults to now]"),
                Text("name", {"n"}, "Optional requirement for giving task names"),
                Text("duration", {"d"},
                     "The amount of time to run the task [appends to start or creates a start "
                     "time before a stop]"),
                Switch("no-start", {},
                       "Do not start task on creation [normally started on creation]"),
                Text("deadline", {},
                     "The deadline for the task to be killed after started if the task runs too "
                     "long (All tasks default to 5s)"),
                Text("max-failures", {},
                     "The number of consecutive failures before Zelk disables the task")},
           .action = createTask},
          {.name = "list",
           .usage = "list",
           .options = {Switch("show-all", {"all"}, "Lists all tasks (eg. ended)")},
           .action = listTasks},
          {.name = "details", .usage = "details <task_id>", .action = taskDetails},
          {.name = "start", .usage = "start <task_id>", .action = startTask},
          {.name = "stop", .usage = "stop <task_id>", .action = stopTask},
          {.name = "remove", .usage = "remove <task_id>", .action = removeTask},
          {.name = "watch",
           .usage = "watch <task_id>",
           .options = {Switch("as-json", {}, "Print output in JSON format")},
           .action = watchTask},
      }};
  // "config" is a further grouping level, so getConfig is reached as "plugin config get".
  Command plugin{
      .name = "plugin",
      .subcommands = {
          {.name = "load",
           .usage = "load <plugin_path> [--plugin-asc=<plugin_asc_path>] "
                    "[--plugin-cert=<plugin_cert_path>] [--plugin-key=<plugin_key_path>] "
                    "[--plugin-ca-certs=<ca_cert_paths>]",
           .options = {Text("plugin-asc", {"a"}, "The plugin asc"),
                       Text("plugin-cert", {"c"}, "The path to plugin certificate file"),
                       Text("plugin-key", {"k"}, "The path to plugin private key file"),
                       Text("plugin-ca-certs", {"r"},
                            "List of CA cert paths (directory/file) for plugin to verify TLS "
                            "clients")},
           .action = loadPlugin},
          {.name = "unload",
           .usage = "unload <plugin_type> <plugin_name> <plugin_version>",
           .action = unloadPlugin},
          {.name = "list",
           .usage = "list",
           .options = {Switch("running", {}, "Shows running plugins")},
           .action = listPlugins},
          {.name = "config",
           .subcommands = {{.name = "get",
                            .usage = "get <plugin_type>:<plugin_name>:<plugin_version> or get -t "
                                     "<plugin_type> -n <plugin_name> -v <plugin_version>",
                            .options = {Text("plugin-name", {"n"}, "The plugin name"),
                                        Text("plugin-type", {"t"}, "The plugin type"),
                                        Text("plugin-version", {"v"}, "The plugin version")},
                            .action = getConfig}}},
      }};
  Command metric{
      .name = "metric",
      .subcommands = {
          {.name = "list",
           .usage = "list",
           .options = {MetricVersion(), Text("metric-namespace", {"m"}, "A metric namespace"),
                       Switch("verbose", {}, "Verbose output")},
           .action = listMetrics},
          {.name = "get",
           .usage = "get details on metric(s)",
           .options = {MetricVersion(), Text("metric-namespace", {"m"}, "A metric namespace")},
           .action = getMetric},
      }};
  app.commands = {metric, plugin, task};
  // Sorting here means the help order does not depend on the list above; a command added there
  // needs no particular place.
  std::stable_sort(app.commands.begin(), app.commands.end(), pkg::flags::ByCommand);
  app.before = beforeAction;
  app.print_version = [](std::ostream& out) { version::Printer(kName, kVersion)(out); };
  return app;
}

int Main(const std::vector<std::string>& args) {
  // The status is kept in a variable so that standard output can be flushed after the handlers
  // have finished and before the caller gets the result.
  int status = MakeApp().Main(args);
  std::cout.flush();
  return status;
}

// Takes the plugin either as one "type:name:version" argument or from three options. For example
// "collector:mock:3" gives the type "collector", the name "mock" and the version read from "3".
// The checks after both branches apply to either source.
Result<void> getConfig(Context& ctx) {
  std::string type, name;
  pkg::semverutil::Version version;
  bool from_arg = false;
  if (const std::string arg = ctx.Arg(0); !arg.empty()) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at every colon and keeps empty pieces, so "a::3" yields "a", "" and "3" and is later
    // refused for its empty name. On the last piece colon is npos, and substr cuts the oversized
    // length at the end of the text.
    while (true) {
      size_t colon = arg.find(':', start);
      parts.push_back(arg.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // An argument with any other number of pieces is not an error by itself: from_arg stays false
    // and the options are read instead.
    if (parts.size() == 3) {
      auto v = pkg::semverutil::FromString(parts[2]);
      if (!v) return Unexpected(UsageError(ctx, "Can't convert version string to integer"));
      type = parts[0];
      name = parts[1];
      version = *v;
      from_arg = true;
    }
  }
  if (!from_arg) {
    type = ctx.Text("plugin-type");
    name = ctx.Text("plugin-name");
    auto v = pkg::semverutil::FromString(ctx.Text("plugin-version"));
    if (!v) return Unexpected(v.error());
    version = *v;
  }
  if (type.empty()) return Unexpected(UsageError(ctx, "Must provide plugin type"));
  if (name.empty()) return Unexpected(UsageError(ctx, "Must provide plugin name"));
  // A default-constructed Version is the lowest one accepted.
  if (version < pkg::semverutil::Version{}) {
    return Unexpected(UsageError(ctx, "Plugin version must be set properly"));
  }
  // Rows are collected so that columns can be aligned, which is why both ways out below flush the
  // writer.
  TabWriter w(std::cout);
  auto r = client().GetPluginConfig(type, name, version.String());
  if (r.Err) {
    w.Flush();
    return Failf("Error requesting info: {}", r.Err->Text());
  }
  printFields(w, false, 0, {"NAME", "VALUE", "TYPE"});
  // One row for each setting. Nulls, arrays and objects match no branch and are left out of the
  // table.
  for (const auto& [key, value] : r.Config->items()) {
    if (value.is_string()) {
      printFields(w, false, 0, {key, value.get<std::string>(), "string"});
    } else if (value.is_boolean()) {
      printFields(w, false, 0, {key, value.get<bool>(), "bool"});
    } else if (value.is_number_integer()) {
      printFields(w, false, 0,
                  {key,
                   value.is_number_unsigned() ? pkg::value::Value(value.get<uint64_t>())
                                              : pkg::value::Value(value.get<int64_t>()),
                   "integer"});
    } else if (value.is_number_float()) {
      printFields(w, false, 0, {key, value.get<double>(), "float"});
    }
  }
  w.Flush();
  return {};
}

}  // namespace zelk::cmd::zelkctl
