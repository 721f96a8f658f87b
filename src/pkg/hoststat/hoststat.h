// The host statistics reader: what the host metrics collector knows of the machine it runs on.
// CPU times, load averages and run-queue counts, physical cores, memory and swap, mounted file
// systems and their usage, block-device and network-interface counters, the lookup of one
// network interface and the identifier links under <dev>/disk; and, for the description of the
// host that the metrics-service publishers send, the host's identity and its list of CPUs.
//
//   std::shared_ptr<Reader> r = NewLinuxReader(Roots::FromEnvironment());
//   Result<VirtualMemoryStat> mem = r->VirtualMemory(DeadlineAfter(std::chrono::seconds(20)));
//   if (!mem) return Fail(mem.error());
//
// Guarantees a caller relies on:
// - Every operation may be called from any number of threads at once.
// - An operation given a deadline returns by that deadline (give or take scheduling). Reads of
//   the kernel's own files (<proc>, <sys>) never block for long, so they check the deadline
//   before they start and fail at once once it has passed; a statvfs, which can hang for ever on
//   a dead network mount, runs on a helper thread and is abandoned at the deadline. A time-out
//   error is Is(pkg::sync::DeadlineExceeded()).
// - A helper thread owns everything it uses, so a reader that is dropped, or a caller that gave
//   up, leaves nothing dangling. Hold the reader by shared_ptr wherever a thread of yours may
//   outlive the call that started it.
// - No operation holds a lock while it waits on the file system.
//
// Figures are as the kernel counts them; README.md gives the definition of each. Errors are the
// failing system call's "<op> <path>: <reason>" text unless said otherwise; the path is the real
// one, root included.
//
// The process table is read per process (Pids, then ProcStat, ProcStatus, ProcComm, ProcCmdline
// of each); a process may end between any two reads, which then fail as its files do.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::hoststat {

using Clock = std::chrono::steady_clock;
// The time by which an operation gives up. kNoDeadline waits as long as the read takes.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Now + `timeout`, saturating instead of overflowing; a zero or negative time-out gives a
// deadline that has already passed.
Deadline DeadlineAfter(std::chrono::nanoseconds timeout);

// The identity of "no such thing" failures: a network interface that is gone (InterfaceByName),
// an identifier folder that does not exist (DiskLinks). Test with err.Is(NotFound()).
const Error& NotFound();

// Where the host's special file systems are mounted. Each is a path without a trailing
// "/" ("/proc" on the host itself, "/host/proc" in a container that has the host's mounted).
struct Roots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";
  std::string dev = "/dev";

  // HOST_PROC, HOST_SYS, HOST_ETC and HOST_DEV where they are set and not empty, the defaults
  // otherwise. A trailing "/" is dropped.
  static Roots FromEnvironment();
};

// Cumulative CPU times of one CPU, or of all CPUs together, in seconds (the kernel's USER_HZ
// ticks divided by the ticks per second). As the kernel counts them, `user` already contains
// `guest` and `nice` contains `guest_nice`; a sum of all ten fields therefore counts guest time
// twice.
struct CPUTimesStat {
  // The kernel's name of the line: "cpu" for all CPUs together, "cpu0", "cpu1", ... for one.
  std::string cpu{};
  double user = 0;
  double system = 0;
  double idle = 0;
  double nice = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double steal = 0;
  double guest = 0;
  double guest_nice = 0;
};

// Load averages: the mean number of runnable and uninterruptible tasks over 1, 5 and 15 minutes.
struct LoadAvgStat {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};

// Tasks that are runnable right now (`procs_running`) and blocked waiting for I/O right now
// (`procs_blocked`).
struct ProcessCountsStat {
  int64_t procs_running = 0;
  int64_t procs_blocked = 0;
};

// Physical memory in bytes. See README.md for which kernel figures make up each.
struct VirtualMemoryStat {
  uint64_t total = 0;
  uint64_t available = 0;  // can be given to processes without swapping
  uint64_t used = 0;       // total - free - buffers - cached
  uint64_t free = 0;       // not used at all
  uint64_t active = 0;
  uint64_t inactive = 0;
  uint64_t wired = 0;  // memory that can never leave RAM; Linux keeps no such figure: 0
  uint64_t buffers = 0;
  uint64_t cached = 0;
  // (total - available) / total * 100; 0 when total is 0.
  double used_percent = 0;
};

// Swap space and swap traffic since boot.
struct SwapMemoryStat {
  uint64_t total = 0;  // bytes
  uint64_t used = 0;   // bytes, total - free
  uint64_t free = 0;   // bytes
  // used / total * 100; 0 when there is no swap.
  double used_percent = 0;
  uint64_t sin = 0;      // bytes swapped in from disk (pages swapped in * page size)
  uint64_t sout = 0;     // bytes swapped out to disk
  uint64_t pgin = 0;     // pages swapped in
  uint64_t pgout = 0;    // pages swapped out
  uint64_t pgfault = 0;  // page faults, minor and major
};

// Cumulative counters of one network interface, or of all together, since boot.
struct NetIOCountersStat {
  // The interface's name; "all" for the sum over every interface.
  std::string name{};
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_recv = 0;
  uint64_t errin = 0;    // receive errors
  uint64_t errout = 0;   // send errors
  uint64_t dropin = 0;   // received packets dropped
  uint64_t dropout = 0;  // packets to send dropped
};

// One network interface as the kernel's interface lookup gives it.
struct Interface {
  int index = 0;
  std::string name{};
  int mtu = 0;
  // The link-layer address, as many bytes as the link type has (six for Ethernet and for the
  // loopback interface, whose six are all zero); empty for links without one (tunnels of type
  // "none", such as tun or WireGuard devices).
  std::vector<uint8_t> hardware_addr{};
  // The IFF_* flags (IFF_UP, IFF_LOOPBACK, ...) of <net/if.h>.
  unsigned flags = 0;
};

// One mounted file system.
struct PartitionStat {
  std::string device{};      // the mounted source as the mount table shows it ("/dev/sda1")
  std::string mountpoint{};  // as the host's first process sees it, escapes decoded ("/mnt/a b")
  std::string fstype{};      // "ext4", "tmpfs", ...
  std::vector<std::string> opts{};  // the mount's own options ("rw", "relatime", ...)
};

// Space and file nodes of the file system mounted at `path`, as statvfs reports them for an
// unprivileged user: the blocks reserved for the superuser count neither as used nor as free, so
// used + free may be less than total.
struct UsageStat {
  std::string path{};
  uint64_t total = 0;  // bytes: blocks * fragment size
  uint64_t free = 0;   // bytes available to unprivileged users
  uint64_t used = 0;   // bytes: (blocks - free blocks) * fragment size
  // used / (used + free) * 100; 0 for a file system of no blocks.
  double used_percent = 0;
  uint64_t inodes_total = 0;
  uint64_t inodes_used = 0;  // inodes_total - inodes_free
  uint64_t inodes_free = 0;
  // inodes_used / inodes_total * 100; 0 for a file system that has no fixed count.
  double inodes_used_percent = 0;
};

// Cumulative I/O counters of one block device since boot.
struct IOCountersStat {
  std::string name{};  // the kernel's device name ("sda", "sda1", "dm-0", "nvme0n1p2")
  uint64_t read_count = 0;
  uint64_t merged_read_count = 0;
  uint64_t write_count = 0;
  uint64_t merged_write_count = 0;
  uint64_t read_bytes = 0;   // sectors read * 512
  uint64_t write_bytes = 0;  // sectors written * 512
  uint64_t read_time = 0;    // milliseconds spent reading
  uint64_t write_time = 0;   // milliseconds spent writing
  uint64_t io_time = 0;      // milliseconds during which the device had I/O in flight
  uint64_t weighted_io = 0;  // milliseconds spent doing I/O, weighted by the requests in flight
};

// One identifier link under <dev>/disk/<kind>/.
struct DiskLink {
  std::string name{};  // the link's name ("1b2c...", "wwn-0x5000c5...", "root")
  // The link as the host names it: "/dev/disk/<kind>/<name>", whatever the <dev> root is.
  std::string path{};
  // The device node the link finally leads to, as the host names it ("/dev/dm-0").
  std::string device{};
};

// Who the host is: its name, kernel and distribution.
struct HostInfoStat {
  std::string hostname{};          // the host name as uname(2) gives it ("web-1")
  std::string os{};                // the kernel's system name in lower case ("linux")
  std::string platform{};          // ID of <etc>/os-release ("debian"); empty without one
  std::string platform_version{};  // VERSION_ID of <etc>/os-release ("12"); may be empty
  std::string kernel_version{};    // the kernel release ("6.1.0-18-amd64")
};

// One logical CPU as <proc>/cpuinfo describes it.
struct CPUInfoStat {
  int cpu = 0;               // "processor": the logical CPU's number
  std::string model_name{};  // "model name" ("Intel(R) Xeon(R) CPU E5-2686 v4 @ 2.30GHz")
  std::string family{};      // "cpu family" ("6"), as written
  std::string model{};       // "model" ("79"), as written
  int cores = 0;             // "cpu cores": the cores of the CPU's package; 1 when not said
  double mhz = 0;            // "cpu MHz", else the highest clock of cpufreq; 0 when unknown
};

// One process as <proc>/<pid>/stat gives it. CPU times in seconds, as CPUTimesStat counts them.
struct ProcessStat {
  int32_t pid = 0;
  std::string comm{};  // the name between the parentheses, cut by the kernel at 15 bytes
  char state = 0;      // 'R', 'S', 'D', 'Z', ...
  int32_t ppid = 0;
  double user = 0;             // utime
  double system = 0;           // stime
  double children_user = 0;    // cutime: of waited-for children
  double children_system = 0;  // cstime
  double iowait = 0;           // delayacct_blkio_ticks: waiting for block I/O; 0 when unknown
  // Clock ticks from boot to the process's start (field 22). Together with the pid it tells one
  // process from a later one that got the same pid.
  uint64_t start_ticks = 0;
  // Milliseconds since the Unix epoch: the boot time plus start_ticks. The boot time is "btime"
  // of <proc>/stat, to the millisecond by <proc>/uptime where that agrees; read once per reader.
  int64_t create_time_ms = 0;
  uint64_t rss = 0;  // resident set size in bytes (pages * page size)
};

// Reads the figures of a <proc>/<pid>/stat line that follow the command name into `st`: the
// state, ppid, CPU times, start ticks, iowait (0 where the kernel gives none) and resident size,
// with `ticks` clock ticks a second and pages of `page_size` bytes (this host's by default). The
// pid, the name and the creation time are left as they are. Allocates nothing; on a line it
// cannot read, `st` may hold some of the figures.
enum class StatFigures { kRead, kTooFewFields, kBadNumber };
StatFigures ParseProcStatFigures(std::string_view text, ProcessStat& st, double ticks,
                                 uint64_t page_size);
StatFigures ParseProcStatFigures(std::string_view text, ProcessStat& st);

// What these readers use of <proc>/<pid>/status.
struct ProcessStatus {
  std::string name{};  // "Name", the kernel's escapes kept as written
  int32_t ppid = 0;    // "PPid"
  // "Uid": real, effective, saved and file system user identifiers; empty without the line.
  std::vector<uint32_t> uids{};
};

class Reader {
 public:
  virtual ~Reader() = default;

  // CPU times from the kernel's statistics: one sample per CPU in the kernel's order when
  // `per_cpu`, otherwise one sample for all CPUs together.
  virtual Result<std::vector<CPUTimesStat>> CPUTimes(bool per_cpu, Deadline deadline) const = 0;

  virtual Result<LoadAvgStat> LoadAverage(Deadline deadline) const = 0;
  virtual Result<ProcessCountsStat> ProcessCounts(Deadline deadline) const = 0;
  // Physical cores: distinct (core, package) pairs of the CPU topology; logical CPUs sharing a
  // core count once. Read from <sys>/devices/system/cpu/cpu*/topology, or from <proc>/cpuinfo
  // where <sys> has no topology; fails when neither tells.
  virtual Result<int64_t> PhysicalCores(Deadline deadline) const = 0;

  virtual Result<VirtualMemoryStat> VirtualMemory(Deadline deadline) const = 0;
  virtual Result<SwapMemoryStat> SwapMemory(Deadline deadline) const = 0;

  // Interface counters: one record per interface in the kernel's order when `per_interface`,
  // otherwise one record named "all" holding the sums over every interface, loopback included.
  virtual Result<std::vector<NetIOCountersStat>> NetIOCounters(bool per_interface,
                                                               Deadline deadline) const = 0;
  // The interface called `name`, looked up in the reader's network namespace. An interface that
  // does not exist (any more) fails with an error that Is(NotFound()).
  virtual Result<Interface> InterfaceByName(std::string_view name) const = 0;

  // Mounted file systems in mount order: every mount when `all`, otherwise only those whose
  // file system type lives on a block device (see README.md).
  virtual Result<std::vector<PartitionStat>> Partitions(bool all, Deadline deadline) const = 0;
  // The usage of the file system mounted at `path`. The statvfs runs on a helper thread, and
  // calls for the same mount (by cleaned path) at the same time wait for the one under way. At
  // its deadline a call gives up with a time-out error; from then until that statvfs ends, every
  // further call for the mount fails at once with a time-out error instead of starting another,
  // so a hung mount holds at most one thread.
  virtual Result<UsageStat> Usage(std::string_view path, Deadline deadline) const = 0;
  // I/O counters of every block device, keyed by device name.
  virtual Result<std::map<std::string, IOCountersStat>> IOCounters(Deadline deadline) const = 0;
  // The links of <dev>/disk/<kind> ("by-id", "by-label", "by-partlabel", "by-uuid",
  // "by-partuuid", "by-path"), sorted by name. Entries that are folders, and links that lead
  // nowhere, are left out. A folder that does not exist fails with an error that Is(NotFound());
  // one that cannot be read fails with that reason; a kind that is not one plain name ("",
  // "..", "a/b") is refused.
  virtual Result<std::vector<DiskLink>> DiskLinks(std::string_view kind) const = 0;

  // The host's identity. The name, system name and release come from uname(2), which answers for
  // the reader's own UTS namespace; the platform from <etc>/os-release, which may be missing
  // (the platform is then empty). Fails only when uname fails or os-release cannot be read.
  virtual Result<HostInfoStat> HostInfo(Deadline deadline) const = 0;
  // One entry per logical CPU in the kernel's order. Fails when <proc>/cpuinfo cannot be read or
  // lists no "processor".
  virtual Result<std::vector<CPUInfoStat>> CPUInfo(Deadline deadline) const = 0;

  // The identifiers of every process of <proc> (its all-digit entries), ascending.
  virtual Result<std::vector<int32_t>> Pids(Deadline deadline) const = 0;
  // <proc>/<pid>/stat. A process that does not exist (any more) fails with an error that
  // Is(NotFound()), as do the other per-process reads.
  virtual Result<ProcessStat> ProcStat(int32_t pid, Deadline deadline) const = 0;
  virtual Result<ProcessStatus> ProcStatus(int32_t pid, Deadline deadline) const = 0;
  // <proc>/<pid>/comm without its line feed.
  virtual Result<std::string> ProcComm(int32_t pid, Deadline deadline) const = 0;
  // <proc>/<pid>/cmdline split at its NUL bytes; empty for a kernel thread. This read goes
  // through the process's memory and can block while another thread holds its memory map.
  virtual Result<std::vector<std::string>> ProcCmdline(int32_t pid, Deadline deadline) const = 0;
  // The name of the user `uid`: from <etc>/passwd when <etc> is not the reader's own /etc (the
  // host's files mounted into a container), otherwise through the C library's user database. A
  // uid without an entry fails with an error that Is(NotFound()).
  virtual Result<std::string> UserName(uint32_t uid, Deadline deadline) const = 0;

  // A view of the host at one instant, for one collection that asks several operations: each
  // kernel file that more than one operation reads (<proc>/stat for CPUTimes of both kinds and
  // ProcessCounts, <proc>/meminfo for VirtualMemory and SwapMemory, <proc>/net/dev for
  // NetIOCounters of both kinds) is read once, by the first operation of the view that needs it,
  // and the view's later operations parse the same bytes, so their figures agree with one
  // another; InterfaceByName asks through one socket the view keeps. Deadlines hold as for this
  // reader: a file already read is not read again, but an operation still fails once its deadline
  // has passed. A read that failed is not kept: the next operation that needs the file reads it
  // again. Every other operation is this reader's own. The view may be used from any number of
  // threads and holds this reader; null where the reader keeps no such view (InstantOf then
  // gives the reader itself).
  virtual std::shared_ptr<const Reader> Instant() const { return nullptr; }
};

// reader->Instant(), or `reader` itself where it keeps no instants.
std::shared_ptr<const Reader> InstantOf(std::shared_ptr<const Reader> reader);

// The host's clock ticks a second (_SC_CLK_TCK; 100 where it gives none) and page size in bytes
// (_SC_PAGESIZE; 4096 where it gives none), as this package's readers figure CPU times and
// resident sizes from /proc.
double TicksPerSecond();
uint64_t PageSize();

}  // namespace zelk::pkg::hoststat
