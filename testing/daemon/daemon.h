// The built daemon's command line and environment for tests that start it on a temporary folder.
//
//   auto p = Process::Spawn(daemon::Args(ZELK_TOLZELKD_PATH, dir.path()), daemon::Env());
#pragma once

#include <string>
#include <vector>

#include "testing/process/process.h"

namespace zelk::testing::daemon {

// The daemon `binary` on `dir`: its log on standard output in the key=value layout at level info,
// its socket ("z.sock") and PID file ("z.pid") in `dir`, no signature check, no autoload folder and
// an ephemeral metric-manager port, so that tests may run side by side. `more` is appended.
std::vector<std::string> Args(const std::string& binary, const std::string& dir,
                              std::vector<std::string> more = {});

// The test's environment without the daemon's own variables, standard error merged into standard
// output; `extra` entries ("NAME=value" or a bare "NAME") are applied after.
process::Options Env(std::vector<std::string> extra = {});

}  // namespace zelk::testing::daemon
