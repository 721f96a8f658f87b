// The command-line client `tolzelk`: its command tree, global options and handlers. Each run
// parses its command line, makes one REST client for the daemon's API v3 (asking for the
// password first when told to), runs one command and exits 0, or 1 after printing an error.
//
//   int status = zelkctl::Main({"task", "list", "--all"});
//
// Handlers talk to the daemon only through the process-wide client and write to standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/rest/client/client.h"
#include "model/model.h"
#include "pkg/errors/errors.h"
#include "pkg/flags/command.h"

namespace zelk::cmd::zelkctl {

inline constexpr char kName[] = "tolzelk";
inline constexpr char kUsage[] = "The open telemetry framework";
inline constexpr char kVersion[] = "4.14.10";
inline constexpr char kDefaultURL[] = "http+unix:///opt/Quorvel/Zelk/run/tolzelkd.sock";

// The program: the command tree and the exit status of one run.
int Main(const std::vector<std::string>& args);
pkg::flags::App MakeApp();

// The process-wide client, made by the before-hook.
mgmt::rest::client::Client& client();

using Context = pkg::flags::Context;

// Handlers.
Result<void> getConfig(Context& ctx);
Result<void> listMetrics(Context& ctx);
Result<void> getMetric(Context& ctx);
Result<void> loadPlugin(Context& ctx);
Result<void> unloadPlugin(Context& ctx);
Result<void> listPlugins(Context& ctx);
Result<void> createTask(Context& ctx);
Result<void> listTasks(Context& ctx);
Result<void> taskDetails(Context& ctx);
Result<void> startTask(Context& ctx);
Result<void> stopTask(Context& ctx);
Result<void> removeTask(Context& ctx);
Result<void> watchTask(Context& ctx);

// Reads a password line from the terminal on standard input with echo off; echo comes back on
// every way out, an interrupt included. An empty text when nothing could be read.
std::string ReadPassword();

// The display form of a metric's namespace: dynamic elements as "[name]".
std::string getNamespace(const model::Metric& m);

// Task list helpers.
std::string readableTaskName(std::string_view name);
std::string convertTimestamp(std::string_view text);
// The rows of one task's details answer (exactly one record), seven cells each.
Result<std::vector<std::vector<std::string>>> parseTaskDataForTable(
    const std::vector<model::TaskResponse>& tasks);

// Task create helpers.
// Line of `offset` in `data` (1 + line feeds at positions 0..offset).
Result<int64_t> findLineNumber(std::string_view data, int64_t offset);
Result<int64_t> stringValToInt(std::string_view text);
Result<uint64_t> stringValToUint(std::string_view text);

}  // namespace zelk::cmd::zelkctl
