// One process as a collection of the processes collector reads it and hands it on to grouping
// and metrics. Its texts are shared with the process cache: copying a record allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "plugins/zelk-plugin-collector-processes/ps/text.h"

namespace zelk::plugins::processes::ps {

struct Process {
  int32_t PID = 0;
  int32_t PPID = 0;
  // Percent of one CPU since the previous reading of the same process; 0 at the first.
  double CPU = 0;
  // Resident memory in percent of the host's total memory.
  double Memory = 0;
  // Processes the record stands for; 1 for one read from the host.
  int64_t Count = 0;
  Text Name{};
  Text NameLower{};
  Text User{};
  // Milliseconds since the process was created.
  int64_t Uptime = 0;
  // The cleaned command line, or the name when the command line is empty (kernel threads).
  Text Command{};
};

using ProcessesList = std::vector<Process>;

}  // namespace zelk::plugins::processes::ps
