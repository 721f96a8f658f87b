// The restapi section of the daemon's configuration: the REST server's listener, TLS, password,
// profiling routes, allowed origins and the settings of the v3 plugin load. Start-up fills it from
// the defaults, the configuration file and the flags; the server only reads it.
//
//   Config cfg = GetDefaultConfig();          // unix:///opt/Quorvel/Zelk/run/tolzelkd.sock
//   cfg.Addr = "tcp://127.0.0.1";             // port 21413 is appended when the server is built
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/config.h"

namespace zelk::mgmt::rest::server {

inline constexpr bool kDefaultEnable = true;
inline constexpr int64_t kDefaultPort = 21413;
inline constexpr std::string_view kDefaultAddr = "unix:///opt/Quorvel/Zelk/run/tolzelkd.sock";
inline constexpr int64_t kDefaultMaxUploadedFileSize = 67108864;
inline constexpr std::chrono::nanoseconds kDefaultPluginLoadTimeout = std::chrono::seconds(30);

// Keys in the record's order.
struct Config {
  bool Enable = kDefaultEnable;                               // enable
  int64_t Port = kDefaultPort;                                // port
  std::string Addr = std::string(kDefaultAddr);               // addr
  bool HTTPS = false;                                         // https
  std::string RestCertificate;                                // rest_certificate
  std::string RestKey;                                        // rest_key
  bool RestAuth = false;                                      // rest_auth
  std::string RestAuthPassword;                               // rest_auth_password; never log it
  bool Pprof = false;                                         // pprof
  std::string AllowedOrigins;                                 // allowed_origins, comma-separated
  int64_t MaxUploadedFileSize = kDefaultMaxUploadedFileSize;  // max_uploaded_file_size
  std::string UploadedFileTempDir;                            // uploaded_file_temp_dir
  std::chrono::nanoseconds PluginLoadTimeout = kDefaultPluginLoadTimeout;  // plugin_load_timeout
  std::vector<std::string> PluginLoadLocalWhitelist;  // plugin_load_local_whitelist
};

// The defaults: uploaded_file_temp_dir is "tolzelkd" in TMPDIR (or "/tmp") as the process first
// saw it, and the whitelist holds the control section's default plugin_path.
Config GetDefaultConfig();

// The section's flags in the order the help lists them; start-up declares and applies them
// ("disable-api" first and inverted, the others only while the API stays enabled; "pprof" also
// sets the control section's pprof).
const std::vector<core::control::Flag>& Flags();

}  // namespace zelk::mgmt::rest::server
