#include "pkg/hoststat/linux.h"

#include <utility>

namespace zelk::pkg::hoststat {
namespace {

// Every figure fails until the readers of <proc>, <sys> and <dev> land.
class LinuxReader : public Reader {
 public:
  explicit LinuxReader(LinuxOptions options) : options_(std::move(options)) {}

  Result<std::vector<CPUTimesStat>> CPUTimes(bool, Deadline) const override { return Missing(); }
  Result<LoadAvgStat> LoadAverage(Deadline) const override { return Missing(); }
  Result<ProcessCountsStat> ProcessCounts(Deadline) const override { return Missing(); }
  Result<int64_t> PhysicalCores(Deadline) const override { return Missing(); }
  Result<VirtualMemoryStat> VirtualMemory(Deadline) const override { return Missing(); }
  Result<SwapMemoryStat> SwapMemory(Deadline) const override { return Missing(); }
  Result<std::vector<NetIOCountersStat>> NetIOCounters(bool, Deadline) const override {
    return Missing();
  }
  Result<Interface> InterfaceByName(std::string_view) const override { return Missing(); }
  Result<std::vector<PartitionStat>> Partitions(bool, Deadline) const override { return Missing(); }
  Result<UsageStat> Usage(std::string_view, Deadline) const override { return Missing(); }
  Result<std::map<std::string, IOCountersStat>> IOCounters(Deadline) const override {
    return Missing();
  }
  Result<std::vector<DiskLink>> DiskLinks(std::string_view) const override { return Missing(); }

 private:
  static Unexpected Missing() { return Fail("host statistics are not read on this build yet"); }

  LinuxOptions options_;
};

}  // namespace

std::shared_ptr<Reader> NewLinuxReader(LinuxOptions options) {
  return std::make_shared<LinuxReader>(std::move(options));
}

}  // namespace zelk::pkg::hoststat
