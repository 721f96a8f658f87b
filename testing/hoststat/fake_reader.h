// A host statistics reader for tests: fixed answers, a count of the calls of each operation, and
// stalls that keep chosen calls waiting until the test releases them.
//
//   auto fake = std::make_shared<FakeReader>();
//   fake->virtual_memory.Set(hs::VirtualMemoryStat{.total = 1000, .available = 250});
//   fake->cpu_times.Then(Fail("read once"));        // the first call fails, later ones succeed
//   fake->usage.Set("/", hs::UsageStat{.total = 10});
//   fake->Stall(Op::kSwapMemory);                   // swap reads hang from now on ...
//   ... run the code under test with `fake` as its reader ...
//   EXPECT_TRUE(fake->WaitStalled(Op::kSwapMemory, 1, 10s));
//   EXPECT_EQ(fake->Calls(Op::kPerCPUTimes), 0u);
//   fake->ReleaseAll();                             // ... until released
//
// Every operation answers from its script: the queued answers first, one per call, then the fixed
// answer for every further call. An operation nobody scripted succeeds with an empty or zero
// record; the operations keyed by an argument (InterfaceByName, Usage, DiskLinks) fail for a key
// nobody scripted as the Linux reader would ("no such network interface", "no such file or
// directory", not found). A failure is scripted as an answer: `Set(Fail("..."))`.
//
// A stalled call is counted first and then waits, whatever its deadline, until Release: it plays
// a read that hangs in the kernel. Hold the fake by shared_ptr in everything that may still be
// inside a call when the test ends, and call ReleaseAll before the end so that no thread stays
// behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/hoststat/hoststat.h"

namespace zelk::testing::hoststat {

namespace hs = pkg::hoststat;

// The operations as the fake counts them; the per-CPU, per-interface and all-partitions forms of
// an operation count apart from its plain form.
enum class Op {
  kCPUTimes,     // CPUTimes(per_cpu = false)
  kPerCPUTimes,  // CPUTimes(per_cpu = true)
  kLoadAverage,
  kProcessCounts,
  kPhysicalCores,
  kVirtualMemory,
  kSwapMemory,
  kNetIOCounters,              // NetIOCounters(per_interface = false)
  kPerInterfaceNetIOCounters,  // NetIOCounters(per_interface = true)
  kInterfaceByName,
  kPartitions,     // Partitions(all = false)
  kAllPartitions,  // Partitions(all = true)
  kUsage,
  kIOCounters,
  kDiskLinks,
  kHostInfo,
  kCPUInfo,
  kPids,
  kProcStat,  // keyed by the pid in decimal, as the other per-process reads
  kProcStatus,
  kProcComm,
  kProcCmdline,
  kUserName,  // keyed by the uid in decimal
};

// "CPUTimes", "PerCPUTimes", ... as the enumerator reads without its "k".
std::string_view OpName(Op op);

// The answers of one operation.
template <typename T>
class Script {
 public:
  // The answer of every call once the queued ones are used up.
  void Set(Result<T> answer) {
    std::lock_guard lock(mu_);
    fixed_ = std::move(answer);
  }
  // One more answer for one call, after those queued before it.
  void Then(Result<T> answer) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(answer));
  }
  Result<T> Next() {
    std::lock_guard lock(mu_);
    if (queued_.empty()) return fixed_;
    Result<T> answer = std::move(queued_.front());
    queued_.pop_front();
    return answer;
  }

 private:
  std::mutex mu_;
  Result<T> fixed_ = T{};
  std::deque<Result<T>> queued_;
};

// The answers of an operation for each value of its argument (a path, a name, a kind).
template <typename T>
class KeyedScript {
 public:
  void Set(const std::string& key, Result<T> answer) {
    std::lock_guard lock(mu_);
    scripts_[key].fixed = std::move(answer);
  }
  void Then(const std::string& key, Result<T> answer) {
    std::lock_guard lock(mu_);
    scripts_[key].queued.push_back(std::move(answer));
  }
  // Forgets the key: from now on it is answered as one nobody scripted.
  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    scripts_.erase(key);
  }
  // The next answer for `key`; std::nullopt for a key nobody scripted.
  std::optional<Result<T>> Next(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(key);
    if (it == scripts_.end()) return std::nullopt;
    auto& s = it->second;
    if (s.queued.empty()) return s.fixed;
    Result<T> answer = std::move(s.queued.front());
    s.queued.pop_front();
    return answer;
  }

 private:
  struct Entry {
    Result<T> fixed = T{};
    std::deque<Result<T>> queued;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> scripts_;
};

class FakeReader : public hs::Reader {
 public:
  // The scripts: set them before or while the code under test runs (reads advance them, hence
  // mutable).

  // One call as the fake saw it: the keyed argument ("" for operations without one) and the
  // deadline (hs::kNoDeadline for operations without one).
  struct Call {
    std::string key;
    hs::Deadline deadline;
  };

  mutable Script<std::vector<hs::CPUTimesStat>> cpu_times;      // Op::kCPUTimes
  mutable Script<std::vector<hs::CPUTimesStat>> per_cpu_times;  // Op::kPerCPUTimes
  mutable Script<hs::LoadAvgStat> load_average;
  mutable Script<hs::ProcessCountsStat> process_counts;
  mutable Script<int64_t> physical_cores;
  mutable Script<hs::VirtualMemoryStat> virtual_memory;
  mutable Script<hs::SwapMemoryStat> swap_memory;
  mutable Script<std::vector<hs::NetIOCountersStat>> net_io_counters;  // the "all" form
  mutable Script<std::vector<hs::NetIOCountersStat>>
      per_interface_net_io_counters;                          // one per interface
  mutable KeyedScript<hs::Interface> interfaces;              // by name
  mutable Script<std::vector<hs::PartitionStat>> partitions;  // physical only
  mutable Script<std::vector<hs::PartitionStat>> all_partitions;
  mutable KeyedScript<hs::UsageStat> usage;  // by path
  mutable Script<std::map<std::string, hs::IOCountersStat>> io_counters;
  mutable KeyedScript<std::vector<hs::DiskLink>> disk_links;  // by kind ("by-uuid")
  mutable Script<hs::HostInfoStat> host_info;
  mutable Script<std::vector<hs::CPUInfoStat>> cpu_info;
  // The process table. The per-process scripts are keyed by the pid in decimal ("42"); a pid
  // nobody scripted fails as a process that does not exist. AddProcess scripts all four.
  mutable Script<std::vector<int32_t>> pids;
  mutable KeyedScript<hs::ProcessStat> proc_stat;
  mutable KeyedScript<hs::ProcessStatus> proc_status;
  mutable KeyedScript<std::string> proc_comm;
  mutable KeyedScript<std::vector<std::string>> proc_cmdline;
  mutable KeyedScript<std::string> user_names;  // by uid in decimal; unscripted: no such user

  // Scripts the four per-process reads of `stat.pid` (status from the stat record, the comm
  // from stat.comm, uid `uid`) and the user name of `uid` when `user` is given.
  void AddProcess(const hs::ProcessStat& stat, std::vector<std::string> cmdline, uint32_t uid,
                  std::optional<std::string> user = std::nullopt);

  // Calls of `op` so far, stalled ones included.
  size_t Calls(Op op) const;
  // The calls of every operation so far.
  size_t TotalCalls() const;
  std::vector<Call> CallsOf(Op op) const;

  // From now on calls of `op` (only those for `key` when one is given) wait until released.
  void Stall(Op op, std::optional<std::string> key = std::nullopt);
  // Lets the calls waiting on that stall go on, and later calls pass.
  void Release(Op op, std::optional<std::string> key = std::nullopt);
  void ReleaseAll();
  // Calls of `op` waiting on a stall right now.
  size_t Stalled(Op op) const;
  // Waits until at least `n` calls of `op` are waiting on a stall; false when `timeout` passed.
  bool WaitStalled(Op op, size_t n, std::chrono::milliseconds timeout) const;

  Result<std::vector<hs::CPUTimesStat>> CPUTimes(bool per_cpu,
                                                 hs::Deadline deadline) const override;
  Result<hs::LoadAvgStat> LoadAverage(hs::Deadline deadline) const override;
  Result<hs::ProcessCountsStat> ProcessCounts(hs::Deadline deadline) const override;
  Result<int64_t> PhysicalCores(hs::Deadline deadline) const override;
  Result<hs::VirtualMemoryStat> VirtualMemory(hs::Deadline deadline) const override;
  Result<hs::SwapMemoryStat> SwapMemory(hs::Deadline deadline) const override;
  Result<std::vector<hs::NetIOCountersStat>> NetIOCounters(bool per_interface,
                                                           hs::Deadline deadline) const override;
  Result<hs::Interface> InterfaceByName(std::string_view name) const override;
  Result<std::vector<hs::PartitionStat>> Partitions(bool all, hs::Deadline deadline) const override;
  Result<hs::UsageStat> Usage(std::string_view path, hs::Deadline deadline) const override;
  Result<std::map<std::string, hs::IOCountersStat>> IOCounters(
      hs::Deadline deadline) const override;
  Result<std::vector<hs::DiskLink>> DiskLinks(std::string_view kind) const override;
  Result<hs::HostInfoStat> HostInfo(hs::Deadline deadline) const override;
  Result<std::vector<hs::CPUInfoStat>> CPUInfo(hs::Deadline deadline) const override;
  Result<std::vector<int32_t>> Pids(hs::Deadline deadline) const override;
  Result<hs::ProcessStat> ProcStat(int32_t pid, hs::Deadline deadline) const override;
  Result<hs::ProcessStatus> ProcStatus(int32_t pid, hs::Deadline deadline) const override;
  Result<std::string> ProcComm(int32_t pid, hs::Deadline deadline) const override;
  Result<std::vector<std::string>> ProcCmdline(int32_t pid, hs::Deadline deadline) const override;
  Result<std::string> UserName(uint32_t uid, hs::Deadline deadline) const override;

 private:
  // Counts the call, then waits while a stall holds it.
  void Enter(Op op, std::string_view key, hs::Deadline deadline) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::map<Op, std::vector<Call>> calls_;
  mutable std::map<Op, size_t> stalled_;
  std::set<std::pair<Op, std::optional<std::string>>> stalls_;
};

}  // namespace zelk::testing::hoststat
