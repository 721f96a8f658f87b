// The sources' hand-over to the forwarder: the lines of one read (of a file, of a container's
// stream) in one call, counted as the counters say.
//
//   utils::ForwardLines(*logger, lines, "syslog", skipped);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-collector-logs/sender/sender.h"

namespace zelk::plugins::collectorlogs::utils {

// Counts the lines and the `skipped` ones in LinesTotal (and those in LinesSkipped), hands the
// lines to the forwarder in one WriteLines (which waits while its queue is full), then counts
// them in LinesForwarded.
void ForwardLines(sender::Sender& logger, const std::vector<std::string>& lines,
                  std::string_view tag, size_t skipped = 0);

}  // namespace zelk::plugins::collectorlogs::utils
