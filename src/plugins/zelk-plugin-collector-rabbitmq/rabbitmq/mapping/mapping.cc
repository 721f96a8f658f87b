#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/mapping/mapping.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace zelk::plugins::rabbitmq::mapping {

namespace {

using ::zelk::nvutils::jmapper::DynMetricLink;
using ::zelk::nvutils::jmapper::TagLink;

constexpr std::string_view kVhostDescription = "Virtual host associated with metric";

// "<prefix><tail>" to "#.<tail with dots>", for every tail.
std::map<std::string, std::string> Patterns(std::string_view prefix,
                                            std::initializer_list<std::string_view> tails) {
  std::map<std::string, std::string> out;
  for (const std::string_view tail : tails) {
    std::string path = "#." + std::string(tail);
    for (char& c : path) {
      if (c == '/') c = '.';
    }
    out.emplace(std::string(prefix) + std::string(tail), std::move(path));
  }
  return out;
}

DynMetricLink Link(std::string_view name, std::string_view description, std::string_view value) {
  return DynMetricLink{.Name = std::string(name),
                       .Description = std::string(description),
                       .Value = std::string(value),
                       .Link = ""};
}

const TagLink kClusterNameTag{.Name = "cluster_name", .Value = "name", .Link = "cluster_name"};

MetricMapping Record(std::string id, std::string uri) {
  return MetricMapping{.ID = std::move(id),
                       .APIVersion = "1.0.0",
                       .APIMethod = "GET",
                       .APIUri = std::move(uri),
                       .Mapping = {},
                       .DynMetricMapping = {},
                       .TagMapping = {}};
}

}  // namespace

const MetricMapping& ExchangesMapping() {
  static const MetricMapping m = [] {
    MetricMapping r = Record("exchanges", "/api/exchanges");
    r.Mapping = Patterns("/rabbitmq/exchanges/<vhost_name>/<exchange_name>/",
                         {"message_stats/confirm", "message_stats/confirm_details/rate",
                          "message_stats/publish_in", "message_stats/publish_in_details/rate",
                          "message_stats/publish_out", "message_stats/publish_out_details/rate"});
    r.DynMetricMapping = {
        {"<vhost_name>", Link("vhost_name", kVhostDescription, "#.vhost")},
        {"<exchange_name>",
         Link("exchange_name", "Exchange name associated with metric", "#.name")},
    };
    r.TagMapping = {kClusterNameTag};
    return r;
  }();
  return m;
}

const MetricMapping& NodesMapping() {
  static const MetricMapping m = [] {
    MetricMapping r = Record("nodes", "/api/nodes/<node_name>?memory=true");
    r.Mapping = Patterns("/rabbitmq/nodes/<node_name>/", {"disk_free",
                                                          "disk_free_details/rate",
                                                          "fd_used",
                                                          "fd_used_details/rate",
                                                          "io_read_avg_time",
                                                          "io_read_avg_time_details/rate",
                                                          "io_read_bytes",
                                                          "io_read_bytes_details/rate",
                                                          "io_read_count",
                                                          "io_read_count_details/rate",
                                                          "io_seek_avg_time",
                                                          "io_seek_avg_time_details/rate",
                                                          "io_seek_count",
                                                          "io_seek_count_details/rate",
                                                          "io_sync_avg_time",
                                                          "io_sync_avg_time_details/rate",
                                                          "io_sync_count",
                                                          "io_sync_count_details/rate",
                                                          "io_write_avg_time",
                                                          "io_write_avg_time_details/rate",
                                                          "io_write_bytes",
                                                          "io_write_bytes_details/rate",
                                                          "io_write_count",
                                                          "io_write_count_details/rate",
                                                          "memory/atom",
                                                          "memory/binary",
                                                          "memory/code",
                                                          "memory/connection_channels",
                                                          "memory/connection_other",
                                                          "memory/connection_readers",
                                                          "memory/connection_writers",
                                                          "memory/mgmt_db",
                                                          "memory/mnesia",
                                                          "memory/msg_index",
                                                          "memory/other_ets",
                                                          "memory/other_proc",
                                                          "memory/other_system",
                                                          "memory/plugins",
                                                          "memory/queue_procs",
                                                          "memory/queue_slave_procs",
                                                          "memory/total/allocated",
                                                          "memory/total/erlang",
                                                          "memory/total/rss",
                                                          "mem_used",
                                                          "mem_used_details/rate",
                                                          "mnesia_disk_tx_count",
                                                          "mnesia_disk_tx_count_details/rate",
                                                          "mnesia_ram_tx_count",
                                                          "mnesia_ram_tx_count_details/rate",
                                                          "proc_used",
                                                          "proc_used_details/rate",
                                                          "queue_index_read_count",
                                                          "queue_index_read_count_details/rate",
                                                          "queue_index_write_count",
                                                          "queue_index_write_count_details/rate",
                                                          "sockets_used",
                                                          "sockets_used_details/rate"});
    // Node metrics carry their node element under this very name, "#." included.
    r.DynMetricMapping = {
        {"<node_name>", Link("#.node_name", "Node name associated with metric", "#.name")}};
    r.TagMapping = {kClusterNameTag};
    return r;
  }();
  return m;
}

const MetricMapping& QueuesMapping() {
  static const MetricMapping m = [] {
    MetricMapping r = Record("queues", "/api/queues");
    r.Mapping = Patterns("/rabbitmq/queues/<vhost_name>/<queue_name>/",
                         {"consumers",
                          "disk_reads",
                          "disk_writes",
                          "memory",
                          "message_bytes",
                          "message_bytes_persistent",
                          "message_bytes_ram",
                          "message_bytes_ready",
                          "message_bytes_unacknowledged",
                          "messages",
                          "messages_details/rate",
                          "messages_persistent",
                          "messages_ram",
                          "messages_ready",
                          "messages_ready_details/rate",
                          "messages_ready_ram",
                          "message_stats/disk_reads",
                          "message_stats/disk_reads_details/rate",
                          "message_stats/publish",
                          "message_stats/publish_details/rate",
                          "messages_unacknowledged",
                          "messages_unacknowledged_details/rate",
                          "messages_unacknowledged_ram"});
    r.DynMetricMapping = {
        {"<vhost_name>", Link("vhost_name", kVhostDescription, "#.vhost")},
        {"<queue_name>", Link("queue_name", "Queue name associated with metric", "#.name")},
    };
    r.TagMapping = {kClusterNameTag, TagLink{.Name = "master_node", .Value = "#.node", .Link = ""}};
    return r;
  }();
  return m;
}

const MetricMapping& VhostsMapping() {
  static const MetricMapping m = [] {
    MetricMapping r = Record("vhosts", "/api/vhosts");
    r.Mapping = Patterns(
        "/rabbitmq/vhosts/<vhost_name>/",
        {"messages", "messages_details/rate", "messages_acknowledged",
         "messages_acknowledged_details/rate", "messages_ready", "messages_ready_details/rate",
         "message_stats/confirm", "message_stats/confirm_details/rate", "message_stats/deliver_get",
         "message_stats/deliver_get_details/rate", "message_stats/get_no_ack",
         "message_stats/get_no_ack_details/rate", "message_stats/publish",
         "message_stats/publish_details/rate", "messages_unacknowledged",
         "messages_unacknowledged_details/rate"});
    r.DynMetricMapping = {{"<vhost_name>", Link("vhost_name", kVhostDescription, "#.name")}};
    r.TagMapping = {kClusterNameTag};
    return r;
  }();
  return m;
}

const MetricMapping& ClusterNameMapping() {
  static const MetricMapping m = Record("cluster_name", "/api/cluster-name");
  return m;
}

const std::vector<MetricMapping>& MetricMappings() {
  static const std::vector<MetricMapping> all = {ExchangesMapping(), NodesMapping(),
                                                 QueuesMapping(), VhostsMapping()};
  return all;
}

}  // namespace zelk::plugins::rabbitmq::mapping
