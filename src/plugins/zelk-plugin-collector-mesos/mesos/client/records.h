// The records the Mesos endpoints are read into: an agent's executors with their resource
// statistics (the ResourceStatistics message of the Mesos protocol and the messages it nests, in
// their JSON form) and a master's frameworks with their resources.
//
// Members of the statistics messages are optional: what a document leaves out stays absent and is
// not written again by Encode (client.h). Each member has the type the message gives it, so a
// fraction or a negative number in a counter makes the whole document unreadable. Member names
// are the messages' field names; the lists below hold each name once, for the records and for
// their readers and writers alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// clang-format off
// PerfStatistics: doubles, then unsigned 64-bit counters.
#define ZELK_MESOS_PERF_DOUBLES(X) X(timestamp) X(duration) X(cpu_clock) X(task_clock)
#define ZELK_MESOS_PERF_UINT64S(X)                                                              \
  X(cycles) X(stalled_cycles_frontend) X(stalled_cycles_backend) X(instructions)                \
  X(cache_references) X(cache_misses) X(branches) X(branch_misses) X(bus_cycles) X(ref_cycles)  \
  X(page_faults) X(minor_faults) X(major_faults) X(context_switches) X(cpu_migrations)          \
  X(alignment_faults) X(emulation_faults) X(l1_dcache_loads) X(l1_dcache_load_misses)           \
  X(l1_dcache_stores) X(l1_dcache_store_misses) X(l1_dcache_prefetches)                         \
  X(l1_dcache_prefetch_misses) X(l1_icache_loads) X(l1_icache_load_misses)                      \
  X(l1_icache_prefetches) X(l1_icache_prefetch_misses) X(llc_loads) X(llc_load_misses)          \
  X(llc_stores) X(llc_store_misses) X(llc_prefetches) X(llc_prefetch_misses) X(dtlb_loads)      \
  X(dtlb_load_misses) X(dtlb_stores) X(dtlb_store_misses) X(dtlb_prefetches)                    \
  X(dtlb_prefetch_misses) X(itlb_loads) X(itlb_load_misses) X(branch_loads)                     \
  X(branch_load_misses) X(node_loads) X(node_load_misses) X(node_stores) X(node_store_misses)   \
  X(node_prefetches) X(node_prefetch_misses)

// TrafficControlStatistics: the queueing discipline's id, then unsigned 64-bit counters.
#define ZELK_MESOS_TC_UINT64S(X)                                                                \
  X(backlog) X(bytes) X(drops) X(overlimits) X(packets) X(qlen) X(ratebps) X(ratepps) X(requeues)

// The SNMP counter groups: signed 64-bit counters named as the kernel names them.
#define ZELK_MESOS_IP_INT64S(X)                                                                 \
  X(Forwarding) X(DefaultTTL) X(InReceives) X(InHdrErrors) X(InAddrErrors) X(ForwDatagrams)     \
  X(InUnknownProtos) X(InDiscards) X(InDelivers) X(OutRequests) X(OutDiscards) X(OutNoRoutes)   \
  X(ReasmTimeout) X(ReasmReqds) X(ReasmOKs) X(ReasmFails) X(FragOKs) X(FragFails) X(FragCreates)
#define ZELK_MESOS_ICMP_INT64S(X)                                                               \
  X(InMsgs) X(InErrors) X(InCsumErrors) X(InDestUnreachs) X(InTimeExcds) X(InParmProbs)         \
  X(InSrcQuenchs) X(InRedirects) X(InEchos) X(InEchoReps) X(InTimestamps) X(InTimestampReps)    \
  X(InAddrMasks) X(InAddrMaskReps) X(OutMsgs) X(OutErrors) X(OutDestUnreachs) X(OutTimeExcds)   \
  X(OutParmProbs) X(OutSrcQuenchs) X(OutRedirects) X(OutEchos) X(OutEchoReps) X(OutTimestamps)  \
  X(OutTimestampReps) X(OutAddrMasks) X(OutAddrMaskReps)
#define ZELK_MESOS_TCP_INT64S(X)                                                                \
  X(RtoAlgorithm) X(RtoMin) X(RtoMax) X(MaxConn) X(ActiveOpens) X(PassiveOpens) X(AttemptFails) \
  X(EstabResets) X(CurrEstab) X(InSegs) X(OutSegs) X(RetransSegs) X(InErrs) X(OutRsts)          \
  X(InCsumErrors)
#define ZELK_MESOS_UDP_INT64S(X)                                                                \
  X(InDatagrams) X(NoPorts) X(InErrors) X(OutDatagrams) X(RcvbufErrors) X(SndbufErrors)         \
  X(InCsumErrors) X(IgnoredMulti)

// ResourceStatistics (42 members): doubles, unsigned 32-bit and 64-bit counters, then the nested
// messages, which the records name one by one.
#define ZELK_MESOS_STATS_DOUBLES(X)                                                             \
  X(timestamp) X(cpus_user_time_secs) X(cpus_system_time_secs) X(cpus_limit)                    \
  X(cpus_throttled_time_secs) X(net_tcp_rtt_microsecs_p50) X(net_tcp_rtt_microsecs_p90)         \
  X(net_tcp_rtt_microsecs_p95) X(net_tcp_rtt_microsecs_p99) X(net_tcp_active_connections)       \
  X(net_tcp_time_wait_connections)
#define ZELK_MESOS_STATS_UINT32S(X) X(processes) X(threads) X(cpus_nr_periods) X(cpus_nr_throttled)
#define ZELK_MESOS_STATS_UINT64S(X)                                                             \
  X(mem_total_bytes) X(mem_total_memsw_bytes) X(mem_limit_bytes) X(mem_soft_limit_bytes)        \
  X(mem_file_bytes) X(mem_anon_bytes) X(mem_cache_bytes) X(mem_rss_bytes)                       \
  X(mem_mapped_file_bytes) X(mem_swap_bytes) X(mem_unevictable_bytes)                           \
  X(mem_low_pressure_counter) X(mem_medium_pressure_counter) X(mem_critical_pressure_counter)   \
  X(disk_limit_bytes) X(disk_used_bytes) X(net_rx_packets) X(net_rx_bytes) X(net_rx_errors)     \
  X(net_rx_dropped) X(net_tx_packets) X(net_tx_bytes) X(net_tx_errors) X(net_tx_dropped)
// clang-format on

#define ZELK_MESOS_OPTIONAL_DOUBLE(n) std::optional<double> n;
#define ZELK_MESOS_OPTIONAL_UINT32(n) std::optional<uint32_t> n;
#define ZELK_MESOS_OPTIONAL_UINT64(n) std::optional<uint64_t> n;
#define ZELK_MESOS_OPTIONAL_INT64(n) std::optional<int64_t> n;

namespace zelk::plugins::mesos::client {

struct PerfStatistics {
  ZELK_MESOS_PERF_DOUBLES(ZELK_MESOS_OPTIONAL_DOUBLE)
  ZELK_MESOS_PERF_UINT64S(ZELK_MESOS_OPTIONAL_UINT64)
};

struct TrafficControlStatistics {
  std::optional<std::string> id;
  ZELK_MESOS_TC_UINT64S(ZELK_MESOS_OPTIONAL_UINT64)
};

struct IpStatistics {
  ZELK_MESOS_IP_INT64S(ZELK_MESOS_OPTIONAL_INT64)
};
struct IcmpStatistics {
  ZELK_MESOS_ICMP_INT64S(ZELK_MESOS_OPTIONAL_INT64)
};
struct TcpStatistics {
  ZELK_MESOS_TCP_INT64S(ZELK_MESOS_OPTIONAL_INT64)
};
struct UdpStatistics {
  ZELK_MESOS_UDP_INT64S(ZELK_MESOS_OPTIONAL_INT64)
};

struct SNMPStatistics {
  std::optional<IpStatistics> ip_stats;
  std::optional<IcmpStatistics> icmp_stats;
  std::optional<TcpStatistics> tcp_stats;
  std::optional<UdpStatistics> udp_stats;
};

struct ResourceStatistics {
  ZELK_MESOS_STATS_DOUBLES(ZELK_MESOS_OPTIONAL_DOUBLE)
  ZELK_MESOS_STATS_UINT32S(ZELK_MESOS_OPTIONAL_UINT32)
  ZELK_MESOS_STATS_UINT64S(ZELK_MESOS_OPTIONAL_UINT64)
  std::optional<PerfStatistics> perf;
  // A list in the document, so a leaf the collector does not turn into a metric.
  std::optional<std::vector<TrafficControlStatistics>> net_traffic_control_statistics;
  std::optional<SNMPStatistics> net_snmp_statistics;
};

// One entry of an agent's /monitor/statistics list.
struct Executor {
  std::string ID;                                // executor_id
  std::string Name;                              // executor_name
  std::string Source;                            // source
  std::string Framework;                         // framework_id
  std::optional<ResourceStatistics> Statistics;  // statistics
};

struct Resources {
  double CPUs = 0;  // cpus
  double Disk = 0;  // disk
  double Mem = 0;   // mem
  double GPUs = 0;  // gpus
};

// One entry of a master's /frameworks list. Every member is written again, an absent Resources
// as null.
struct Framework {
  std::string ID;                                                             // id
  std::optional<::zelk::plugins::mesos::client::Resources> OfferedResources;  // offered_resources
  std::optional<::zelk::plugins::mesos::client::Resources> Resources;         // resources
  std::optional<::zelk::plugins::mesos::client::Resources> UsedResources;     // used_resources
  std::string Name;                                                           // name
  bool Active = false;                                                        // active
};

// A master's /frameworks document; its other members are not read.
struct Frameworks {
  std::vector<Framework> ActiveFrameworks;  // frameworks
};

}  // namespace zelk::plugins::mesos::client
