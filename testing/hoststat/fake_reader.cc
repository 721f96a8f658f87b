#include "testing/hoststat/fake_reader.h"

#include <algorithm>

namespace zelk::testing::hoststat {

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kCPUTimes:
      return "CPUTimes";
    case Op::kPerCPUTimes:
      return "PerCPUTimes";
    case Op::kLoadAverage:
      return "LoadAverage";
    case Op::kProcessCounts:
      return "ProcessCounts";
    case Op::kPhysicalCores:
      return "PhysicalCores";
    case Op::kVirtualMemory:
      return "VirtualMemory";
    case Op::kSwapMemory:
      return "SwapMemory";
    case Op::kNetIOCounters:
      return "NetIOCounters";
    case Op::kPerInterfaceNetIOCounters:
      return "PerInterfaceNetIOCounters";
    case Op::kInterfaceByName:
      return "InterfaceByName";
    case Op::kPartitions:
      return "Partitions";
    case Op::kAllPartitions:
      return "AllPartitions";
    case Op::kUsage:
      return "Usage";
    case Op::kIOCounters:
      return "IOCounters";
    case Op::kDiskLinks:
      return "DiskLinks";
    case Op::kHostInfo:
      return "HostInfo";
    case Op::kCPUInfo:
      return "CPUInfo";
    case Op::kPids:
      return "Pids";
    case Op::kProcStat:
      return "ProcStat";
    case Op::kProcStatus:
      return "ProcStatus";
    case Op::kProcComm:
      return "ProcComm";
    case Op::kProcCmdline:
      return "ProcCmdline";
    case Op::kUserName:
      return "UserName";
  }
  return "unknown";
}

size_t FakeReader::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second.size();
}

size_t FakeReader::TotalCalls() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [op, calls] : calls_) n += calls.size();
  return n;
}

std::vector<FakeReader::Call> FakeReader::CallsOf(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? std::vector<Call>{} : it->second;
}

void FakeReader::Stall(Op op, std::optional<std::string> key) {
  std::lock_guard lock(mu_);
  stalls_.emplace(op, std::move(key));
}

void FakeReader::Release(Op op, std::optional<std::string> key) {
  {
    std::lock_guard lock(mu_);
    stalls_.erase({op, std::move(key)});
  }
  changed_.notify_all();
}

void FakeReader::ReleaseAll() {
  {
    std::lock_guard lock(mu_);
    stalls_.clear();
  }
  changed_.notify_all();
}

size_t FakeReader::Stalled(Op op) const {
  std::lock_guard lock(mu_);
  auto it = stalled_.find(op);
  return it == stalled_.end() ? 0 : it->second;
}

bool FakeReader::WaitStalled(Op op, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = stalled_.find(op);
    return it != stalled_.end() && it->second >= n;
  });
}

void FakeReader::Enter(Op op, std::string_view key, hs::Deadline deadline) const {
  std::unique_lock lock(mu_);
  calls_[op].push_back(Call{std::string(key), deadline});
  auto held = [&] {
    return stalls_.contains({op, std::nullopt}) || stalls_.contains({op, std::string(key)});
  };
  if (!held()) {
    changed_.notify_all();
    return;
  }
  ++stalled_[op];
  changed_.notify_all();
  changed_.wait(lock, [&] { return !held(); });
  --stalled_[op];
  changed_.notify_all();
}

Result<std::vector<hs::CPUTimesStat>> FakeReader::CPUTimes(bool per_cpu,
                                                           hs::Deadline deadline) const {
  Enter(per_cpu ? Op::kPerCPUTimes : Op::kCPUTimes, "", deadline);
  return per_cpu ? per_cpu_times.Next() : cpu_times.Next();
}

Result<hs::LoadAvgStat> FakeReader::LoadAverage(hs::Deadline deadline) const {
  Enter(Op::kLoadAverage, "", deadline);
  return load_average.Next();
}

Result<hs::ProcessCountsStat> FakeReader::ProcessCounts(hs::Deadline deadline) const {
  Enter(Op::kProcessCounts, "", deadline);
  return process_counts.Next();
}

Result<int64_t> FakeReader::PhysicalCores(hs::Deadline deadline) const {
  Enter(Op::kPhysicalCores, "", deadline);
  return physical_cores.Next();
}

Result<hs::VirtualMemoryStat> FakeReader::VirtualMemory(hs::Deadline deadline) const {
  Enter(Op::kVirtualMemory, "", deadline);
  return virtual_memory.Next();
}

Result<hs::SwapMemoryStat> FakeReader::SwapMemory(hs::Deadline deadline) const {
  Enter(Op::kSwapMemory, "", deadline);
  return swap_memory.Next();
}

Result<std::vector<hs::NetIOCountersStat>> FakeReader::NetIOCounters(bool per_interface,
                                                                     hs::Deadline deadline) const {
  Enter(per_interface ? Op::kPerInterfaceNetIOCounters : Op::kNetIOCounters, "", deadline);
  return per_interface ? per_interface_net_io_counters.Next() : net_io_counters.Next();
}

Result<hs::Interface> FakeReader::InterfaceByName(std::string_view name) const {
  Enter(Op::kInterfaceByName, name, hs::kNoDeadline);
  if (auto answer = interfaces.Next(name)) return *answer;
  return Fail(
      Error::Wrap(fmt::format("interface {}: no such network interface", name), hs::NotFound()));
}

Result<std::vector<hs::PartitionStat>> FakeReader::Partitions(bool all,
                                                              hs::Deadline deadline) const {
  Enter(all ? Op::kAllPartitions : Op::kPartitions, "", deadline);
  return all ? all_partitions.Next() : partitions.Next();
}

Result<hs::UsageStat> FakeReader::Usage(std::string_view path, hs::Deadline deadline) const {
  Enter(Op::kUsage, path, deadline);
  if (auto answer = usage.Next(path)) return *answer;
  return Failf("statvfs {}: no such file or directory", path);
}

Result<std::map<std::string, hs::IOCountersStat>> FakeReader::IOCounters(
    hs::Deadline deadline) const {
  Enter(Op::kIOCounters, "", deadline);
  return io_counters.Next();
}

Result<std::vector<hs::DiskLink>> FakeReader::DiskLinks(std::string_view kind) const {
  Enter(Op::kDiskLinks, kind, hs::kNoDeadline);
  if (auto answer = disk_links.Next(kind)) return *answer;
  return Fail(Error::Wrap(fmt::format("stat /dev/disk/{}: no such file or directory", kind),
                          hs::NotFound()));
}

Result<hs::HostInfoStat> FakeReader::HostInfo(hs::Deadline deadline) const {
  Enter(Op::kHostInfo, "", deadline);
  return host_info.Next();
}

Result<std::vector<hs::CPUInfoStat>> FakeReader::CPUInfo(hs::Deadline deadline) const {
  Enter(Op::kCPUInfo, "", deadline);
  return cpu_info.Next();
}

namespace {
Unexpected NoProcessFile(int32_t pid, std::string_view file) {
  return Fail(Error::Wrap(fmt::format("open /proc/{}/{}: no such file or directory", pid, file),
                          hs::NotFound()));
}
}  // namespace

void FakeReader::AddProcess(const hs::ProcessStat& stat, std::vector<std::string> cmdline,
                            uint32_t uid, std::optional<std::string> user) {
  const std::string key = std::to_string(stat.pid);
  proc_stat.Set(key, stat);
  proc_status.Set(
      key, hs::ProcessStatus{.name = stat.comm, .ppid = stat.ppid, .uids = {uid, uid, uid, uid}});
  proc_comm.Set(key, stat.comm);
  proc_cmdline.Set(key, std::move(cmdline));
  if (user) user_names.Set(std::to_string(uid), *user);
}

Result<std::vector<int32_t>> FakeReader::Pids(hs::Deadline deadline) const {
  Enter(Op::kPids, "", deadline);
  return pids.Next();
}

Result<hs::ProcessStat> FakeReader::ProcStat(int32_t pid, hs::Deadline deadline) const {
  const std::string key = std::to_string(pid);
  Enter(Op::kProcStat, key, deadline);
  if (auto answer = proc_stat.Next(key)) return *answer;
  return NoProcessFile(pid, "stat");
}

Result<hs::ProcessStatus> FakeReader::ProcStatus(int32_t pid, hs::Deadline deadline) const {
  const std::string key = std::to_string(pid);
  Enter(Op::kProcStatus, key, deadline);
  if (auto answer = proc_status.Next(key)) return *answer;
  return NoProcessFile(pid, "status");
}

Result<std::string> FakeReader::ProcComm(int32_t pid, hs::Deadline deadline) const {
  const std::string key = std::to_string(pid);
  Enter(Op::kProcComm, key, deadline);
  if (auto answer = proc_comm.Next(key)) return *answer;
  return NoProcessFile(pid, "comm");
}

Result<std::vector<std::string>> FakeReader::ProcCmdline(int32_t pid, hs::Deadline deadline) const {
  const std::string key = std::to_string(pid);
  Enter(Op::kProcCmdline, key, deadline);
  if (auto answer = proc_cmdline.Next(key)) return *answer;
  return NoProcessFile(pid, "cmdline");
}

Result<std::string> FakeReader::UserName(uint32_t uid, hs::Deadline deadline) const {
  const std::string key = std::to_string(uid);
  Enter(Op::kUserName, key, deadline);
  if (auto answer = user_names.Next(key)) return *answer;
  return Fail(Error::Wrap(fmt::format("user: unknown userid {}", uid), hs::NotFound()));
}

}  // namespace zelk::testing::hoststat
