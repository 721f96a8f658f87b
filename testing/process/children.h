// The live children of the test process (or of another process), found in /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::testing::process {

// The PIDs of this process's children that are not zombies and whose command name is `comm`
// (the kernel keeps its first 15 bytes, so only those are compared).
std::vector<pid_t> ChildrenNamed(std::string comm);

// The PIDs of the children of `parent` that are not zombies, whatever their name: for tests that
// check what a program they started (such as the daemon) has started itself.
std::vector<pid_t> ChildrenOf(pid_t parent);

// Whether a process with the id runs (exists and is not a zombie), whoever its parent is.
bool Alive(pid_t pid);

}  // namespace zelk::testing::process
