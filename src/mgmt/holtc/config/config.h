// The holtc section of the daemon configuration: where the local holt service listens and the
// waits and periods of holtc's loops. Start-up fills it from the defaults, the file's "holtc" key
// (after the whole file passed the schema) and the flag "holtc-port" (HOLTC_PORT), then sets
// Enable when the port is not 0; the module exists only then.
//
//   Config c = GetDefaultConfig();
//   if (auto r = c.UnmarshalJSON(section_text); !r) ...   // "<error> (while parsing
//   'holtc::port')" c.Enable = c.Port != 0;                               // after the flags
//
// The record is read only after start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::mgmt::holtc::config {

struct Config {
  // Never read from or written to the file; on when the applied flags leave a port other than 0.
  bool Enable = false;
  // Accepted and not used: the client gives the holt plugin library fixed identifiers.
  std::string PluginID = "tolzelk";  // plugin_id
  std::string Host = "127.0.0.1";    // host
  int64_t Port = 0;                  // port; 0 leaves the module out
  // Wait before the message stream is opened again.
  std::chrono::nanoseconds GetMessagesRetryInterval = std::chrono::seconds(10);
  // Wait between attempts to apply a failed record.
  std::chrono::nanoseconds ApplyRecordRetryInterval = std::chrono::seconds(10);
  // Accepted and not used: the client gives the library a limit of 1 GiB.
  int64_t MaxMsgSize = 1048576;  // max_msg_size
  // Period of the unprompted configuration sync.
  std::chrono::nanoseconds MaxSyncInterval = std::chrono::seconds(60);

  // Reads the section (a JSON object or null) over the values held; absent keys keep theirs, keys
  // the schema does not list are left to the schema. Errors: "<error> (while parsing 'holtc')"
  // for a value that is not an object, "<error> (while parsing 'holtc::<key>')" for a key's value
  // that does not decode (durations: a duration text, or a number of seconds the schema refuses).
  Result<void> UnmarshalJSON(std::string_view text);
  // The seven keys in the order above, durations as duration texts ("10s").
  Result<std::string> MarshalJSON() const;
};

// plugin_id "tolzelk", host "127.0.0.1", port 0, both retry intervals 10s, max_msg_size 1 MiB,
// max_sync_interval 60s, not enabled.
Config GetDefaultConfig();

// The schema (JSON Schema draft 4) of the section, which the daemon's whole-file schema embeds
// as {"definitions": {"holtc": <this>}}: an object or null; plugin_id and host strings, port and
// max_msg_size integers, the three durations strings; no other key.
std::string_view HoltcSchema();

}  // namespace zelk::mgmt::holtc::config
