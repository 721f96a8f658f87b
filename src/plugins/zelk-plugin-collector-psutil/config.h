// The configuration of one nvsystem task: which file systems the disk families look at, which
// devices they leave out and the time-out of a collection, read from the task's JSON over the
// defaults, with the settings of the plugin's version-1 configuration (passed on under
// "_v1_config_") filling what the task left at its defaults.
//
//   auto cfg = parseConfig(R"({"timeout": "5s", "_v1_config_": {"mount_points": "/|/data"}})");
//   // cfg->MountPoints == {"/", "/data"}, cfg->Timeout == 5s
//
// Keys are matched without regard to letter case; unknown keys are ignored. The values are not
// validated further: any time-out, zero and negative ones included, is used as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::psutil {

using nvutils::time::Duration;

// The default time-out of a collection, of each family and of each statistics read.
inline constexpr Duration kDefaultTimeout{20 * nvutils::time::Second.count()};

// The flat form of the plugin's version-1 configuration.
struct v1Config {
  Duration Timeout;          // "system_query_timeout"
  std::string MountPoints;   // "mount_points", entries separated by "|"
  std::string ExcludeDisks;  // "exclude_disks", entries separated by "|"
};

struct psutilConfig {
  // The keywords "physical" or "all", or exact mount points.
  std::vector<std::string> MountPoints;
  // Glob patterns over device paths.
  std::vector<std::string> ExcludeDisks;
  Duration Timeout = kDefaultTimeout;
  std::optional<v1Config> V1Config;
};

// The task's configuration over the defaults. A value of the wrong JSON type fails with the
// decoder's text ("json: cannot unmarshal string into Go struct field psutilConfig.mount_points
// of type []string"), a duration that does not read with the duration parser's. An empty list of
// mount points becomes "physical" (logged "Mount points not configured, using physical" at info
// level) and a single "*" becomes "all".
Result<psutilConfig> parseConfig(std::string_view raw);

}  // namespace zelk::plugins::psutil
