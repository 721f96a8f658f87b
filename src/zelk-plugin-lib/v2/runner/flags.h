// How a v2 plugin program fills its options: defaults, then the command line, then the
// environment, then validation (which fills four defaults of its own). A plugin inside the daemon
// gets a filled record instead of a command line; the environment and the validation still run.
//
//   auto options = ParseCmdLineOptions(argv[0], PluginType::kCollector, args);  // usage on stderr
//   if (!options) return fail("Error occurred during plugin startup while parsing commandline "
//                             "options", options.error());
//   if (auto r = ParseEnvOptions(Environment(), &*options); !r) ...;
//   if (auto r = ValidateOptions(*options); !r) ...;
//
// The command line: "--plugin-api-v2 --grpc-ping-timeout 6s --log-level info" and the other
// options below, with one or two dashes, values after "=" or as the next argument; integers in
// decimal or with a base prefix (0x, 0o or 0, 0b), durations as "1m30s". Publishers do not know the
// collector-only options (debug mode, chunk size). The environment: ZELK_PLUGIN_OPT_<NAME>, of
// which only ZELK_PLUGIN_OPT_COLLECT_CHUNK_SIZE is read, for every plugin type, over the command
// line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/flags/flags.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace zelk::plugin_lib::v2::runner {

inline constexpr char kEnvOptionPrefix[] = "ZELK_PLUGIN_OPT_";

// Where the parser writes its usage (after the error of a failed parse, or alone for -h/-help).
using UsageOutput = std::function<void(std::string_view)>;
// Standard error.
void WriteStderr(std::string_view text);

// The parser of `parser_name`'s command line: every option with its help text, the collector-only
// ones only for PluginType::kCollector. Its defaults are those of NewDefaultOptions(type).
pkg::flags::FlagSet newFlagParser(std::string parser_name, internal::PluginType type,
                                  UsageOutput output = WriteStderr);

// The options before the command line: PluginIP "127.0.0.1", GRPCPingTimeout 6s,
// GRPCPingMaxMissed 3, LogLevel warning, UseAPIv2 on, and for collectors CollectChunkSize 100,
// StreamBufferMetrics 4096, StreamBufferBytes 4 MiB, PluginConfig "{}", DebugCollectCounts 1,
// DebugCollectInterval 5s; everything else zero.
Options NewDefaultOptions(internal::PluginType type);

// Reads the command line `args` (the arguments after the program's name; a first one ending in
// ".py" is the script that started the program and is dropped). Errors: "can't parse command
// line options: <parser error>" (after the usage was written to `output`), "unexpected option(s)
// provided: [a b] 2" for arguments left after the options.
Result<Options> ParseCmdLineOptions(std::string parser_name, internal::PluginType type,
                                    std::vector<std::string> args,
                                    UsageOutput output = WriteStderr);

// Applies environment entries ("NAME=value") to `options`. Errors: "empty options" (null
// `options`), "failed to parse COLLECT_CHUNK_SIZE: parsing "x": invalid syntax" (or "value out
// of range"), and then `options` is left unchanged.
Result<void> ParseEnvOptions(const std::vector<std::string>& environment, Options* options);

// The process's environment, as ParseEnvOptions reads it.
std::vector<std::string> ProcessEnvironment();

// Fills the defaults DebugCollectCounts 1, DebugCollectInterval 5s, PluginConfig "{}",
// CollectChunkSize 100 and the two stream buffer limits where they are 0 or empty, then checks,
// first failure wins: "GRPC IP contains invalid address", "certificate and key path have to be
// provided when TLS is enabled",
// "-enable-profiling should be set when -pprof-port is provided", "-enable-stats-server should be
// set when -stats-port is provided", "-enable-stats should be set when -enable-stats-server=1",
// "-debug-mode flag should be set when configuring debug options".
Result<void> ValidateOptions(Options& options);

// A log level from a number 0 (panic) to 6 (trace) or a level name in any case ("warn" too).
Result<pkg::log::Level> logLevelHandler(std::string_view text);

}  // namespace zelk::plugin_lib::v2::runner
