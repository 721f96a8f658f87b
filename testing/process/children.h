// The live children of the test process, found by command name in /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::testing::process {

// The PIDs of this process's children that are not zombies and whose command name is `comm`
// (the kernel keeps its first 15 bytes, so only those are compared).
std::vector<pid_t> ChildrenNamed(std::string comm);

}  // namespace zelk::testing::process
