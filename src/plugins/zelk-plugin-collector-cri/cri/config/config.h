// The task configuration as the collector reads it at load: the runtime settings with the
// endpoint found on this host (see cri/client/config).
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-cri/cri/client/config/config.h"

namespace zelk::plugins::cri::cri::config {

// Reads the raw task configuration and discovers the endpoint through the operating system.
Result<client::config::Config> Parse(std::string_view raw);

}  // namespace zelk::plugins::cri::cri::config
