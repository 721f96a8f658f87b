#include "testing/daemon/daemon.h"

namespace zelk::testing::daemon {

std::vector<std::string> Args(const std::string& binary, const std::string& dir,
                              std::vector<std::string> more) {
  std::vector<std::string> args = {binary,
                                   "--log-path",
                                   "",
                                   "--log-level",
                                   "info",
                                   "--log-format",
                                   "logfmt",
                                   "--plugin-trust",
                                   "0",
                                   "--control-listen-port",
                                   "0",
                                   "--api-addr",
                                   "unix://" + dir + "/z.sock",
                                   "--pid-file",
                                   dir + "/z.pid",
                                   "--auto-discover",
                                   "",
                                   "--temp_dir_path",
                                   dir};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

process::Options Env(std::vector<std::string> extra) {
  process::Options o{
      .env = {"ZELK_CONFIG_PATH", "ZELK_LOG_PATH", "ZELK_LOG_LEVEL", "ZELK_TRUST_LEVEL",
              "ZELK_ADDR", "ZELK_PORT", "HOLTC_PORT", "ZELK_TASKS_AUTOLOAD_PATH"},
      .stderr_mode = process::StderrMode::kMerge};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

}  // namespace zelk::testing::daemon
