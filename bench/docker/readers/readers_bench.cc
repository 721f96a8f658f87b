// Every statistics reader of one container (CPU, CPU set, memory, huge pages, block I/O,
// interfaces, TCP states, file system) filling a record from a fixture tree of cgroup folders,
// /proc files and an Engine root, beside the floor: open, read(2) and close of the same files,
// with the same stat, statfs and folder listing calls, and nothing else.
//
// BM_Readers and BM_PlainRead time each side alone; BM_Beside alternates them within one
// benchmark and reports both per pass and their ratio (goal at most 2x), for all readers (arg 0)
// and for each reader with its own files (args 1 to 6).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/core.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/support.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"
#include "testing/support/temp_dir.h"

namespace {

namespace collector = zelk::plugins::docker::collector;
namespace statistics = collector::statistics;
using zelk::testing::support::TempDir;

// The mount table of the fixture: one root file system on the fixture folder's real device.
class FixtureMount final : public collector::mount::Mount {
 public:
  explicit FixtureMount(std::string path) : path_(std::move(path)) {}
  // Ignores the filter and goes back to the file on every call, which is why mountinfo is among
  // the files the floor reads for the file system reader.
  zelk::Result<std::vector<collector::mount::Info>> GetMounts(
      const collector::mount::Filter&) const override {
    return collector::mount::ReadMountInfo(path_);
  }

 private:
  std::string path_;
};

// Builds a table in the layout of /proc/net/tcp: first the listening rows (state 0A), then the
// established ones (state 01). TcpTable(3, 12) gives the heading and 15 rows, numbered 0 to 14.
std::string TcpTable(int listen, int established) {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  int n = 0;
  auto line = [&](const char* state) {
    // The row number also feeds the remote port and the inode, so rows differ: row 0 has port
    // 30000, printed as 7530 in hexadecimal, and inode 5100.
    t += fmt::format(
        "{:4}: 0100007F:1F90 0100007F:{:04X} {} 00000000:00000000 00:00000000 00000000     0   "
        "     0 51{:02} 1 0000000077229839 100 0 0 10 0\n",
        n, 30000 + n, state, n);
    ++n;
  };
  for (int i = 0; i < listen; ++i) line("0A");
  for (int i = 0; i < established; ++i) line("01");
  return t;
}

// What one reader reads, for the floor.
struct Files {
  // Full paths, handled one entry at a time by PlainRead; a path entered twice costs two calls.
  std::vector<std::string> read;
  std::vector<std::string> stat;
  std::vector<std::string> statfs;
  std::vector<std::string> list;
};

// Builds the tree and the readers' inputs once, then serves every benchmark. While writing files
// it also notes which of them the floor has to read, so a change to what a reader opens must be
// matched in the reader number given to put, or the ratio compares different work.
struct Fixture {
  TempDir dir;
  statistics::Options in;
  // One folder for each controller, as on cgroup v1; Fill points in.CGroupPath at the right one.
  std::string cpu, cpuset, memory, hugetlb;
  std::shared_ptr<FixtureMount> mount;
  statistics::types::Statistics record;
  statistics::StatsJSON sample;
  Files files[7];  // 0: all; then CPU, CPU set, memory, huge pages, TCP, file system

  Fixture() {
    const std::string id = "0123456789abcdef";
    cpu = dir.Mkdir("cgroup/cpu/docker/" + id);
    cpuset = dir.Mkdir("cgroup/cpuset/docker/" + id);
    memory = dir.Mkdir("cgroup/memory/docker/" + id);
    hugetlb = dir.Mkdir("cgroup/hugetlb/docker/" + id);
    // Writes a file and, for a reader above 0, enters it in that reader's list. Here 0 means that
    // the file exists in the folder but is not charged to the floor; it does not mean "all" as it
    // does in Fill.
    auto put = [&](const std::string& folder, const std::string& name, const std::string& text,
                   int reader) {
      // dir.Write gets a path relative to the temporary folder, so the prefix and its slash are
      // cut off: <dir>/proc and diskstats become proc/diskstats. The top folder needs its own case
      // because substr would throw when asked to start past the end.
      const std::string rel =
          folder == dir.path() ? name : folder.substr(dir.path().size() + 1) + "/" + name;
      dir.Write(rel, text);
      if (reader > 0) files[reader].read.push_back(folder + "/" + name);
    };
    put(cpu, "cpu.shares", "1024\n", 1);
    for (const char* f : {"cpu.cfs_period_us", "cpu.cfs_quota_us", "cgroup.procs", "tasks"}) {
      put(cpu, f, "100000\n", 0);
    }
    put(cpuset, "cpuset.cpus", "0-15\n", 2);
    put(cpuset, "cpuset.mems", "0\n", 2);
    put(cpuset, "cpuset.memory_migrate", "0\n", 2);
    put(cpuset, "cpuset.cpu_exclusive", "0\n", 2);
    put(cpuset, "cpuset.mem_exclusive", "0\n", 2);
    for (const char* kind : {"memsw", "kmem"}) {
      put(memory, fmt::format("memory.{}.usage_in_bytes", kind), "123456789\n", 3);
      put(memory, fmt::format("memory.{}.max_usage_in_bytes", kind), "223456789\n", 3);
      put(memory, fmt::format("memory.{}.failcnt", kind), "0\n", 3);
      // This limit is 2^63 - 4096, which still fits a signed 64-bit integer.
      put(memory, fmt::format("memory.{}.limit_in_bytes", kind), "9223372036854771712\n", 3);
    }
    for (const char* f : {"cgroup.procs", "tasks", "notify_on_release", "cgroup.clone_children"}) {
      put(hugetlb, f, "0\n", 0);
    }
    // Two sizes with three files each give the floor six reads; the two limit files are written
    // but not counted.
    for (const char* size : {"2MB", "1GB"}) {
      for (const char* f : {"usage_in_bytes", "max_usage_in_bytes", "failcnt"}) {
        put(hugetlb, fmt::format("hugetlb.{}.{}", size, f), "0\n", 4);
      }
      put(hugetlb, fmt::format("hugetlb.{}.limit_in_bytes", size), "9223372036854771712\n", 0);
    }
    // The floor also lists this folder: 12 files, so readdir returns 14 entries with "." and "..".
    files[4].list.push_back(hugetlb);

    const std::string proc = dir.Mkdir("proc");
    // The folder name must equal in.PID, set further down.
    const std::string net = dir.Mkdir("proc/4711/net");
    put(net, "tcp", TcpTable(3, 12), 5);
    put(net, "tcp6", TcpTable(2, 4), 5);

    const std::string root = dir.Mkdir("docker");
    const std::string ids = dir.Mkdir("docker/image/overlay2/layerdb/mounts/" + id);
    // The content of mount-id is the name of the overlay2 folder created next, so the two must be
    // changed together.
    put(ids, "mount-id", "fedcba9876543210", 6);
    const std::string layer = dir.Mkdir("docker/overlay2/fedcba9876543210/diff");
    const std::string containers = dir.Mkdir("docker/containers/" + id);
    // The real device numbers of the fixture's root go into both mountinfo and diskstats, so that
    // stat, the mount table and the disk table agree about the device.
    struct stat st;
    ::stat(root.c_str(), &st);
    std::string mountinfo =
        fmt::format("25 1 {}:{} / {} rw,relatime shared:1 - ext4 /dev/sdz1 rw\n", major(st.st_dev),
                    minor(st.st_dev), root);
    // Thirty cgroup mounts, with ids 30 to 59, follow the one that matters, giving the table 31
    // lines to parse.
    for (int i = 0; i < 30; ++i) {
      mountinfo += fmt::format(
          "{} 25 0:{} / /sys/fs/cgroup/c{} rw,nosuid shared:{} - cgroup cgroup rw,c{}\n", 30 + i,
          30 + i, i, 9 + i, i);
    }
    put(dir.path(), "mountinfo", mountinfo, 6);
    std::string diskstats;
    for (int i = 0; i < 8; ++i) {
      diskstats += fmt::format(
          "   8      {:2} sd{} 1234 56 78901 234 5678 90 12345 678 0 9012 3456 0 0 0 0\n", i * 16,
          static_cast<char>('a' + i));
    }
    // The row for the real device comes last, after the eight disks sda to sdh, so a search from
    // the top passes over those first.
    diskstats += fmt::format("{:4} {:7} sdz1 1 2 3 4 5 6 7 8 9 10 11 0 0 0 0\n", major(st.st_dev),
                             minor(st.st_dev));
    put(proc, "diskstats", diskstats, 6);
    // Cutting five characters removes "/diff" and leaves the layer's own folder. It is entered
    // twice, so the floor calls stat on it twice.
    files[6].stat = {layer.substr(0, layer.size() - 5), layer.substr(0, layer.size() - 5),
                     containers};
    files[6].statfs = {root};

    // Must stay after the last put, since list 0 is the sum of the other six. It ends up with 1 +
    // 5 + 8 + 6 + 2 + 3 = 25 files to read, three stat calls, one statfs and one listing.
    for (int r = 1; r < 7; ++r) {
      for (const auto& f : files[r].read) files[0].read.push_back(f);
      for (const auto& f : files[r].stat) files[0].stat.push_back(f);
      for (const auto& f : files[r].statfs) files[0].statfs.push_back(f);
      for (const auto& f : files[r].list) files[0].list.push_back(f);
    }

    mount = std::make_shared<FixtureMount>(dir.File("mountinfo"));
    record = statistics::types::NewStatistics(collector::fs::StdLib::Shared(), mount);
    in.StorageDriver = "overlay2";
    in.ContainerID = id;
    in.PID = 4711;
    in.ProcFS = proc;
    in.RootDir = root;
    // The part of the input that comes from the Engine's statistics document and not from files.
    sample.cpu_stats.throttling_data = {
        .periods = 100, .throttled_periods = 3, .throttled_time = 9};
    sample.memory_stats.usage = 123456789;
    sample.memory_stats.limit = 1 << 30;
    sample.memory_stats.stats = {
        {"cache", 1000}, {"rss", 2000}, {"total_inactive_anon", 100}, {"total_inactive_file", 300}};
    // Eight entries for one device, even ones "Write" and odd ones "Read": the writes add up to 12
    // * 4096 = 49152 bytes and the reads to 16 * 4096 = 65536.
    for (int i = 0; i < 8; ++i) {
      sample.blkio_stats.io_service_bytes_recursive.push_back(
          {.major = 8, .minor = 0, .op = i % 2 ? "Read" : "Write", .value = 4096u * i});
    }
    sample.networks["eth0"].rx_bytes = 100;
  }

  // One reader (1 to 6) or all of them (0); false when one fails.
  bool Fill(int reader) {
    auto& s = record;
    bool ok = true;
    // A failure is printed and remembered, but the readers after it still run, so one pass reports
    // every reader that failed.
    auto check = [&](const zelk::Result<>& r) {
      if (!r) {
        std::fprintf(stderr, "reader failed: %s\n", r.error().Text().c_str());
        ok = false;
      }
    };
    if (reader == 0 || reader == 1) {
      // The options are shared by the readers, so the path is set again before each cgroup reader;
      // a missing assignment would leave it looking in the previous one's folder.
      in.CGroupPath = cpu;
      check(s.CPU.FillStats(in, sample));
    }
    if (reader == 0 || reader == 2) {
      in.CGroupPath = cpuset;
      check(s.CPUSet.FillStats(in, sample));
    }
    if (reader == 0 || reader == 3) {
      in.CGroupPath = memory;
      check(s.Memory.FillStats(in, sample));
    }
    if (reader == 0 || reader == 4) {
      in.CGroupPath = hugetlb;
      check(s.HugeTLB.FillStats(in, sample));
    }
    // Block I/O and interfaces have no number and no file list of their own, so they run only as
    // part of a full pass.
    if (reader == 0) {
      check(s.BlkIO.FillStats(in, sample));
      check(s.Network.FillStats(in, sample));
    }
    if (reader == 0 || reader == 5) check(s.Connection.FillStats(in, sample));
    if (reader == 0 || reader == 6) check(s.Filesystem.FillStats(in, sample));
    return ok;
  }
};

// The floor: the same files read whole with read(2), the same stat, statfs and listing calls.
size_t PlainRead(const Files& f) {
  size_t bytes = 0;
  // A file of up to 4096 bytes normally takes two reads, one for its content and one that returns
  // 0 at the end.
  char buf[4096];
  for (const auto& path : f.read) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += static_cast<size_t>(n);
    ::close(fd);
  }
  for (const auto& path : f.stat) {
    struct stat st;
    ::stat(path.c_str(), &st);
    // Just the lowest bit is added, so the total depends on the call's result without growing by
    // the file size. The returned sum is therefore something for the caller to consume, not an
    // exact byte count.
    bytes += static_cast<size_t>(st.st_size & 1);
  }
  for (const auto& path : f.statfs) {
    struct statfs sfs;
    ::statfs(path.c_str(), &sfs);
    bytes += static_cast<size_t>(sfs.f_bsize & 1);
  }
  for (const auto& path : f.list) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) continue;
    while (struct dirent* e = ::readdir(d)) bytes += e->d_name[0] & 1;
    ::closedir(d);
  }
  return bytes;
}

// Built on the first call, which the benchmarks make before their timed loop. They all fill the
// same record and change the same options, so they must not be registered with several threads.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// Indexed by the same numbers as Fixture::files and the argument of Fill.
const char* kNames[] = {"all", "cpu", "cpuset", "memory", "hugetlb", "tcp", "filesystem"};

void BM_Readers(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (!f.Fill(0)) {
      state.SkipWithError("a reader failed");
      return;
    }
  }
  // Counts the files read whole, 25 for a full pass; the stat, statfs and listing calls are not in
  // it.
  state.counters["files"] = static_cast<double>(f.files[0].read.size());
}
BENCHMARK(BM_Readers)->Unit(benchmark::kMicrosecond);

void BM_PlainRead(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(PlainRead(f.files[0]));
  state.counters["files"] = static_cast<double>(f.files[0].read.size());
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

// The time the library reports covers both sides together, so the separate figures are taken with
// a clock of its own and given as counters.
void BM_Beside(benchmark::State& state) {
  Fixture& f = Shared();
  const int reader = static_cast<int>(state.range(0));
  state.SetLabel(kNames[reader]);
  using Clock = std::chrono::steady_clock;
  Clock::duration readers{}, plain{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!f.Fill(reader)) {
      state.SkipWithError("a reader failed");
      return;
    }
    // Ends the readers' share and starts the floor's, so no time between the two is lost.
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(PlainRead(f.files[reader]));
    auto t2 = Clock::now();
    readers += t1 - t0;
    plain += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double r = std::chrono::duration<double, std::micro>(readers).count() / n;
  const double p = std::chrono::duration<double, std::micro>(plain).count() / n;
  state.counters["readers_us"] = r;
  state.counters["read_us"] = p;
  // Readers at 60 us beside a floor of 40 us give 1.5. The check avoids dividing by zero when no
  // time was measured for the floor.
  state.counters["ratio"] = p > 0 ? r / p : 0;
}
// DenseRange includes both ends, so this makes seven runs, one for each entry of kNames.
BENCHMARK(BM_Beside)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return zelk::bench::support::RunBenchmarks(argc, argv); }
