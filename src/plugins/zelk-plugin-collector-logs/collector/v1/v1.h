// The legacy flat configuration of a forwarder task: a table of text keys to texts, numbers and
// booleans (the earlier log collector's settings), read into the same CollectorConfig as the
// document and checked the same way.
//
//   auto table = v1::FromJSON(R"({"travik_token": "...", "files": "web=/var/log/nginx/*.log"})");
//   auto cfg = v1::Parse(*table);   // read, Validate, NotifyWarnings
//
// A key of the wrong kind counts as absent (and is logged); only malformed durations, file lists
// and expression lists end the reading. A travik CA file that cannot be read, or holds no
// certificate, refuses the table: trusting the system's roots instead would trust more than the
// user named.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-logs/collector/config/config.h"
#include "zelk-plugin-lib/v1/plugin/config.h"

namespace zelk::plugins::collectorlogs::v1 {

using Table = plugin_lib::v1::plugin::Config;

// The table of a JSON object: texts, booleans and numbers (as 64-bit floats); other values are
// left out. Error: the JSON reader's, or "the legacy configuration is not an object".
Result<Table> FromJSON(std::string_view raw);

// Reads the table, then Validate and, when valid, NotifyWarnings. Reading errors: "invalid format
// of duration: <text> (<key>)", "can't read file list: <reason>", "can't read list of exculuded
// files patterns: <reason>", "can't read list of excluded lines patterns: <reason>", "can't read
// CA certificate for Travik: <reason>".
Result<config::CollectorConfig> Parse(const Table& table);

// The text of `key`; absent (logged at `level` as "can't read string value from configuration")
// when it is missing or no text.
std::pair<std::string, bool> readStringOrLog(std::string_view key, const Table& table,
                                             const pkg::log::Entry& lg, pkg::log::Level level);
// A number or an integer, truncated toward zero; absent (logged as "can't read numeric value from
// configuration") otherwise.
std::pair<int64_t, bool> readIntOrLog(std::string_view key, const Table& table,
                                      const pkg::log::Entry& lg, pkg::log::Level level);
// The duration text of `key`, `def` when it is absent. Error: "invalid format of duration: <text>
// (<key>)".
Result<std::chrono::nanoseconds> readDurationOrLog(std::string_view key, std::string_view def,
                                                   const Table& table, const pkg::log::Entry& lg,
                                                   pkg::log::Level level);

}  // namespace zelk::plugins::collectorlogs::v1
