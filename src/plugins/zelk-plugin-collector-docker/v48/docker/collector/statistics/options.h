// What every statistics reader of one container receives: where to read (`Options`) and the
// container's latest Engine API statistics sample (`StatsJSON`), and the shared table type the
// records use.
//
//   statistics::Options in{.ContainerID = id, .PID = pid, .ProcFS = "/proc", .RootDir = root};
//   Result<> ok = record.Memory.FillStats(in, sample);
//
// Readers only read both; a caller may hand the same values to several readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelk::plugins::docker::collector::statistics {

// A table that copies of a record share: copying the record copies the reference, so a reader
// that fills one copy's table fills it for every copy. Absent (null) until a constructor or a
// reader makes it.
template <typename K, typename V>
using Table = std::shared_ptr<std::map<K, V>>;

template <typename K, typename V>
Table<K, V> MakeTable() {
  return std::make_shared<std::map<K, V>>();
}

// One container and collection.
struct Options {
  // The container's folder under the cgroup controller of the group being filled; only the
  // readers of cgroup files use it.
  std::string CGroupPath;
  // The container's storage driver as its inspection names it ("overlay2", ...).
  std::string StorageDriver;
  // The container's full id.
  std::string ContainerID;
  // The container's main process.
  int64_t PID = 0;
  // The /proc folder to read.
  std::string ProcFS;
  // The Engine's root folder as the Engine reports it.
  std::string RootDir;
};

// The Engine API's container statistics document, as the Engine client decodes it. Members are
// named after the document's keys; every number is unsigned 64-bit unless said otherwise.
struct SamplePids {
  uint64_t current = 0;
  uint64_t limit = 0;
};

struct SampleBlkioEntry {
  uint64_t major = 0;
  uint64_t minor = 0;
  std::string op;
  uint64_t value = 0;
};

struct SampleBlkio {
  std::vector<SampleBlkioEntry> io_service_bytes_recursive;
  std::vector<SampleBlkioEntry> io_serviced_recursive;
  std::vector<SampleBlkioEntry> io_queue_recursive;
  std::vector<SampleBlkioEntry> io_service_time_recursive;
  std::vector<SampleBlkioEntry> io_wait_time_recursive;
  std::vector<SampleBlkioEntry> io_merged_recursive;
  std::vector<SampleBlkioEntry> io_time_recursive;
  std::vector<SampleBlkioEntry> sectors_recursive;
};

struct SampleStorage {
  uint64_t read_count_normalized = 0;
  uint64_t read_size_bytes = 0;
  uint64_t write_count_normalized = 0;
  uint64_t write_size_bytes = 0;
};

struct SampleCPUUsage {
  uint64_t total_usage = 0;
  std::vector<uint64_t> percpu_usage;
  uint64_t usage_in_kernelmode = 0;
  uint64_t usage_in_usermode = 0;
};

struct SampleThrottling {
  uint64_t periods = 0;
  uint64_t throttled_periods = 0;
  uint64_t throttled_time = 0;
};

struct SampleCPU {
  SampleCPUUsage cpu_usage;
  uint64_t system_cpu_usage = 0;
  uint32_t online_cpus = 0;
  SampleThrottling throttling_data;
};

struct SampleMemory {
  uint64_t usage = 0;
  uint64_t max_usage = 0;
  std::map<std::string, uint64_t> stats;
  uint64_t failcnt = 0;
  uint64_t limit = 0;
  uint64_t commitbytes = 0;
  uint64_t commitpeakbytes = 0;
  uint64_t privateworkingset = 0;
};

struct SampleNetwork {
  uint64_t rx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t rx_errors = 0;
  uint64_t rx_dropped = 0;
  uint64_t tx_bytes = 0;
  uint64_t tx_packets = 0;
  uint64_t tx_errors = 0;
  uint64_t tx_dropped = 0;
  std::string endpoint_id;
  std::string instance_id;
};

struct StatsJSON {
  // RFC 3339 texts as the Engine writes them.
  std::string read;
  std::string preread;
  uint32_t num_procs = 0;
  std::string name;
  std::string id;
  SamplePids pids_stats;
  SampleBlkio blkio_stats;
  SampleStorage storage_stats;
  SampleCPU cpu_stats;
  SampleCPU precpu_stats;
  SampleMemory memory_stats;
  std::map<std::string, SampleNetwork> networks;
};

}  // namespace zelk::plugins::docker::collector::statistics
