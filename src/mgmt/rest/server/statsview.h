// The live run-time statistics page under "/debug/pprof/statsview/": a small page, its scripts,
// style sheets, fonts and pictures, all held in the program, and the JSON samples of the daemon
// process that its WebSocket "ws" pushes once a second.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::mgmt::rest::server {

// The folder of the page.
inline constexpr std::string_view kStatsviewRoot = "/debug/pprof/statsview/";
// How often the WebSocket pushes a sample.
inline constexpr std::chrono::seconds kStatsviewInterval{1};

// One entry below the folder: a file, or a folder (its name ends with "/") answered with a list
// of what it holds.
struct StatsviewFile {
  std::string content_type;
  std::string body;
};

// The entries below the folder, relative to it ("" is the folder itself, "js/" a folder,
// "js/statsview.js" a file): one route each.
const std::vector<std::string>& StatsviewEntries();

// The entry at `rel` (relative to the folder); nothing for a name not in the list.
std::optional<StatsviewFile> StatsviewLookup(std::string_view rel);

// One sample of the process's run-time statistics as one JSON object line:
// {"time": Unix milliseconds, "rss_bytes", "vm_bytes", "threads", "open_fds",
//  "cpu_user_seconds", "cpu_system_seconds"}; a figure that cannot be read is 0.
std::string StatsviewSample();

}  // namespace zelk::mgmt::rest::server
