#include "pkg/httpserver/pprof.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"

namespace zelk::pkg::httpserver {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

struct Page {
  std::string_view path;
  std::string_view description;
};

// The named profiles the index lists and serves.
constexpr Page kProfiles[] = {
    {"block", "threads waiting in the kernel, with what they wait on"},
    {"heap", "memory use of the process and of its allocator"},
    {"threadcreate", "how many threads the process has created and runs"},
    {"threads", "every thread of the process with its name and state"},
};

constexpr std::string_view kRoutes[] = {
    "/debug/pprof/",        "/debug/pprof/block",        "/debug/pprof/threads",
    "/debug/pprof/heap",    "/debug/pprof/threadcreate", "/debug/pprof/cmdline",
    "/debug/pprof/profile", "/debug/pprof/symbol",       "/debug/pprof/trace"};

bool IsRoute(std::string_view path) {
  return std::find(std::begin(kRoutes), std::end(kRoutes), path) != std::end(kRoutes);
}

// The text of a /proc file, or "" when it cannot be read (a thread may end while it is listed).
std::string ReadText(const std::string& path) {
  auto text = pkg::fileutils::ReadFile(path);
  return text ? *text : std::string();
}

struct ThreadInfo {
  std::string tid, name, state, wchan;
  long utime = 0, stime = 0;  // clock ticks
};

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    ThreadInfo t;
    t.tid = tid;
    const std::string base = "/proc/self/task/" + tid;
    t.name = ReadText(base + "/comm");
    if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    t.wchan = ReadText(base + "/wchan");
    const std::string stat = ReadText(base + "/stat");
    // The fields after the parenthesised name: state is the first, utime and stime the 12th and
    // 13th.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 1));
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      if (!f.empty()) t.state = f[0];
      if (f.size() > 12) {
        t.utime = std::atol(f[11].c_str());
        t.stime = std::atol(f[12].c_str());
      }
    }
    out.push_back(std::move(t));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
    return std::atol(a.tid.c_str()) < std::atol(b.tid.c_str());
  });
  return out;
}

std::string ThreadsPage(bool blocked_only) {
  std::string out;
  for (const ThreadInfo& t : Threads()) {
    if (blocked_only && t.state != "S" && t.state != "D") continue;
    out += fmt::format("{}\t{}\t{}\t{}\n", t.tid, t.name, t.state, t.wchan.empty() ? "-" : t.wchan);
  }
  return out;
}

std::string HeapPage() {
  std::string out;
  std::istringstream status(ReadText("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss")) out += line + "\n";
  }
  const HeapFigures heap = ReadHeapFigures();
  out += fmt::format("malloc arena: {}\nmalloc in use: {}\nmalloc free: {}\nmmap: {}\n", heap.arena,
                     heap.in_use, heap.free, heap.mmap);
  return out;
}

// Waits `seconds` unless the server stops first; false when it stopped.
bool Window(int64_t seconds, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, std::chrono::seconds(seconds), [] { return false; });
  return !stop.stop_requested();
}

int64_t SecondsParam(const std::string& query, int64_t fallback) {
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    std::string item =
        query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (item.starts_with("seconds=")) {
      int64_t v = std::atoll(item.c_str() + 8);
      if (v > 0) return std::min<int64_t>(v, 300);
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return fallback;
}

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

HttpResponse Text(std::string body, int status = 200) {
  return HttpResponse{.status = status, .headers = {}, .body = std::move(body)};
}

HttpResponse Serve(const HttpRequest& req, std::stop_token stop) {
  const std::string& path = req.path;
  if (path == kPrefix) {
    std::string body =
        "<html><head><title>/debug/pprof/</title></head><body>\n/debug/pprof/<br>\n<br>\n";
    for (const Page& p : kProfiles) {
      body += fmt::format("<a href=\"{}\">{}</a>: {}<br>\n", p.path, p.path, p.description);
    }
    body +=
        "<a href=\"cmdline\">cmdline</a>: the command line<br>\n"
        "<a href=\"profile?seconds=30\">profile</a>: CPU time used over a window<br>\n"
        "<a href=\"symbol\">symbol</a>: names of program addresses<br>\n"
        "<a href=\"trace?seconds=1\">trace</a>: CPU time of each thread over a window<br>\n"
        "</body></html>\n";
    return HttpResponse{.status = 200,
                        .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                        .body = std::move(body)};
  }
  const std::string_view name = std::string_view(path).substr(kPrefix.size());
  if (name == "cmdline") {
    std::string cmdline = ReadText("/proc/self/cmdline");
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    return Text(std::move(cmdline));
  }
  if (name == "threads") return Text(ThreadsPage(false));
  if (name == "block") return Text(ThreadsPage(true));
  if (name == "threadcreate") return Text(fmt::format("threads: {}\n", Threads().size()));
  if (name == "heap") return Text(HeapPage());
  if (name == "symbol") {
    if (req.query.empty()) return Text("num_symbols: 1\n");
    std::string out;
    std::string_view q = req.query;
    while (!q.empty()) {
      size_t plus = q.find('+');
      std::string item(q.substr(0, plus));
      q = plus == std::string_view::npos ? std::string_view() : q.substr(plus + 1);
      void* addr = reinterpret_cast<void*>(std::strtoull(item.c_str(), nullptr, 0));
      Dl_info info{};
      if (addr != nullptr && dladdr(addr, &info) != 0 && info.dli_sname != nullptr) {
        out += fmt::format("{}\t{}\n", item, info.dli_sname);
      }
    }
    return Text(std::move(out));
  }
  if (name == "profile") {
    const int64_t seconds = SecondsParam(req.query, 30);
    const double before = CpuSeconds(RUSAGE_SELF);
    if (!Window(seconds, stop)) return Text("the server stopped\n", 503);
    return Text(fmt::format("cpu seconds used over {}s: {:.3f}\n", seconds,
                            CpuSeconds(RUSAGE_SELF) - before));
  }
  if (name == "trace") {
    const int64_t seconds = SecondsParam(req.query, 1);
    std::map<std::string, ThreadInfo> before;
    for (ThreadInfo& t : Threads()) before.emplace(t.tid, std::move(t));
    if (!Window(seconds, stop)) return Text("the server stopped\n", 503);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::string out = fmt::format("cpu seconds per thread over {}s:\n", seconds);
    for (const ThreadInfo& t : Threads()) {
      long used = t.utime + t.stime;
      if (auto it = before.find(t.tid); it != before.end())
        used -= it->second.utime + it->second.stime;
      out += fmt::format("{}\t{}\t{:.2f}\n", t.tid, t.name, static_cast<double>(used) / tick);
    }
    return Text(std::move(out));
  }
  return Text("404 page not found\n", 404);
}

}  // namespace

// The figures of the allocator the program runs on. A program built with jemalloc (the build's
// ZELK_MALLOC) has its mallctl, and the C library's own heap then stays empty; other programs,
// the tests and sanitizer builds among them, report the C library's.
HeapFigures ReadHeapFigures() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl != nullptr) {
    uint64_t epoch = 1;
    size_t epoch_size = sizeof(epoch);
    mallctl("epoch", &epoch, &epoch_size, &epoch, epoch_size);  // refreshes the statistics
    auto read = [&](const char* name) {
      size_t value = 0;
      size_t size = sizeof(value);
      return mallctl(name, &value, &size, nullptr, 0) == 0 ? value : 0;
    };
    const size_t allocated = read("stats.allocated");
    const size_t active = std::max(read("stats.active"), allocated);
    const size_t mapped = std::max(read("stats.mapped"), active);
    return {
        .arena = active, .in_use = allocated, .free = active - allocated, .mmap = mapped - active};
  }
  struct mallinfo2 mi = mallinfo2();
  return {.arena = mi.arena, .in_use = mi.uordblks, .free = mi.fordblks, .mmap = mi.hblkhd};
}

bool IsProfilingPath(std::string_view path) {
  return path == "/debug/pprof" || path.starts_with(kPrefix);
}

HttpResponse ProfilingPages(const HttpRequest& req, std::stop_token stop) {
  const std::string& path = req.path;
  if (IsRoute(path)) {
    if (req.method == "GET") return Serve(req, std::move(stop));
    if (req.method == "OPTIONS") {
      return HttpResponse{.status = 200, .headers = {{"Allow", "GET, OPTIONS"}}, .body = ""};
    }
    return HttpResponse{
        .status = 405, .headers = {{"Allow", "GET, OPTIONS"}}, .body = "Method Not Allowed\n"};
  }
  // A path one slash away from a page, or one that cleans up to a page, is sent there.
  std::string fixed;
  if (path.ends_with('/') && IsRoute(path.substr(0, path.size() - 1))) {
    fixed = path.substr(0, path.size() - 1);
  } else if (IsRoute(path + "/")) {
    fixed = path + "/";
  } else {
    std::string clean = pkg::paths::Clean(path);
    if (path.ends_with('/') && clean != "/") clean += "/";
    if (IsRoute(clean)) fixed = clean;
  }
  if (!fixed.empty() && req.method != "CONNECT") {
    if (!req.query.empty()) fixed += "?" + req.query;
    const int status = req.method == "GET" ? 301 : 308;
    return HttpResponse{.status = status,
                        .headers = {{"Location", fixed}},
                        .body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", fixed)};
  }
  return Text("404 page not found\n", 404);
}

}  // namespace zelk::pkg::httpserver
