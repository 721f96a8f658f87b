// The mapping records of the RabbitMQ collector: which values of the management API's documents
// become metrics under rabbitmq/<kind>/..., how their dynamic elements are named, and the tags
// they carry (cluster_name on every metric, master_node on queue metrics). Built once, read only.
#pragma once

#include <vector>

#include "zelk-nvutils/jmapper/jmapper.h"

namespace zelk::plugins::rabbitmq::mapping {

using ::zelk::nvutils::jmapper::MetricMapping;

const MetricMapping& ExchangesMapping();
const MetricMapping& NodesMapping();
const MetricMapping& QueuesMapping();
const MetricMapping& VhostsMapping();
// No metrics: the document the cluster_name tag is read from.
const MetricMapping& ClusterNameMapping();

// The four metric mappings: exchanges, nodes, queues, vhosts (102 patterns).
const std::vector<MetricMapping>& MetricMappings();

}  // namespace zelk::plugins::rabbitmq::mapping
