#include "pkg/hoststat/linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pkg/hoststat/kernel_files.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/context.h"

namespace zelk::pkg::hoststat {
namespace {

// The host's own name of the folder that Roots::dev stands for.
constexpr std::string_view kHostDev = "/dev";
// Links followed before a chain counts as a loop, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;

std::optional<uint64_t> ToU64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> ToI64(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ToDouble(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Unexpected BadLine(const std::string& path, std::string_view line) {
  return Failf("parsing {}: unexpected line \"{}\"", path, line);
}

Error TimedOut(std::string_view what) { return Wrapf(sync::DeadlineExceeded(), "{}: {}", what); }

// Kernel files answer at once, so a read only has to refuse to start once the deadline passed.
// The time-out's text is "<op> <subject>: context deadline exceeded".
Result<> Check(Deadline deadline, std::string_view op, std::string_view subject = {}) {
  if (deadline != kNoDeadline && Clock::now() >= deadline) {
    return Fail(TimedOut(subject.empty() ? std::string(op) : fmt::format("{} {}", op, subject)));
  }
  return {};
}

Result<std::string_view> ReadUnder(Deadline deadline, ReadBuffers::Lease& buf,
                                   const std::string& path) {
  if (auto ok = Check(deadline, "reading", path); !ok) return Fail(ok.error());
  return buf.Read(path, FileOf::kKernel);
}

// A line of a "<key>: <value>[ kB]" (meminfo) or "<key> <value>" (vmstat) table that a figure
// needs; the first line of the key counts.
struct TableKey {
  std::string_view key;
  std::optional<uint64_t> value{};
};

// Finds the wanted keys in a table whose values are in bytes where a "kB" unit follows. Every
// line must have the table's form.
Result<> ScanTable(std::string_view text, const std::string& path, std::span<TableKey> wanted) {
  for (std::string_view line : Lines(text)) {
    std::string_view f[3];
    const size_t n = SplitFields(line, f);
    if (n == 0) continue;
    if (n < 2 || n > 3) return BadLine(path, line);
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    auto v = ToU64(f[1]);
    if (!v) return BadLine(path, line);
    uint64_t value = *v;
    if (n == 3) {
      if (f[2] != "kB") return BadLine(path, line);
      value *= 1024;
    }
    for (TableKey& k : wanted) {
      if (k.key == key && !k.value) k.value = value;
    }
  }
  return {};
}

Result<uint64_t> Need(const TableKey& k, const std::string& path) {
  if (!k.value) return Failf("parsing {}: no \"{}\" line", path, k.key);
  return *k.value;
}

double Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100;
}

// Decodes the octal escapes (\040 for a blank, \011, \012, \134) of the mount table.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "<op>: <reason>" with the reason in lower case, as the path errors read.
Error SysError(std::string_view op, int err) {
  std::string reason = std::strerror(err);
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !std::isupper(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Errorf("{}: {}", op, reason);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), sep)) + 1);
  while (true) {
    size_t p = s.find(sep);
    out.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// The length of the link-layer address of an ARPHRD_* link type, as far as SIOCGIFHWADDR's 14
// bytes hold it; 0 for types without an address or with one too long for it.
size_t HardwareAddrLen(int type) {
  switch (type) {
    case ARPHRD_ETHER:
    case ARPHRD_EETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR:
    case ARPHRD_LOOPBACK:
    case ARPHRD_FDDI:
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return 6;
    case ARPHRD_TUNNEL:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return 4;
    default:
      return 0;
  }
}

Error NoInterface(std::string_view name) {
  return Error::Wrap(fmt::format("interface {}: no such network interface", name), NotFound());
}

// One statvfs on its helper thread, and what the calls waiting for it learn.
struct UsageCall {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  // A caller gave up on it: the mount may be hung, so later calls fail at once until it ends.
  bool abandoned = false;
  Result<UsageStat> result = Fail("statvfs did not run");
};

// The statvfs calls under way, by cleaned path; shared with their helper threads, which may
// outlive the reader. Lock order: UsageWaits::mu before UsageCall::mu.
struct UsageWaits {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<UsageCall>, std::less<>> running;
};

Result<UsageStat> UsageFrom(const std::string& path, const struct statvfs& st) {
  const uint64_t frsize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  UsageStat u;
  u.path = path;
  u.total = static_cast<uint64_t>(st.f_blocks) * frsize;
  u.free = static_cast<uint64_t>(st.f_bavail) * frsize;
  const uint64_t used_blocks = st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0;
  u.used = used_blocks * frsize;
  u.used_percent = Percent(u.used, u.used + u.free);
  u.inodes_total = st.f_files;
  u.inodes_free = st.f_ffree;
  u.inodes_used = st.f_files >= st.f_ffree ? st.f_files - st.f_ffree : 0;
  u.inodes_used_percent = Percent(u.inodes_used, u.inodes_total);
  return u;
}

using StatvfsFunc = std::function<int(const std::string&, struct statvfs*)>;
using UnameFunc = std::function<int(struct utsname*)>;

// A value of os-release: bare, or in single quotes taken as they are, or in double quotes where
// a backslash escapes the next character.
std::string OsReleaseValue(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) {
    v.remove_suffix(1);
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
    return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string out;
    v = v.substr(1, v.size() - 2);
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

// The KEY=value assignments of an os-release file; comments and other lines are skipped.
std::map<std::string, std::string, std::less<>> OsRelease(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view line : Lines(text)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[std::string(line.substr(0, eq))] = OsReleaseValue(line.substr(eq + 1));
  }
  return out;
}

std::string Lower(std::string s) { return stringutils::AsciiLower(s); }

void RunStatvfs(UsageCall& call, UsageWaits& waits, const StatvfsFunc& statvfs,
                const std::string& path, const std::string& key) {
  struct statvfs st {};
  Result<UsageStat> r = statvfs(path, &st) == 0 ? UsageFrom(path, st)
                                                : Fail(paths::PathError("statvfs", path, errno));
  {
    std::lock_guard lock(waits.mu);
    waits.running.erase(key);
  }
  std::lock_guard lock(call.mu);
  call.result = std::move(r);
  call.done = true;
  call.done_cv.notify_all();
}

// Reads a file of one process. The process may end at any moment: a file that is gone (or a
// process that is a zombie by now) fails with an error that Is(NotFound()).
Result<std::string_view> ReadProcFile(Deadline deadline, ReadBuffers::Lease& buf,
                                      const std::string& path) {
  if (auto ok = Check(deadline, "reading", path); !ok) return Fail(ok.error());
  return buf.Read(path, FileOf::kProcess);
}

}  // namespace

StatFigures ParseProcStatFigures(std::string_view text, ProcessStat& st, double ticks,
                                 uint64_t page_size) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return StatFigures::kTooFewFields;
  // Fields from the state on: index i is the kernel's field i + 3.
  std::string_view f[40];
  const size_t fields = SplitFields(Trim(text.substr(close + 1)), f);
  if (fields < 22 || f[0].size() != 1) return StatFigures::kTooFewFields;
  auto num = [&](size_t i) -> std::optional<int64_t> { return ToI64(f[i]); };
  auto ppid = num(1), ut = num(11), stime = num(12), cut = num(13), cst = num(14);
  auto start = ToU64(f[19]);
  auto rss = num(21);
  if (!ppid || !ut || !stime || !cut || !cst || !start || !rss) return StatFigures::kBadNumber;
  st.state = f[0][0];
  st.ppid = static_cast<int32_t>(*ppid);
  st.user = static_cast<double>(*ut) / ticks;
  st.system = static_cast<double>(*stime) / ticks;
  st.children_user = static_cast<double>(*cut) / ticks;
  st.children_system = static_cast<double>(*cst) / ticks;
  st.iowait = 0;
  if (fields > 39) {
    if (auto io = ToU64(f[39])) st.iowait = static_cast<double>(*io) / ticks;
  }
  st.start_ticks = *start;
  st.rss = *rss > 0 ? static_cast<uint64_t>(*rss) * page_size : 0;
  return StatFigures::kRead;
}

StatFigures ParseProcStatFigures(std::string_view text, ProcessStat& st) {
  return ParseProcStatFigures(text, st, TicksPerSecond(), PageSize());
}

namespace {

Result<ProcessStat> ParseProcStat(const std::string& path, std::string_view text, double ticks,
                                  uint64_t page_size, int64_t boot_time_ms) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Failf("parsing {}: no command name", path);
  }
  ProcessStat st;
  auto pid = ToI64(Trim(text.substr(0, open)));
  if (!pid) return Failf("parsing {}: bad pid", path);
  st.pid = static_cast<int32_t>(*pid);
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  switch (ParseProcStatFigures(text, st, ticks, page_size)) {
    case StatFigures::kTooFewFields:
      return Failf("parsing {}: too few fields", path);
    case StatFigures::kBadNumber:
      return Failf("parsing {}: bad number", path);
    case StatFigures::kRead:
      break;
  }
  st.create_time_ms =
      boot_time_ms + static_cast<int64_t>(static_cast<double>(st.start_ticks) * 1000 / ticks);
  return st;
}

Result<ProcessStatus> ParseProcStatus(const std::string& path, std::string_view text) {
  ProcessStatus out;
  for (std::string_view line : Lines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "Name") {
      // The name keeps its blanks; only the tab after the colon goes.
      while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
        value.remove_prefix(1);
      out.name = std::string(value);
    } else if (key == "PPid") {
      auto v = ToI64(Trim(value));
      if (!v) return BadLine(path, line);
      out.ppid = static_cast<int32_t>(*v);
    } else if (key == "Uid") {
      Fields fields(value);
      for (std::string_view field; fields.Next(field);) {
        auto v = ToU64(field);
        if (!v) return BadLine(path, line);
        out.uids.push_back(static_cast<uint32_t>(*v));
      }
    }
  }
  return out;
}

std::vector<std::string> SplitCmdline(std::string_view text) {
  std::vector<std::string> out;
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty()) return out;
  while (true) {
    size_t p = text.find('\0');
    out.emplace_back(text.substr(0, p));
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + 1);
  }
  return out;
}

Error NoSuchUser(uint32_t uid) {
  return Error::Wrap(fmt::format("user: unknown userid {}", uid), NotFound());
}

// Every mount of a mount table (<proc>/<pid>/mountinfo) in its order.
Result<std::vector<PartitionStat>> ParseMountTable(const std::string& path, std::string_view text) {
  std::vector<PartitionStat> out;
  out.reserve(CountLines(text));
  for (std::string_view line : Lines(text)) {
    // id parent major:minor root mount-point options [optional fields...] - type source super
    std::string_view f[6];
    Fields fields(line);
    size_t n = 0;
    while (n < 6 && fields.Next(f[n])) ++n;
    if (n == 0) continue;
    std::string_view type, source, next;
    bool dash = false;
    if (n == 6) {
      while (!dash && fields.Next(next)) dash = next == "-";
    }
    if (!dash || !fields.Next(type) || !fields.Next(source)) return BadLine(path, line);
    PartitionStat p;
    p.mountpoint = Unescape(f[4]);
    p.opts = Split(f[5], ',');
    p.fstype = Unescape(type);
    p.device = Unescape(source);
    out.push_back(std::move(p));
  }
  return out;
}

// The mount table as last read, kept for as long as the kernel reports no change to it. A mount
// table of procfs can be watched: poll(2) on a descriptor open on it gives POLLPRI once a file
// system was mounted, unmounted or remounted in its namespace since the descriptor was opened
// or last polled. A table that is no procfs file (a fixture tree) is never kept.
class mountWatch {
 public:
  // `paths`: the tables a listing reads, the first that can be opened being the one watched.
  explicit mountWatch(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  mountWatch(const mountWatch&) = delete;
  mountWatch& operator=(const mountWatch&) = delete;
  ~mountWatch() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The table kept, when the kernel has reported no change since it was read. Called before
  // every listing, so that the watch is open before the table is read: a change made while it
  // is read then shows at the next call.
  std::shared_ptr<const std::vector<PartitionStat>> Unchanged() {
    std::lock_guard lock(mu_);
    if (fd_ < 0) {
      if (!watchable_) return nullptr;
      for (const std::string& p : paths_) {
        fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) continue;
        struct statfs st {};
        if (::fstatfs(fd_, &st) == 0 && st.f_type == PROC_SUPER_MAGIC) {
          watched_ = &p;
        } else {
          ::close(fd_);
          fd_ = -1;
          watchable_ = false;
        }
        break;
      }
      return nullptr;
    }
    struct pollfd p {
      .fd = fd_, .events = POLLPRI, .revents = 0
    };
    // Changed, or the descriptor cannot tell: the listing reads the table again.
    if (::poll(&p, 1, 0) != 0) table_.reset();
    return table_;
  }

  // Keeps `table`, read from `path` after a call of Unchanged, when that is the table watched.
  void Keep(const std::string& path, std::shared_ptr<const std::vector<PartitionStat>> table) {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && watched_ != nullptr && *watched_ == path) table_ = std::move(table);
  }
  void Keep(const std::string& path, const std::vector<PartitionStat>& table) {
    if (Watches(path)) Keep(path, std::make_shared<const std::vector<PartitionStat>>(table));
  }

  // Whether a table read from `path` would be kept.
  bool Watches(const std::string& path) {
    std::lock_guard lock(mu_);
    return fd_ >= 0 && watched_ != nullptr && *watched_ == path;
  }

 private:
  const std::vector<std::string> paths_;
  std::mutex mu_;
  int fd_ = -1;
  const std::string* watched_ = nullptr;
  // False once the table turned out to be no procfs file.
  bool watchable_ = true;
  std::shared_ptr<const std::vector<PartitionStat>> table_;
};

// The kernel files that several operations read, which an instant reads once.
enum class keptFile : size_t { kStat, kMeminfo, kNetDev, kCount };

// What one instant of the reader keeps: the bytes of each kept file as read at its first need,
// and the socket its interface lookups go through.
struct instantFiles {
  instantFiles() = default;
  instantFiles(const instantFiles&) = delete;
  instantFiles& operator=(const instantFiles&) = delete;
  ~instantFiles() {
    if (socket >= 0) ::close(socket);
  }

  std::mutex mu;
  std::array<std::unique_ptr<ReadBuffers::Lease>, static_cast<size_t>(keptFile::kCount)> held;
  std::array<std::string_view, static_cast<size_t>(keptFile::kCount)> text;
  int socket = -1;
};

// A socket for the interface ioctls: AF_INET where the kernel has it, AF_UNIX otherwise.
int InterfaceSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

class LinuxReader : public Reader, public std::enable_shared_from_this<LinuxReader> {
 public:
  explicit LinuxReader(LinuxOptions options)
      : roots_(std::move(options.roots)),
        files_(roots_),
        statvfs_(options.statvfs
                     ? std::move(options.statvfs)
                     : [](const std::string& path,
                          struct statvfs* out) { return ::statvfs(path.c_str(), out); }),
        uname_(options.uname ? std::move(options.uname)
                             : [](struct utsname* out) { return ::uname(out); }),
        waits_(std::make_shared<UsageWaits>()),
        mounts_({files_.init_mountinfo, files_.self_mountinfo}) {}

  std::shared_ptr<const Reader> Instant() const override;

  Result<std::vector<CPUTimesStat>> CPUTimes(bool per_cpu, Deadline deadline) const override {
    return CPUTimesAt(nullptr, per_cpu, deadline);
  }

  // The operations over the kept files, from the instant `at`'s copies where it is not null.
  Result<std::vector<CPUTimesStat>> CPUTimesAt(instantFiles* at, bool per_cpu,
                                               Deadline deadline) const {
    const std::string& path = files_.stat;
    auto buf = buffers_.Take();
    auto text = KernelText(at, keptFile::kStat, deadline, buf);
    if (!text) return Fail(text.error());
    std::vector<CPUTimesStat> out;
    out.reserve(per_cpu ? CountLines(*text) : 1);
    for (std::string_view line : Lines(*text)) {
      if (!line.starts_with("cpu")) continue;
      std::string_view f[11];
      const size_t n = SplitFields(line, f);
      const bool total = f[0] == "cpu";
      if (total == per_cpu || (!total && !ToU64(f[0].substr(3)))) continue;
      // user nice system idle, then iowait irq softirq (2.6), steal (2.6.11), guest (2.6.24)
      // and guest_nice (2.6.33): older kernels write fewer.
      if (n < 5) return BadLine(path, line);
      double v[10] = {};
      for (size_t i = 1; i < n && i <= 10; ++i) {
        auto t = ToU64(f[i]);
        if (!t) return BadLine(path, line);
        v[i - 1] = static_cast<double>(*t) / TicksPerSecond();
      }
      out.push_back(CPUTimesStat{.cpu = std::string(f[0]),
                                 .user = v[0],
                                 .system = v[2],
                                 .idle = v[3],
                                 .nice = v[1],
                                 .iowait = v[4],
                                 .irq = v[5],
                                 .softirq = v[6],
                                 .steal = v[7],
                                 .guest = v[8],
                                 .guest_nice = v[9]});
      if (total) break;
    }
    if (out.empty()) return Failf("parsing {}: no {} line", path, per_cpu ? "\"cpuN\"" : "\"cpu\"");
    return out;
  }

  Result<LoadAvgStat> LoadAverage(Deadline deadline) const override {
    const std::string& path = files_.loadavg;
    auto buf = buffers_.Take();
    auto text = ReadUnder(deadline, buf, path);
    if (!text) return Fail(text.error());
    const std::string_view line = text->substr(0, text->find('\n'));
    std::string_view f[3];
    if (SplitFields(line, f) < 3) return BadLine(path, line);
    auto l1 = ToDouble(f[0]), l5 = ToDouble(f[1]), l15 = ToDouble(f[2]);
    if (!l1 || !l5 || !l15) return BadLine(path, line);
    return LoadAvgStat{.load1 = *l1, .load5 = *l5, .load15 = *l15};
  }

  Result<ProcessCountsStat> ProcessCounts(Deadline deadline) const override {
    return ProcessCountsAt(nullptr, deadline);
  }

  Result<ProcessCountsStat> ProcessCountsAt(instantFiles* at, Deadline deadline) const {
    const std::string& path = files_.stat;
    auto buf = buffers_.Take();
    auto text = KernelText(at, keptFile::kStat, deadline, buf);
    if (!text) return Fail(text.error());
    std::optional<int64_t> running, blocked;
    for (std::string_view line : Lines(*text)) {
      // Only the two lines wanted are split: the others of <proc>/stat ("intr", "softirq") run
      // to hundreds of fields.
      if (line.find("procs_") == std::string_view::npos) continue;
      std::string_view f[2];
      if (SplitFields(line, f) != 2 || (f[0] != "procs_running" && f[0] != "procs_blocked")) {
        continue;
      }
      auto n = ToI64(f[1]);
      if (!n) return BadLine(path, line);
      (f[0] == "procs_running" ? running : blocked) = *n;
    }
    if (!running) return Failf("parsing {}: no \"procs_running\" line", path);
    if (!blocked) return Failf("parsing {}: no \"procs_blocked\" line", path);
    return ProcessCountsStat{.procs_running = *running, .procs_blocked = *blocked};
  }

  Result<int64_t> PhysicalCores(Deadline deadline) const override {
    const std::string& cpus = files_.cpus;
    if (auto ok = Check(deadline, "reading", cpus); !ok) return Fail(ok.error());
    auto buf = buffers_.Take();
    // A CPU's place in the topology is its hardware's and stays while it is online, so the count
    // is kept for as long as the list of online CPUs reads the same.
    auto online_buf = buffers_.Take();
    std::string_view online;
    if (auto read = online_buf.Read(files_.cpus_online, FileOf::kKernel)) {
      online = Trim(*read);
      std::lock_guard lock(cores_mu_);
      if (cores_count_ && online == cores_online_) return *cores_count_;
    }
    // (package, die, core): core numbers repeat across packages, and on some hosts across the
    // dies of one package. The kernel writes each as a decimal number.
    std::vector<std::array<int64_t, 3>> cores;
    if (DIR* dir = ::opendir(cpus.c_str()); dir != nullptr) {
      cores.reserve(64);
      std::string& path = buf.Path();
      // The id in one topology file of the CPU; nullopt where it cannot be read.
      auto id = [&](std::string_view cpu, std::string_view file) -> std::optional<int64_t> {
        path.assign(cpu).append("/topology/").append(file);
        auto text = buf.ReadAt(::dirfd(dir), path, FileOf::kKernel);
        if (!text) return std::nullopt;
        return ToI64(Trim(*text));
      };
      while (const struct dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (!n.starts_with("cpu") || n.size() == 3 || !ToU64(n.substr(3))) continue;
        auto core = id(n, "core_id");
        auto package = id(n, "physical_package_id");
        // An offline CPU has no topology.
        if (!core || !package) continue;
        cores.push_back({*package, id(n, "die_id").value_or(-1), *core});
      }
      ::closedir(dir);
    }
    if (!cores.empty()) {
      std::sort(cores.begin(), cores.end());
      const int64_t count = std::unique(cores.begin(), cores.end()) - cores.begin();
      if (!online.empty()) {
        std::lock_guard lock(cores_mu_);
        cores_online_.assign(online);
        cores_count_ = count;
      }
      return count;
    }

    const std::string& path = files_.cpuinfo;
    auto text = ReadUnder(deadline, buf, path);
    if (!text) {
      return Failf("no CPU topology under {} and {}", cpus, text.error().Text());
    }
    std::optional<int64_t> package, core;
    auto flush = [&] {
      if (core) cores.push_back({package.value_or(-1), -1, *core});
      package.reset();
      core.reset();
    };
    for (std::string_view line : Lines(*text)) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        if (Trim(line).empty()) flush();
        continue;
      }
      const std::string_view key = Trim(line.substr(0, colon));
      if (key == "processor") flush();
      if (key == "physical id") package = ToI64(Trim(line.substr(colon + 1)));
      if (key == "core id") core = ToI64(Trim(line.substr(colon + 1)));
    }
    flush();
    if (cores.empty()) return Failf("no CPU topology under {} or in {}", cpus, path);
    std::sort(cores.begin(), cores.end());
    return std::unique(cores.begin(), cores.end()) - cores.begin();
  }

  Result<VirtualMemoryStat> VirtualMemory(Deadline deadline) const override {
    return VirtualMemoryAt(nullptr, deadline);
  }

  Result<VirtualMemoryStat> VirtualMemoryAt(instantFiles* at, Deadline deadline) const {
    const std::string& path = files_.meminfo;
    auto buf = buffers_.Take();
    auto text = KernelText(at, keptFile::kMeminfo, deadline, buf);
    if (!text) return Fail(text.error());
    enum { kTotal, kFree, kBuffers, kCached, kSReclaimable, kActive, kInactive, kAvailable };
    TableKey t[] = {{"MemTotal"},     {"MemFree"}, {"Buffers"},  {"Cached"},
                    {"SReclaimable"}, {"Active"},  {"Inactive"}, {"MemAvailable"}};
    if (auto ok = ScanTable(*text, path, t); !ok) return Fail(ok.error());
    auto total = Need(t[kTotal], path);
    if (!total) return Fail(total.error());
    auto free = Need(t[kFree], path);
    if (!free) return Fail(free.error());
    VirtualMemoryStat m;
    m.total = *total;
    m.free = *free;
    m.buffers = t[kBuffers].value.value_or(0);
    m.cached = t[kCached].value.value_or(0) + t[kSReclaimable].value.value_or(0);
    m.active = t[kActive].value.value_or(0);
    m.inactive = t[kInactive].value.value_or(0);
    m.wired = 0;
    // Kernels before 3.14 do not estimate what is available.
    m.available = t[kAvailable].value.value_or(m.free + m.buffers + m.cached);
    const uint64_t not_used = m.free + m.buffers + m.cached;
    m.used = m.total >= not_used ? m.total - not_used : m.total - std::min(m.total, m.free);
    m.used_percent = Percent(m.total >= m.available ? m.total - m.available : 0, m.total);
    return m;
  }

  Result<SwapMemoryStat> SwapMemory(Deadline deadline) const override {
    return SwapMemoryAt(nullptr, deadline);
  }

  Result<SwapMemoryStat> SwapMemoryAt(instantFiles* at, Deadline deadline) const {
    auto buf = buffers_.Take();
    const std::string& meminfo = files_.meminfo;
    auto mem = KernelText(at, keptFile::kMeminfo, deadline, buf);
    if (!mem) return Fail(mem.error());
    TableKey m[] = {{"SwapTotal"}, {"SwapFree"}};
    if (auto ok = ScanTable(*mem, meminfo, m); !ok) return Fail(ok.error());
    const std::string& vmstat = files_.vmstat;
    auto vm = ReadUnder(deadline, buf, vmstat);
    if (!vm) return Fail(vm.error());
    TableKey v[] = {{"pswpin"}, {"pswpout"}, {"pgfault"}};
    if (auto ok = ScanTable(*vm, vmstat, v); !ok) return Fail(ok.error());
    auto total = Need(m[0], meminfo);
    if (!total) return Fail(total.error());
    auto free = Need(m[1], meminfo);
    if (!free) return Fail(free.error());
    SwapMemoryStat s;
    s.total = *total;
    s.free = *free;
    s.used = s.total >= s.free ? s.total - s.free : 0;
    s.used_percent = Percent(s.used, s.total);
    s.pgin = v[0].value.value_or(0);
    s.pgout = v[1].value.value_or(0);
    s.sin = s.pgin * PageSize();
    s.sout = s.pgout * PageSize();
    s.pgfault = v[2].value.value_or(0);
    return s;
  }

  Result<std::vector<NetIOCountersStat>> NetIOCounters(bool per_interface,
                                                       Deadline deadline) const override {
    return NetIOCountersAt(nullptr, per_interface, deadline);
  }

  Result<std::vector<NetIOCountersStat>> NetIOCountersAt(instantFiles* at, bool per_interface,
                                                         Deadline deadline) const {
    const std::string& path = files_.net_dev;
    auto buf = buffers_.Take();
    auto text = KernelText(at, keptFile::kNetDev, deadline, buf);
    if (!text) return Fail(text.error());
    std::vector<NetIOCountersStat> out;
    out.reserve(per_interface ? CountLines(*text) : 1);
    NetIOCountersStat all{.name = "all"};
    size_t l = 0;
    for (std::string_view line : Lines(*text)) {
      // Two heading lines, their columns divided by "|", come first.
      if (l++ < 2 && line.find('|') != std::string_view::npos) continue;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        if (Trim(line).empty()) continue;
        return BadLine(path, line);
      }
      const std::string_view name = Trim(line.substr(0, colon));
      std::string_view f[16];
      if (name.empty() || SplitFields(line.substr(colon + 1), f) < 16) return BadLine(path, line);
      uint64_t n[16];
      for (size_t i = 0; i < 16; ++i) {
        auto v = ToU64(f[i]);
        if (!v) return BadLine(path, line);
        n[i] = *v;
      }
      all.bytes_sent += n[8];
      all.bytes_recv += n[0];
      all.packets_sent += n[9];
      all.packets_recv += n[1];
      all.errin += n[2];
      all.errout += n[10];
      all.dropin += n[3];
      all.dropout += n[11];
      if (!per_interface) continue;
      out.push_back(NetIOCountersStat{.name = std::string(name),
                                      .bytes_sent = n[8],
                                      .bytes_recv = n[0],
                                      .packets_sent = n[9],
                                      .packets_recv = n[1],
                                      .errin = n[2],
                                      .errout = n[10],
                                      .dropin = n[3],
                                      .dropout = n[11]});
    }
    if (!per_interface) out.push_back(std::move(all));
    return out;
  }

  Result<Interface> InterfaceByName(std::string_view name) const override {
    return InterfaceAt(nullptr, name);
  }

  // Through the instant's socket where `at` is not null (opened at its first lookup), otherwise
  // through one of its own.
  Result<Interface> InterfaceAt(instantFiles* at, std::string_view name) const {
    if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string_view::npos) {
      return Fail(NoInterface(name));
    }
    int fd = -1;
    if (at != nullptr) {
      std::lock_guard lock(at->mu);
      if (at->socket < 0) at->socket = InterfaceSocket();
      fd = at->socket;
    } else {
      fd = InterfaceSocket();
    }
    if (fd < 0) return Fail(SysError("socket", errno));
    struct ifreq req;
    auto call = [&](unsigned long op, std::string_view op_name) -> Result<> {
      std::memset(&req, 0, sizeof req);
      std::memcpy(req.ifr_name, name.data(), name.size());
      if (::ioctl(fd, op, &req) == 0) return {};
      const int err = errno;
      if (err == ENODEV || err == ENXIO) return Fail(NoInterface(name));
      return Fail(paths::PathError(fmt::format("ioctl {}", op_name), name, err));
    };
    Interface i;
    i.name = std::string(name);
    Result<> ok = call(SIOCGIFINDEX, "SIOCGIFINDEX");
    if (ok) {
      i.index = req.ifr_ifindex;
      ok = call(SIOCGIFFLAGS, "SIOCGIFFLAGS");
    }
    if (ok) {
      i.flags = static_cast<unsigned short>(req.ifr_flags);
      ok = call(SIOCGIFMTU, "SIOCGIFMTU");
    }
    if (ok) {
      i.mtu = req.ifr_mtu;
      ok = call(SIOCGIFHWADDR, "SIOCGIFHWADDR");
    }
    if (at == nullptr) ::close(fd);
    if (!ok) return Fail(ok.error());
    const size_t len = HardwareAddrLen(req.ifr_hwaddr.sa_family);
    const auto* bytes = reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data);
    i.hardware_addr.assign(bytes, bytes + len);
    return i;
  }

  Result<std::vector<PartitionStat>> Partitions(bool all, Deadline deadline) const override {
    if (auto ok = Check(deadline, "reading", files_.init_mountinfo); !ok) return Fail(ok.error());
    std::shared_ptr<const std::vector<PartitionStat>> table = mounts_.Unchanged();
    // The first process's table is the host's when <proc> is the host's; where it cannot be read
    // (a hidden process table) our own is the next best.
    auto buf = buffers_.Take();
    const std::string* path = &files_.init_mountinfo;
    std::string_view text;
    if (!table) {
      auto read = ReadUnder(deadline, buf, *path);
      if (!read && !read.error().Is(sync::DeadlineExceeded())) {
        if (auto second = ReadUnder(deadline, buf, files_.self_mountinfo)) {
          read = *second;
          path = &files_.self_mountinfo;
        }
      }
      if (!read) return Fail(read.error());
      text = *read;
    }

    // The file systems that live on a block device: the lines of <proc>/filesystems without
    // "nodev", one field each.
    auto types_buf = buffers_.Take();
    std::string_view types;
    if (!all) {
      auto read = ReadUnder(deadline, types_buf, files_.filesystems);
      if (!read) return Fail(read.error());
      types = *read;
    }
    // Split once: a host has a few dozen types and mounts. Where more types than there is room
    // for are listed, the text itself is searched for each mount.
    std::array<std::string_view, 128> block_types;
    size_t block_count = 0;
    bool all_types_held = true;
    for (std::string_view line : Lines(types)) {
      std::string_view f[1];
      if (SplitFields(line, f) != 1) continue;
      if (block_count == block_types.size()) {
        all_types_held = false;
        break;
      }
      block_types[block_count++] = f[0];
    }
    auto on_block_device = [&](std::string_view type) {
      if (all_types_held) {
        return std::find(block_types.begin(), block_types.begin() + block_count, type) !=
               block_types.begin() + block_count;
      }
      for (std::string_view line : Lines(types)) {
        std::string_view f[1];
        if (SplitFields(line, f) == 1 && f[0] == type) return true;
      }
      return false;
    };

    // The mounts just read, where they are not kept.
    std::vector<PartitionStat> read;
    if (!table) {
      auto parsed = ParseMountTable(*path, text);
      if (!parsed) return Fail(parsed.error());
      if (!mounts_.Watches(*path)) {
        read = std::move(*parsed);
      } else if (all) {
        mounts_.Keep(*path, *parsed);
        return std::move(*parsed);
      } else {
        table = std::make_shared<const std::vector<PartitionStat>>(std::move(*parsed));
        mounts_.Keep(*path, table);
      }
    }
    if (all && table) return *table;
    if (all) return read;
    const size_t count = table ? table->size() : read.size();
    std::vector<PartitionStat> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const PartitionStat& p = table ? (*table)[i] : read[i];
      // "fuseblk.ntfs" is of the type fuseblk.
      if (!on_block_device(std::string_view(p.fstype).substr(0, p.fstype.find('.')))) continue;
      if (table) {
        out.push_back(p);
      } else {
        out.push_back(std::move(read[i]));
      }
    }
    return out;
  }

  Result<UsageStat> Usage(std::string_view path_view, Deadline deadline) const override {
    const std::string path(path_view);
    const std::string what = "statvfs " + path;
    if (auto ok = Check(deadline, what); !ok) return Fail(ok.error());
    // Calls for one mount share the statvfs under way: a second one never starts while the
    // first still runs, so a hung mount holds one thread however often it is asked.
    const std::string key = paths::Clean(path);
    std::shared_ptr<UsageCall> call;
    bool start = false;
    {
      std::lock_guard lock(waits_->mu);
      auto it = waits_->running.find(key);
      if (it != waits_->running.end()) {
        call = it->second;
        std::lock_guard call_lock(call->mu);
        if (call->abandoned) {
          return Fail(TimedOut(what + ": an earlier read of it is still waiting"));
        }
      } else {
        call = std::make_shared<UsageCall>();
        waits_->running.emplace(key, call);
        start = true;
      }
    }
    if (start) {
      try {
        recovery::GoDetached("hoststat-statvf", log::Entry(),
                             [call, waits = waits_, statvfs = statvfs_, path, key] {
                               RunStatvfs(*call, *waits, statvfs, path, key);
                             });
      } catch (const std::system_error& e) {
        Error err = Errorf("{}: cannot start a thread: {}", what, e.what());
        std::lock_guard lock(waits_->mu);
        waits_->running.erase(key);
        return Fail(err);
      }
    }
    std::unique_lock lock(call->mu);
    if (deadline == kNoDeadline) {
      call->done_cv.wait(lock, [&] { return call->done; });
    } else {
      call->done_cv.wait_until(lock, deadline, [&] { return call->done; });
    }
    if (!call->done) {
      call->abandoned = true;
      return Fail(TimedOut(what));
    }
    Result<UsageStat> result = call->result;
    if (result) result->path = path;
    return result;
  }

  Result<std::map<std::string, IOCountersStat>> IOCounters(Deadline deadline) const override {
    const std::string& path = files_.diskstats;
    auto buf = buffers_.Take();
    auto text = ReadUnder(deadline, buf, path);
    if (!text) return Fail(text.error());
    std::map<std::string, IOCountersStat> out;
    for (std::string_view line : Lines(*text)) {
      // major minor name, then eleven counters (more on newer kernels: discards, flushes).
      // Partitions of 2.6.25 and older kernels have four counters only and are not reported.
      std::string_view f[14];
      if (SplitFields(line, f) < 14) continue;
      uint64_t n[11];
      for (size_t i = 0; i < 11; ++i) {
        auto v = ToU64(f[3 + i]);
        if (!v) return BadLine(path, line);
        n[i] = *v;
      }
      std::string name(f[2]);
      out[name] = IOCountersStat{.name = name,
                                 .read_count = n[0],
                                 .merged_read_count = n[1],
                                 .write_count = n[4],
                                 .merged_write_count = n[5],
                                 .read_bytes = n[2] * 512,
                                 .write_bytes = n[6] * 512,
                                 .read_time = n[3],
                                 .write_time = n[7],
                                 .io_time = n[9],
                                 .weighted_io = n[10]};
    }
    return out;
  }

  Result<std::vector<DiskLink>> DiskLinks(std::string_view kind) const override {
    if (kind.empty() || kind == "." || kind == ".." || kind.find('/') != std::string_view::npos ||
        kind.find('\0') != std::string_view::npos) {
      return Failf("invalid disk identifier kind \"{}\"", kind);
    }
    const std::string dir = roots_.dev + "/disk/" + std::string(kind);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      const int err = errno;
      Error e = paths::PathError("stat", dir, err);
      if (err == ENOENT || err == ENOTDIR) return Fail(Error::Wrap(e.Text(), NotFound()));
      return Fail(e);
    }
    auto entries = paths::ReadDir(dir);
    if (!entries) return Fail(entries.error());
    const std::string host_dir = std::string(kHostDev) + "/disk/" + std::string(kind);
    std::vector<DiskLink> out;
    for (const auto& e : *entries) {
      const std::string host_path = host_dir + "/" + e.name;
      std::string real = dir + "/" + e.name;
      struct stat est {};
      if (::lstat(real.c_str(), &est) != 0 || S_ISDIR(est.st_mode)) continue;
      auto device = Resolve(host_path);
      if (!device) continue;
      out.push_back(DiskLink{.name = e.name, .path = host_path, .device = std::move(*device)});
    }
    return out;
  }

  Result<HostInfoStat> HostInfo(Deadline deadline) const override {
    if (auto ok = Check(deadline, "reading the host's identity"); !ok) return Fail(ok.error());
    struct utsname u {};
    if (uname_(&u) != 0) return Fail(SysError("uname", errno));
    HostInfoStat h;
    h.hostname = u.nodename;
    h.os = Lower(u.sysname);
    h.kernel_version = u.release;
    const std::string& path = files_.os_release;
    auto buf = buffers_.Take();
    auto text = ReadUnder(deadline, buf, path);
    if (!text) {
      // A host without os-release only leaves its platform unnamed.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return h;
      return Fail(text.error());
    }
    auto release = OsRelease(*text);
    if (auto it = release.find("ID"); it != release.end()) h.platform = it->second;
    if (auto it = release.find("VERSION_ID"); it != release.end()) h.platform_version = it->second;
    return h;
  }

  Result<std::vector<CPUInfoStat>> CPUInfo(Deadline deadline) const override {
    const std::string& path = files_.cpuinfo;
    auto buf = buffers_.Take();
    auto text = ReadUnder(deadline, buf, path);
    if (!text) return Fail(text.error());
    std::vector<CPUInfoStat> out;
    std::vector<bool> has_mhz;
    for (std::string_view line : Lines(*text)) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = Trim(line.substr(0, colon));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (key == "processor") {
        auto n = ToI64(value);
        if (!n) return BadLine(path, line);
        out.push_back(CPUInfoStat{.cpu = static_cast<int>(*n), .cores = 1});
        has_mhz.push_back(false);
        continue;
      }
      // Lines before the first "processor" (some architectures write a header) belong to no CPU.
      if (out.empty()) continue;
      CPUInfoStat& c = out.back();
      if (key == "model name") {
        c.model_name = std::string(value);
      } else if (key == "cpu family") {
        c.family = std::string(value);
      } else if (key == "model") {
        c.model = std::string(value);
      } else if (key == "cpu cores") {
        auto n = ToI64(value);
        if (!n) return BadLine(path, line);
        c.cores = static_cast<int>(*n);
      } else if (key == "cpu MHz") {
        auto mhz = ToDouble(value);
        if (!mhz) return BadLine(path, line);
        c.mhz = *mhz;
        has_mhz.back() = true;
      }
    }
    if (out.empty()) return Failf("parsing {}: no \"processor\" line", path);
    // Architectures whose cpuinfo has no clock: the highest one cpufreq knows, in kHz.
    for (size_t i = 0; i < out.size(); ++i) {
      if (has_mhz[i]) continue;
      std::string& freq = buf.Path();
      freq.clear();
      fmt::format_to(std::back_inserter(freq), "{}/cpu{}/cpufreq/cpuinfo_max_freq", files_.cpus,
                     out[i].cpu);
      auto khz = buf.Read(freq, FileOf::kKernel);
      if (!khz) continue;
      if (auto v = ToDouble(Trim(*khz))) out[i].mhz = *v / 1000;
    }
    return out;
  }

  Result<std::vector<int32_t>> Pids(Deadline deadline) const override {
    if (auto ok = Check(deadline, "listing", roots_.proc); !ok) return Fail(ok.error());
    auto entries = paths::ReadDir(roots_.proc);
    if (!entries) return Fail(entries.error());
    std::vector<int32_t> out;
    for (const auto& e : *entries) {
      if (e.name.empty() || e.name.size() > 10) continue;
      auto v = ToI64(e.name);
      if (!v || *v <= 0 || *v > INT32_MAX) continue;
      out.push_back(static_cast<int32_t>(*v));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Result<ProcessStat> ProcStat(int32_t pid, Deadline deadline) const override {
    auto buf = buffers_.Take();
    const std::string& path = ProcessFile(buf, pid, "stat");
    auto text = ReadProcFile(deadline, buf, path);
    if (!text) return Fail(text.error());
    auto boot = BootTime(deadline);
    if (!boot) return Fail(boot.error());
    return ParseProcStat(path, *text, TicksPerSecond(), PageSize(), *boot);
  }

  Result<ProcessStatus> ProcStatus(int32_t pid, Deadline deadline) const override {
    auto buf = buffers_.Take();
    const std::string& path = ProcessFile(buf, pid, "status");
    auto text = ReadProcFile(deadline, buf, path);
    if (!text) return Fail(text.error());
    return ParseProcStatus(path, *text);
  }

  Result<std::string> ProcComm(int32_t pid, Deadline deadline) const override {
    auto buf = buffers_.Take();
    auto text = ReadProcFile(deadline, buf, ProcessFile(buf, pid, "comm"));
    if (!text) return Fail(text.error());
    if (text->ends_with('\n')) text->remove_suffix(1);
    return std::string(*text);
  }

  Result<std::vector<std::string>> ProcCmdline(int32_t pid, Deadline deadline) const override {
    auto buf = buffers_.Take();
    auto text = ReadProcFile(deadline, buf, ProcessFile(buf, pid, "cmdline"));
    if (!text) return Fail(text.error());
    return SplitCmdline(*text);
  }

  Result<std::string> UserName(uint32_t uid, Deadline deadline) const override {
    if (roots_.etc != "/etc") {
      const std::string& path = files_.passwd;
      auto buf = buffers_.Take();
      auto text = ReadUnder(deadline, buf, path);
      if (!text) return Fail(text.error());
      for (std::string_view line : Lines(*text)) {
        // name:password:uid:...
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, first);
        if (name.empty() || name.starts_with('#')) continue;
        auto v = ToU64(line.substr(second + 1, line.find(':', second + 1) - second - 1));
        if (v && *v == uid) return std::string(name);
      }
      return Fail(NoSuchUser(uid));
    }
    if (auto ok = Check(deadline, "looking up user"); !ok) return Fail(ok.error());
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    while (true) {
      struct passwd pw {};
      struct passwd* found = nullptr;
      int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
      if (err == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (err != 0) return Fail(SysError(fmt::format("looking up userid {}", uid), err));
      if (found == nullptr) return Fail(NoSuchUser(uid));
      return std::string(pw.pw_name);
    }
  }

 private:
  const std::string& PathOf(keptFile file) const {
    switch (file) {
      case keptFile::kStat:
        return files_.stat;
      case keptFile::kMeminfo:
        return files_.meminfo;
      case keptFile::kNetDev:
      case keptFile::kCount:
        break;
    }
    return files_.net_dev;
  }

  // The text of `file`: the instant's copy where `at` is not null (read at the instant's first
  // need of it, outside its lock; of two first reads at once the one kept first counts for
  // both), otherwise read now into `buf`.
  Result<std::string_view> KernelText(instantFiles* at, keptFile file, Deadline deadline,
                                      ReadBuffers::Lease& buf) const {
    const std::string& path = PathOf(file);
    if (at == nullptr) return ReadUnder(deadline, buf, path);
    if (auto ok = Check(deadline, "reading", path); !ok) return Fail(ok.error());
    const size_t i = static_cast<size_t>(file);
    {
      std::lock_guard lock(at->mu);
      if (at->held[i] != nullptr) return at->text[i];
    }
    auto lease = std::unique_ptr<ReadBuffers::Lease>(new ReadBuffers::Lease(buffers_.Take()));
    auto text = lease->Read(path, FileOf::kKernel);
    if (!text) return Fail(text.error());
    std::lock_guard lock(at->mu);
    if (at->held[i] == nullptr) {
      at->text[i] = *text;
      at->held[i] = std::move(lease);
    }
    return at->text[i];
  }

  // The boot time in ms since the epoch. It never changes while the host runs: read once, on
  // first need, so that creation times of one process always come out the same. "btime" is cut
  // to whole seconds; the uptime of <proc>/uptime, taken from the clock now, gives the fraction
  // as long as it agrees with btime (it does not for a file tree that is no live host).
  Result<int64_t> BootTime(Deadline deadline) const {
    {
      std::lock_guard lock(boot_mu_);
      if (boot_time_) return *boot_time_;
    }
    const std::string& path = files_.stat;
    auto buf = buffers_.Take();
    auto text = ReadUnder(deadline, buf, path);
    if (!text) return Fail(text.error());
    std::optional<int64_t> btime;
    for (std::string_view line : Lines(*text)) {
      if (line.find("btime") == std::string_view::npos) continue;
      std::string_view f[2];
      if (SplitFields(line, f) == 2 && f[0] == "btime") {
        auto v = ToI64(f[1]);
        if (!v) return BadLine(path, line);
        btime = *v * 1000;
        break;
      }
    }
    if (!btime) return Failf("parsing {}: no \"btime\" line", path);
    int64_t boot = *btime;
    if (auto up = buf.Read(files_.uptime, FileOf::kKernel)) {
      std::string_view f[1];
      if (SplitFields(*up, f) > 0) {
        if (auto secs = ToDouble(f[0])) {
          const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
          const int64_t refined = now - static_cast<int64_t>(*secs * 1000);
          if (refined >= *btime - 50 && refined < *btime + 1050) boot = refined;
        }
      }
    }
    std::lock_guard lock(boot_mu_);
    if (!boot_time_) boot_time_ = boot;
    return *boot_time_;
  }

  // The real path of a path the host names: below /dev it lies under the <dev> root; elsewhere
  // it is the reader's own file system.
  std::string RealPath(const std::string& host_path) const {
    if (host_path == kHostDev) return roots_.dev;
    if (host_path.starts_with(std::string(kHostDev) + "/")) {
      return roots_.dev + host_path.substr(kHostDev.size());
    }
    return host_path;
  }

  // Follows the links from `host_path` to the file they finally name, in the host's names;
  // std::nullopt when a link leads nowhere or the chain does not end.
  std::optional<std::string> Resolve(std::string host_path) const {
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
      const std::string real = RealPath(host_path);
      struct stat st {};
      if (::lstat(real.c_str(), &st) != 0) return std::nullopt;
      if (!S_ISLNK(st.st_mode)) return host_path;
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t n = ::readlink(real.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
      target.resize(static_cast<size_t>(n));
      host_path =
          paths::IsAbs(target) ? paths::Clean(target) : paths::Join(paths::Dir(host_path), target);
    }
    return std::nullopt;
  }

  // The path of a file of process `pid`, built in the lease's path text.
  const std::string& ProcessFile(ReadBuffers::Lease& buf, int32_t pid,
                                 std::string_view file) const {
    std::string& path = buf.Path();
    path.clear();
    fmt::format_to(std::back_inserter(path), "{}/{}/{}", roots_.proc, pid, file);
    return path;
  }

  // The paths of the files read on every collection, made once.
  struct paths_of {
    explicit paths_of(const Roots& r)
        : stat(r.proc + "/stat"),
          loadavg(r.proc + "/loadavg"),
          meminfo(r.proc + "/meminfo"),
          vmstat(r.proc + "/vmstat"),
          net_dev(r.proc + "/net/dev"),
          diskstats(r.proc + "/diskstats"),
          init_mountinfo(r.proc + "/1/mountinfo"),
          self_mountinfo(r.proc + "/self/mountinfo"),
          filesystems(r.proc + "/filesystems"),
          cpuinfo(r.proc + "/cpuinfo"),
          uptime(r.proc + "/uptime"),
          cpus(r.sys + "/devices/system/cpu"),
          cpus_online(cpus + "/online"),
          os_release(r.etc + "/os-release"),
          passwd(r.etc + "/passwd") {}
    std::string stat, loadavg, meminfo, vmstat, net_dev, diskstats, init_mountinfo, self_mountinfo,
        filesystems, cpuinfo, uptime, cpus, cpus_online, os_release, passwd;
  };

  Roots roots_;
  paths_of files_;
  StatvfsFunc statvfs_;
  UnameFunc uname_;
  std::shared_ptr<UsageWaits> waits_;
  // The buffers every read of a file goes through, kept from one read to the next.
  mutable ReadBuffers buffers_;
  mutable mountWatch mounts_;
  // The physical cores counted last, and the list of online CPUs they were counted for.
  mutable std::mutex cores_mu_;
  mutable std::string cores_online_;
  mutable std::optional<int64_t> cores_count_;
  mutable std::mutex boot_mu_;
  mutable std::optional<int64_t> boot_time_;
};

// One instant of a LinuxReader (Reader::Instant).
class instantReader final : public Reader {
 public:
  explicit instantReader(std::shared_ptr<const LinuxReader> base) : base_(std::move(base)) {}

  Result<std::vector<CPUTimesStat>> CPUTimes(bool per_cpu, Deadline deadline) const override {
    return base_->CPUTimesAt(&files_, per_cpu, deadline);
  }
  Result<LoadAvgStat> LoadAverage(Deadline deadline) const override {
    return base_->LoadAverage(deadline);
  }
  Result<ProcessCountsStat> ProcessCounts(Deadline deadline) const override {
    return base_->ProcessCountsAt(&files_, deadline);
  }
  Result<int64_t> PhysicalCores(Deadline deadline) const override {
    return base_->PhysicalCores(deadline);
  }
  Result<VirtualMemoryStat> VirtualMemory(Deadline deadline) const override {
    return base_->VirtualMemoryAt(&files_, deadline);
  }
  Result<SwapMemoryStat> SwapMemory(Deadline deadline) const override {
    return base_->SwapMemoryAt(&files_, deadline);
  }
  Result<std::vector<NetIOCountersStat>> NetIOCounters(bool per_interface,
                                                       Deadline deadline) const override {
    return base_->NetIOCountersAt(&files_, per_interface, deadline);
  }
  Result<Interface> InterfaceByName(std::string_view name) const override {
    return base_->InterfaceAt(&files_, name);
  }
  Result<std::vector<PartitionStat>> Partitions(bool all, Deadline deadline) const override {
    return base_->Partitions(all, deadline);
  }
  Result<UsageStat> Usage(std::string_view path, Deadline deadline) const override {
    return base_->Usage(path, deadline);
  }
  Result<std::map<std::string, IOCountersStat>> IOCounters(Deadline deadline) const override {
    return base_->IOCounters(deadline);
  }
  Result<std::vector<DiskLink>> DiskLinks(std::string_view kind) const override {
    return base_->DiskLinks(kind);
  }
  Result<HostInfoStat> HostInfo(Deadline deadline) const override {
    return base_->HostInfo(deadline);
  }
  Result<std::vector<CPUInfoStat>> CPUInfo(Deadline deadline) const override {
    return base_->CPUInfo(deadline);
  }
  Result<std::vector<int32_t>> Pids(Deadline deadline) const override {
    return base_->Pids(deadline);
  }
  Result<ProcessStat> ProcStat(int32_t pid, Deadline deadline) const override {
    return base_->ProcStat(pid, deadline);
  }
  Result<ProcessStatus> ProcStatus(int32_t pid, Deadline deadline) const override {
    return base_->ProcStatus(pid, deadline);
  }
  Result<std::string> ProcComm(int32_t pid, Deadline deadline) const override {
    return base_->ProcComm(pid, deadline);
  }
  Result<std::vector<std::string>> ProcCmdline(int32_t pid, Deadline deadline) const override {
    return base_->ProcCmdline(pid, deadline);
  }
  Result<std::string> UserName(uint32_t uid, Deadline deadline) const override {
    return base_->UserName(uid, deadline);
  }

 private:
  // Before files_: the leases files_ holds go back to the base's pool.
  std::shared_ptr<const LinuxReader> base_;
  mutable instantFiles files_;
};

std::shared_ptr<const Reader> LinuxReader::Instant() const {
  return std::make_shared<instantReader>(shared_from_this());
}

}  // namespace

std::shared_ptr<Reader> NewLinuxReader(LinuxOptions options) {
  return std::make_shared<LinuxReader>(std::move(options));
}

double TicksPerSecond() {
  static const double ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return ticks;
}

uint64_t PageSize() {
  static const uint64_t size = [] {
    long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<uint64_t>(s) : uint64_t{4096};
  }();
  return size;
}

}  // namespace zelk::pkg::hoststat
