/*
 * Answers requests for a small statistics page from string constants held in the program, and
 * takes the samples that its charts draw. kFolders and kAssets are the only tables:
 * StatsviewEntries lists their names and StatsviewLookup resolves a name against them, so a name
 * given by the first is found by the second. StatsviewSample stands apart from both; it reads
 * /proc/self and getrusage anew on each call and keeps nothing in between. Its JSON field names
 * are the contract with the script in kStatsviewJs, which turns the running CPU totals into rates.
 */
#include "mgmt/rest/server/statsview.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "pkg/fileutils/fileutils.h"
#include "pkg/json/writer.h"

namespace zelk::mgmt::rest::server {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kSvg = "image/svg+xml";

// The views point into string literals, so they stay valid for the whole run; StatsviewLookup
// copies them into strings for its caller. The name is relative to the page's folder and has no
// leading slash.
struct Asset {
  std::string_view name;
  std::string_view content_type;
  std::string_view body;
};

// The links are relative, so they resolve only when the page's address ends in "/" or
// "/index.html". statsview.js has to stay the last script, because it uses fmt, Chart and openFeed
// as soon as it loads. It also looks up the canvas ids and their "-now" paragraphs by name.
constexpr std::string_view kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>tolzelkd run-time statistics</title>
<link rel="icon" href="favicon.svg">
<link rel="stylesheet" href="css/theme.css">
<link rel="stylesheet" href="css/statsview.css">
<link rel="stylesheet" href="css/chart.css">
</head>
<body>
<header><img src="img/cpu.svg" alt=""> tolzelkd run-time statistics <span id="state">connecting</span></header>
<main>
<section><h2><img src="img/memory.svg" alt=""> Memory</h2><canvas id="memory" width="600" height="160"></canvas><p id="memory-now"></p></section>
<section><h2><img src="img/cpu.svg" alt=""> CPU</h2><canvas id="cpu" width="600" height="160"></canvas><p id="cpu-now"></p></section>
<section><h2><img src="img/threads.svg" alt=""> Threads and descriptors</h2><canvas id="threads" width="600" height="160"></canvas><p id="threads-now"></p></section>
</main>
<script src="js/format.js"></script>
<script src="js/chart.js"></script>
<script src="js/socket.js"></script>
<script src="js/statsview.js"></script>
</body>
</html>
)";

constexpr std::string_view kFavicon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect width="16" height="16" rx="3" fill="#2a6f97"/><path d="M2 12 L6 7 L9 10 L14 3" stroke="#fff" stroke-width="2" fill="none"/></svg>
)";

constexpr std::string_view kFormatJs = R"(// Figures as people read them.
const fmt = {
  bytes(n) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return n.toFixed(i ? 1 : 0) + " " + units[i];
  },
  seconds(s) { return s.toFixed(2) + " s"; },
};
)";

// Each series keeps its last 120 values, drawn 5 pixels apart, so a full line spans 595 of the
// canvas's 600 pixels. The series of a chart share one scale, whose maximum is at least 1 so that
// all-zero data does not divide by zero. At height 160 the largest value lies at y = 2 and zero at
// y = 158.
constexpr std::string_view kChartJs = R"(// A line chart of the last samples on a canvas.
class Chart {
  constructor(canvas, series) {
    this.ctx = canvas.getContext("2d");
    this.w = canvas.width; this.h = canvas.height;
    this.series = series; this.points = series.map(() => []);
  }
  push(values) {
    values.forEach((v, i) => { this.points[i].push(v); if (this.points[i].length > 120) this.points[i].shift(); });
    this.draw();
  }
  draw() {
    const c = this.ctx;
    c.clearRect(0, 0, this.w, this.h);
    const max = Math.max(1, ...this.points.flat());
    this.points.forEach((p, i) => {
      c.strokeStyle = this.series[i].color; c.beginPath();
      p.forEach((v, x) => { const y = this.h - (v / max) * (this.h - 4) - 2; x ? c.lineTo(x * 5, y) : c.moveTo(0, y); });
      c.stroke();
    });
  }
}
)";

// The address is resolved against the page's own, which puts "ws" beside it, and an https page
// gets wss because browsers refuse a plain WebSocket there. Only onclose schedules the next
// attempt; it also fires when a connection could not be made, so retries go on every 3 seconds
// while the server is away.
constexpr std::string_view kSocketJs =
    R"(// The sample feed: one JSON object per message; reconnects after a pause.
function openFeed(onSample, onState) {
  const url = new URL("ws", location.href);
  url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(url);
  ws.onopen = () => onState("live");
  ws.onmessage = (m) => onSample(JSON.parse(m.data));
  ws.onclose = () => { onState("disconnected"); setTimeout(() => openFeed(onSample, onState), 3000); };
}
)";

// The CPU figures are totals since the process started, so the chart plots their growth per
// second: 0.5 s more user time over 1 s gives 0.5, half a core. The first sample has nothing to
// compare with and plots 0, as does one whose clock did not move forward. `last` outlives a
// reconnect, so the first rate after a gap is the average over that gap.
constexpr std::string_view kStatsviewJs = R"(// Wires the feed to the charts.
const memory = new Chart(document.getElementById("memory"), [{color: "#2a6f97"}, {color: "#a9d6e5"}]);
const cpu = new Chart(document.getElementById("cpu"), [{color: "#c1121f"}, {color: "#f4a261"}]);
const threads = new Chart(document.getElementById("threads"), [{color: "#588157"}, {color: "#6c757d"}]);
let last = null;
openFeed((s) => {
  memory.push([s.rss_bytes, s.vm_bytes]);
  document.getElementById("memory-now").textContent = "resident " + fmt.bytes(s.rss_bytes) + ", virtual " + fmt.bytes(s.vm_bytes);
  const dt = last ? (s.time - last.time) / 1000 : 0;
  const user = dt > 0 ? (s.cpu_user_seconds - last.cpu_user_seconds) / dt : 0;
  const sys = dt > 0 ? (s.cpu_system_seconds - last.cpu_system_seconds) / dt : 0;
  cpu.push([user, sys]);
  document.getElementById("cpu-now").textContent = "user " + fmt.seconds(s.cpu_user_seconds) + ", system " + fmt.seconds(s.cpu_system_seconds);
  threads.push([s.threads, s.open_fds]);
  document.getElementById("threads-now").textContent = s.threads + " threads, " + s.open_fds + " open descriptors";
  last = s;
}, (state) => { document.getElementById("state").textContent = state; });
)";

// A url() in a style sheet is resolved against the sheet, not the page, hence the "../" to get
// from css/ to fonts/. The variables set on :root are used by css/statsview.css.
constexpr std::string_view kThemeCss =
    R"(@font-face { font-family: "zelk-digits"; src: url("../fonts/digits.svg#digits") format("svg"); }
@font-face { font-family: "zelk-sans"; src: url("../fonts/sans.svg#sans") format("svg"); }
:root { --fg: #1b263b; --bg: #f8f9fa; --accent: #2a6f97; }
)";

constexpr std::string_view kStatsviewCss =
    R"(body { margin: 0; font-family: "zelk-sans", sans-serif; color: var(--fg); background: var(--bg); }
header { padding: 0.6em 1em; background: var(--accent); color: #fff; }
header img, h2 img { width: 1em; height: 1em; vertical-align: middle; }
#state { float: right; font-size: 0.9em; }
main { display: flex; flex-wrap: wrap; gap: 1em; padding: 1em; }
)";

constexpr std::string_view kChartCss =
    R"(section { background: #fff; border: 1px solid #dee2e6; border-radius: 4px; padding: 0.5em 1em; }
section h2 { font-size: 1em; margin: 0.2em 0; }
section p { font-family: "zelk-digits", monospace; margin: 0.2em 0; }
)";

constexpr std::string_view kDigitsFont = R"(<svg xmlns="http://www.w3.org/2000/svg"><defs>
<font id="digits" horiz-adv-x="500"><font-face font-family="zelk-digits" units-per-em="1000" ascent="800" descent="-200"/>
<glyph unicode="0" d="M100 0 H400 V700 H100 Z M160 60 V640 H340 V60 Z"/>
<glyph unicode="1" d="M220 0 H280 V700 H220 Z"/>
<glyph unicode="." d="M220 0 H280 V60 H220 Z"/>
</font></defs></svg>
)";

constexpr std::string_view kSansFont = R"(<svg xmlns="http://www.w3.org/2000/svg"><defs>
<font id="sans" horiz-adv-x="500"><font-face font-family="zelk-sans" units-per-em="1000" ascent="800" descent="-200"/>
<missing-glyph d="M50 0 H450 V700 H50 Z"/>
<glyph unicode=" " d=""/>
</font></defs></svg>
)";

constexpr std::string_view kCpuSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect x="3" y="3" width="10" height="10" fill="none" stroke="currentColor"/><rect x="6" y="6" width="4" height="4"/></svg>
)";
constexpr std::string_view kMemorySvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect x="1" y="5" width="14" height="6" fill="none" stroke="currentColor"/><path d="M4 11v3M8 11v3M12 11v3" stroke="currentColor"/></svg>
)";
constexpr std::string_view kThreadsSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><path d="M2 4h12M2 8h12M2 12h12" stroke="currentColor"/></svg>
)";

// Sorted by name so that a folder's list comes out in order.
constexpr std::array<Asset, 14> kAssets{{
    {"css/chart.css", kCss, kChartCss},
    {"css/statsview.css", kCss, kStatsviewCss},
    {"css/theme.css", kCss, kThemeCss},
    {"favicon.svg", kSvg, kFavicon},
    {"fonts/digits.svg", kSvg, kDigitsFont},
    {"fonts/sans.svg", kSvg, kSansFont},
    {"img/cpu.svg", kSvg, kCpuSvg},
    {"img/memory.svg", kSvg, kMemorySvg},
    {"img/threads.svg", kSvg, kThreadsSvg},
    {"index.html", kHtml, kIndex},
    {"js/chart.js", kJs, kChartJs},
    {"js/format.js", kJs, kFormatJs},
    {"js/socket.js", kJs, kSocketJs},
    {"js/statsview.js", kJs, kStatsviewJs},
}};

// Kept by hand beside kAssets: a new folder needs its name here to be listed and answered. Names
// end with "/", which the test for direct children in FolderList relies on; "" stands for the
// page's own folder.
constexpr std::array<std::string_view, 5> kFolders{"", "css/", "fonts/", "img/", "js/"};

// The list of what a folder holds directly, as links.
std::string FolderList(std::string_view folder) {
  std::string out = "<!DOCTYPE html>\n<pre>\n";
  auto link = [&out](std::string_view name) {
    out.append(fmt::format("<a href=\"{0}\">{0}</a>\n", name));
  };
  for (std::string_view sub : kFolders) {
    // A direct subfolder has its first "/" after the prefix as its very last character. With
    // folder "", "css/" has it at 3 = 4 - 0 - 1 and is listed, while a nested "img/a/" would have
    // it at 3 instead of 5 and is left out. The size test keeps a folder out of its own list.
    if (sub.size() > folder.size() && sub.starts_with(folder) &&
        sub.substr(folder.size()).find('/') == sub.size() - folder.size() - 1) {
      link(sub.substr(folder.size()));
    }
  }
  for (const Asset& a : kAssets) {
    // A file lies directly in the folder when no "/" is left after the prefix: for "js/",
    // "js/chart.js" leaves "chart.js". The shortened name is also the link, since the browser
    // resolves it against the folder's address.
    if (a.name.starts_with(folder) &&
        a.name.substr(folder.size()).find('/') == std::string_view::npos) {
      link(a.name.substr(folder.size()));
    }
  }
  out.append("</pre>\n");
  return out;
}

// The first number after `key` in /proc/self/status ("VmRSS:\t  1234 kB"), in kB.
uint64_t StatusField(std::string_view status, std::string_view key) {
  // Callers put a line break before the key, so a match can only begin at the start of a line and
  // not inside another field's name or value.
  const size_t at = status.find(key);
  if (at == std::string_view::npos) return 0;
  size_t i = at + key.size();
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  // from_chars stops at the first character that is no digit, such as the blank before "kB". It
  // leaves v untouched when there is no number or it does not fit, so both cases give 0.
  uint64_t v = 0;
  std::from_chars(status.data() + i, status.data() + status.size(), v);
  return v;
}

uint64_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Descriptors appear as plain numbers, so this leaves out just "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // The descriptor of the listing itself.
  return n > 0 ? n - 1 : 0;
}

// 3 s and 250000 µs give 3.25.
double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

// Built on the first call, which the language makes thread-safe for a function's static; the
// reference then stays valid until the program exits. The folders come first, then the files: 5 +
// 14 = 19 entries.
const std::vector<std::string>& StatsviewEntries() {
  static const std::vector<std::string> entries = [] {
    std::vector<std::string> out(kFolders.begin(), kFolders.end());
    for (const Asset& a : kAssets) out.emplace_back(a.name);
    return out;
  }();
  return entries;
}

// Names are compared exactly and no file is opened, so "js" without its slash or a path with ".."
// simply finds nothing.
std::optional<StatsviewFile> StatsviewLookup(std::string_view rel) {
  if (std::find(kFolders.begin(), kFolders.end(), rel) != kFolders.end()) {
    // The folder itself shows the page, as a file server shows a folder's index.html.
    if (rel.empty()) return StatsviewFile{std::string(kHtml), std::string(kIndex)};
    return StatsviewFile{std::string(kHtml), FolderList(rel)};
  }
  for (const Asset& a : kAssets) {
    if (a.name == rel) return StatsviewFile{std::string(a.content_type), std::string(a.body)};
  }
  return std::nullopt;
}

std::string StatsviewSample() {
  // A failed read becomes an empty text, in which no key is found, so the fields taken from it are
  // 0 and the sample is still produced.
  const std::string status = pkg::fileutils::ReadFile("/proc/self/status").value_or("");
  // Zeroed first, so that the CPU times read 0 if getrusage fails.
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The kernel's "kB" are units of 1024 bytes: 1234 kB is sent as 1263616. The thread count has no
  // unit and is passed on as it is.
  pkg::json::Writer w;
  w.BeginObject()
      .Field("time", static_cast<int64_t>(now.count()))
      .Field("rss_bytes", StatusField(status, "\nVmRSS:") * 1024)
      .Field("vm_bytes", StatusField(status, "\nVmSize:") * 1024)
      .Field("threads", StatusField(status, "\nThreads:"))
      .Field("open_fds", OpenDescriptors())
      .Field("cpu_user_seconds", Seconds(use.ru_utime))
      .Field("cpu_system_seconds", Seconds(use.ru_stime))
      .EndObject();
  // If the writer fails, the caller still gets text that parses as a JSON object.
  return std::move(w).Finish().value_or("{}");
}

}  // namespace zelk::mgmt::rest::server
