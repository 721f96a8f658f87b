#include "plugins/zelk-plugin-collector-docker/v48/docker/catalogue/catalogue.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zelk::plugins::docker::catalogue {

namespace {

struct Entry {
  std::string_view ns;
  // Holds "%s" where the variant's word goes, for the suffixed entries.
  std::string_view description;
};

constexpr std::string_view kGroups[][2] = {
    {"container_id", "Docker container id"},
    {"image_name", "Docker image name"},
    {"cpu_id", "The id of cpu"},
    {"device_name", "The name of filesystem device"},
    {"page_size", "The page size"},
    {"network_interface", "The network interface name"},
    {"label_name", "The container label name"},
};

// The variants of every suffixed metric: suffix and the word its description carries.
constexpr std::string_view kVariants[][2] = {{"", ""}, {"_min", "minimum"}, {"_max", "maximum"}};

constexpr std::string_view kBlkioOps[] = {"read", "write", "sync", "async", "total"};

// Description of each kind's read metric; the other operations put their word in place of read.
constexpr Entry kBlkio[] = {
    {"io_service_bytes_recursive", "The %s number read input output recursive service bytes"},
    {"io_serviced_recursive", "The %s number read input output recursive service"},
    {"io_queue_recursive", "The %s number read input output recursive queue"},
    {"io_service_time_recursive", "The %s time read input output recursive service"},
    {"io_wait_time_recursive", "The %s wait time read input output recursive service"},
    {"io_merged_recursive", "The %s number read input output recursive merged"},
    {"io_time_recursive", "The %s time read input output recursive"},
    {"sectors_recursive", "The %s number read input output recursive sectors"},
};

// Relative to /docker/[container_id]/; the suffix goes at the end, except for per_cpu.
constexpr Entry kCPU[] = {
    {"cpu/cpu_usage/total", "The %s number total cpu usage"},
    {"cpu/cpu_usage/user_mode", "The %s number cpu usage in user mode"},
    {"cpu/cpu_usage/kernel_mode", "The %s number cpu usage in kernel mode"},
    {"cpu/cpu_usage/usage_percent", "The %s number percent cpu usage"},
    {"cpu/cpu_usage/per_cpu", "The %s number cpu usage per cpu"},
    {"cpu/throttling_data/nr_periods", "The %s number throttling cpu periods"},
    {"cpu/throttling_data/nr_throttled", "The %s number throttled cpu"},
    {"cpu/throttling_data/throttled_time", "The %s time throttled cpu"},
};

constexpr Entry kMemory[] = {
    {"memory/cache", "The %s number cached memory"},
    {"memory/usage/failcnt", "The %s number fail count memory usage"},
    {"memory/usage/limit", "The %s number memory usage limit"},
    {"memory/usage/max_usage", "The %s number memory max usage"},
    {"memory/usage/usage", "The %s number memory usage"},
    {"memory/usage/usage_percent", "The %s number memory percent usage"},
};

// Described from their names: "total_rss_huge" is "The %s total number memory rss huge".
constexpr std::string_view kMemoryStats[] = {
    "total_inactive_anon",
    "total_pgfault",
    "total_pgmajfault",
    "total_pgpgin",
    "total_rss_huge",
    "active_file",
    "cache",
    "total_active_file",
    "working_set",
    "pgmajfault",
    "total_dirty",
    "pgfault",
    "total_unevictable",
    "rss_huge",
    "total_active_anon",
    "total_mapped_file",
    "writeback",
    "active_anon",
    "hierarchical_memory_limit",
    "pgpgin",
    "total_pgpgout",
    "inactive_file",
    "dirty",
    "hierarchical_memsw_limit",
    "rss",
    "unevictable",
    "pgpgout",
    "total_cache",
    "total_inactive_file",
    "total_rss",
    "total_swap",
    "inactive_anon",
    "swap",
    "mapped_file",
    "total_writeback",
};

constexpr Entry kNetwork[] = {
    {"network/[network_interface]/rx_bytes",
     "The %s number received bytes for given network interface"},
    {"network/[network_interface]/rx_packets",
     "The %s number received packets for given network interface"},
    {"network/[network_interface]/rx_errors",
     "The %s number received errors for given network interface"},
    {"network/[network_interface]/rx_dropped",
     "The %s number received dropped packets for given network interface"},
    {"network/[network_interface]/tx_bytes",
     "The %s number transmitted bytes for given network interface"},
    {"network/[network_interface]/tx_packets",
     "The %s number transmitted packets for given network interface"},
    {"network/[network_interface]/tx_errors",
     "The %s number transmitted errors for given network interface"},
    {"network/[network_interface]/tx_dropped",
     "The %s number transmitted dropped packets for given network interface"},
    {"network/total/rx_bytes", "The %s total number received bytes for all network interface"},
    {"network/total/rx_dropped",
     "The %s total number received dropped packets for all network interface"},
    {"network/total/rx_errors", "The %s total number received errors for all network interfaces"},
    {"network/total/rx_packets", "The %s total number received packets for all network interfaces"},
    {"network/total/tx_bytes", "The %s total number transmitted bytes for all network interfaces"},
    {"network/total/tx_dropped",
     "The %s total number transmitted dropped packets for all network interfaces"},
    {"network/total/tx_errors",
     "The %s total number transmitted errors for all network interfaces"},
    {"network/total/tx_packets",
     "The %s total number transmitted packets for all network interfaces"},
};

// Relative to /docker/[container_id]/, no variants.
constexpr Entry kPlain[] = {
    {"memory/swap_usage/failcnt", "The number of fail count swap memory usage"},
    {"memory/swap_usage/limit", "The number of swap memory usage limit"},
    {"memory/swap_usage/max_usage", "The number of swap memory max usage"},
    {"memory/swap_usage/usage", "The number of swap memory usage"},
    {"memory/swap_usage/usage_percent", "The number of swap memory percent usage"},
    {"memory/kernel_usage/failcnt", "The number of fail count kernel memory usage"},
    {"memory/kernel_usage/limit", "The number of kernel memory usage limit"},
    {"memory/kernel_usage/max_usage", "The number of kernel memory max usage"},
    {"memory/kernel_usage/usage", "The number of kernel memory usage"},
    {"memory/kernel_usage/usage_percent", "The number of kernel memory percent usage"},
    {"cpu/cpu_shares", "The number of shares cpu"},
    {"cpuset/cpus", "The number of cpus for cpuset"},
    {"cpuset/mems", "The number of mems for cpuset"},
    {"cpuset/memory_migrate", "The number of memory migrate for cpuset"},
    {"cpuset/cpu_exclusive", "The number of cpu exclusive for cpuset"},
    {"cpuset/memory_exclusive", "The number of memory exclusive for cpuset"},
    {"container/count", "The total number of containers"},
    {"container/running", "The total number of running containers"},
    {"container/paused", "The total number of paused containers"},
    {"container/stopped", "The total number of stopped containers"},
    {"image/[image_name]/count", "The number of containers using given image name"},
    {"image/[image_name]/running", "The number of running containers using given image name"},
    {"image/[image_name]/paused", "The number of paused containers using given image name"},
    {"image/[image_name]/stopped", "The number of stopped containers using given image name"},
    {"image/[image_name]/oomkilled", "The number of oomkilled containers using given image name"},
    {"connection/tcp/established", "The number of established tcp connection"},
    {"connection/tcp/syn_sent", "The number of sent syn tcp packets"},
    {"connection/tcp/syn_recv", "The number of recv syn tcp packets"},
    {"connection/tcp/fin_wait1", "The number of fin wait1"},
    {"connection/tcp/fin_wait2", "The number of fin wait2"},
    {"connection/tcp/time_wait", "The number of time wait"},
    {"connection/tcp/close", "The number of close tcp connection"},
    {"connection/tcp/close_wait", "The number of close wait"},
    {"connection/tcp/last_ack", "The number of last ack"},
    {"connection/tcp/listen", "The number of listen tcp connection"},
    {"connection/tcp/closing", "The number of closing tcp connection"},
    {"connection/tcp6/established", "The number of established tcp6 connection"},
    {"connection/tcp6/syn_sent", "The number of sent syn tcp6 packets"},
    {"connection/tcp6/syn_recv", "The number of recv syn tcp6 packets"},
    {"connection/tcp6/fin_wait1", "The number of fin wait1"},
    {"connection/tcp6/fin_wait2", "The number of fin wait2"},
    {"connection/tcp6/time_wait", "The number of time wait"},
    {"connection/tcp6/close", "The number of close tcp6 connection"},
    {"connection/tcp6/close_wait", "The number of close wait"},
    {"connection/tcp6/last_ack", "The number of last ack"},
    {"connection/tcp6/listen", "The number of listen tcp6 connection"},
    {"connection/tcp6/closing", "The number of closing tcp6 connection"},
    {"filesystem/[device_name]/device_name", "The name of filesystem device"},
    {"filesystem/[device_name]/type", "The type of filesystem device"},
    {"filesystem/[device_name]/capacity", "The capacity of filesystem device"},
    {"filesystem/[device_name]/usage", "The number of device usage"},
    {"filesystem/[device_name]/base_usage", "The number of device base usage"},
    {"filesystem/[device_name]/available", "The number of device available"},
    {"filesystem/[device_name]/inodes_free", "The number of free inodes"},
    {"filesystem/[device_name]/reads_completed", "The number of reads completed"},
    {"filesystem/[device_name]/reads_merged", "The number of reads merged"},
    {"filesystem/[device_name]/sectors_read", "The number of sectors read"},
    {"filesystem/[device_name]/read_time", "The time of read operations"},
    {"filesystem/[device_name]/writes_completed", "The number of writes completed"},
    {"filesystem/[device_name]/writes_merged", "The number of writes merged"},
    {"filesystem/[device_name]/sectors_written", "The number of sectors written"},
    {"filesystem/[device_name]/write_time", "The time of write operations"},
    {"filesystem/[device_name]/io_in_progress",
     "The number of input output in progress operations"},
    {"filesystem/[device_name]/io_time", "The time of input output operations"},
    {"filesystem/[device_name]/weighted_io_time", "The weighted time of input output operations"},
    {"hugetlb/[page_size]/usage", "The number of usage hugetlb page size"},
    {"hugetlb/[page_size]/max_usage", "The number of max usage hugetlb page size"},
    {"hugetlb/[page_size]/failcnt", "The number of fail counter hugetlb page size"},
    {"pids/current", "The number of current pids"},
    {"pids/limit", "The number of pids limit"},
    // Status and creation time are reported as tags; they are declared all the same.
    {"spec/status", "The container status"},
    {"spec/creation_time", "The container creation time"},
    {"spec/size_rw", "The container size rw"},
    {"spec/size_root_fs", "The container size root fs"},
};

constexpr std::string_view kBase = "/docker/[container_id]/";

// `text` with its one "%s" replaced by `word`.
std::string Fill(std::string_view text, std::string_view word) {
  const size_t at = text.find("%s");
  std::string out(text.substr(0, at));
  out.append(word).append(text.substr(at + 2));
  return out;
}

// "The %s number memory rss" for "rss", "The %s total number memory rss" for "total_rss".
std::string MemoryStatDescription(std::string_view stat) {
  std::string out = "The %s ";
  constexpr std::string_view kTotal = "total_";
  if (stat.starts_with(kTotal)) {
    out.append("total ");
    stat.remove_prefix(kTotal.size());
  }
  out.append("number memory ");
  for (char c : stat) out.push_back(c == '_' ? ' ' : c);
  return out;
}

}  // namespace

void Define(plugin_lib::v2::plugin::CollectorDefinition& def) {
  for (const auto& [name, description] : kGroups) def.DefineGroup(name, description);

  auto metric = [&](std::string ns, std::string_view description) {
    def.DefineMetric(ns, "", true, description);
  };
  for (const auto& [suffix, word] : kVariants) {
    for (const auto& [kind, read] : kBlkio) {
      for (std::string_view op : kBlkioOps) {
        std::string description;
        if (kind == "io_service_bytes_recursive" && op == "total") {
          description = "The %s total input output recursive service bytes";
        } else {
          description = read;
          description.replace(description.find("read"), 4, op);
        }
        metric(fmt::format("{}blkio/{}/{}{}", kBase, kind, op, suffix), Fill(description, word));
      }
    }
    for (const auto& [ns, description] : kCPU) {
      // The per-CPU suffix goes before the CPU's number.
      std::string tail = ns == "cpu/cpu_usage/per_cpu" ? "/[cpu_id]" : "";
      metric(fmt::format("{}{}{}{}", kBase, ns, suffix, tail), Fill(description, word));
    }
    for (const auto& [ns, description] : kMemory) {
      metric(fmt::format("{}{}{}", kBase, ns, suffix), Fill(description, word));
    }
    for (std::string_view stat : kMemoryStats) {
      metric(fmt::format("{}memory/statistics/{}{}", kBase, stat, suffix),
             Fill(MemoryStatDescription(stat), word));
    }
    for (const auto& [ns, description] : kNetwork) {
      metric(fmt::format("{}{}{}", kBase, ns, suffix), Fill(description, word));
    }
  }
  for (const auto& [ns, description] : kPlain) metric(fmt::format("{}{}", kBase, ns), description);
}

}  // namespace zelk::plugins::docker::catalogue
