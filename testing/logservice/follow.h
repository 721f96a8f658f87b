// A file for the log-files collector of a task the daemon runs, followed from its first line.
//
// On its first look at a folder log-files follows the files it finds from their end, so that
// lines appended just after would be lost to a test; files it finds on a later look are read from
// their first line. FollowNewFile makes the file only after that first look and returns once it
// is followed:
//
//   const size_t looks = FolderLooks(d, logs);   // before the task is created
//   create the task, whose log-files reads logs + "/*.log"
//   ASSERT_TRUE(FollowNewFile(d, logs, logs + "/a.log", looks)) << d.Log();
//   append lines to logs + "/a.log": every one is read
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "testing/daemon/daemon.h"

namespace zelk::testing::logservice {

// The lines of the daemon's log in which log-files reports on the files of `folder` ("Cannot
// forward path" for a pattern that matches nothing, "Forwarding logfile" for each file).
size_t FolderLooks(daemon::Daemon& d, const std::string& folder);

// Waits until FolderLooks passes `looks`, then makes `file` (in `folder`; it must not exist yet)
// and waits until it is followed. False when either does not come within `timeout`.
bool FollowNewFile(daemon::Daemon& d, const std::string& folder, const std::string& file,
                   size_t looks,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace zelk::testing::logservice
