// What the daemon keeps resident once it has started.
//
// Start-up runs code and reads tables of every linked library and of the program once (static
// initialisers, the configuration schema, the modules' set-up): some 20 MiB of file pages that
// stay mapped, and are counted in the resident set, long after an idle daemon stopped using them.
// Once start-up is over the daemon asks the kernel to reclaim its read-only file pages that no
// other process maps; what it runs again is read back from the file.
//
//   cmd::tolzelkd::DropStartupPagesLater(std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::cmd::tolzelkd {

// Asks the kernel to reclaim the pages of the process's read-only private file mappings (code and
// read-only data of the program and its libraries). Reclaim never loses data: pages shared with
// other processes stay, and a page the process wrote (relocated data made read-only afterwards)
// would go to swap or stay, never back to the file's contents. Returns how many mappings the
// kernel took the request for (0 on kernels without MADV_PAGEOUT or when /proc/self/maps cannot be
// read).
std::size_t ReclaimFilePages();

// Runs ReclaimFilePages once, `delay` from now, on a detached thread that then ends. Start-up has
// no moment of its own at which it is over (the autoload that follows it may load plugins and
// tasks for a while), and pages reclaimed too early are only read back.
void DropStartupPagesLater(std::chrono::seconds delay);

}  // namespace zelk::cmd::tolzelkd
