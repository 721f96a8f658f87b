#include "mgmt/rest/server/config.h"

#include <fmt/format.h>

#include "pkg/paths/paths.h"

namespace zelk::mgmt::rest::server {

Config GetDefaultConfig() {
  Config c;
  c.UploadedFileTempDir = pkg::paths::Join(core::control::DefaultTempDirPath(), "tolzelkd");
  c.PluginLoadLocalWhitelist = {std::string(core::control::kDefaultPluginPath)};
  return c;
}

const std::vector<core::control::Flag>& Flags() {
  using core::control::Flag;
  using core::control::FlagKind;
  static const auto* flags = new std::vector<Flag>{
      {"disable-api", "d", "", "Disable the agent REST API", FlagKind::kSwitch, "enable"},
      {"api-addr", "b", "ZELK_ADDR",
       fmt::format("API Address[:port] to bind to/listen on: unix://<socket path>, "
                   "tcp://<host>[:<port>] or <host>[:<port>] (port {} when none is given). "
                   "Cannot be empty; tcp://0.0.0.0 listens on all interfaces (default: {})",
                   kDefaultPort, kDefaultAddr),
       FlagKind::kText, "addr"},
      {"api-port", "p", "ZELK_PORT", fmt::format("API port (default: {})", kDefaultPort),
       FlagKind::kInteger, "port"},
      {"rest-https", "", "", "start Zelk's API as https", FlagKind::kSwitch, "https"},
      {"rest-cert", "", "",
       "A path to a certificate to use for HTTPS deployment of Zelk's REST API", FlagKind::kText,
       "rest_certificate"},
      {"rest-key", "", "", "A path to a key file to use for HTTPS deployment of Zelk's REST API",
       FlagKind::kText, "rest_key"},
      {"rest-auth", "", "", "Enables Zelk's REST API authentication", FlagKind::kSwitch,
       "rest_auth"},
      {"pprof", "", "", "Enables profiling tools", FlagKind::kSwitch, "pprof"},
      {"allowed_origins", "", "", "Define Cors allowed origins", FlagKind::kText,
       "allowed_origins"},
  };
  return *flags;
}

}  // namespace zelk::mgmt::rest::server
