/*
 * Runs the mapping records through jmapper without a broker, checking first the catalogue they
 * give and then the metrics read from small JSON documents. A test finds a catalogue entry by its
 * path, builds the documents by kind and passes both to ReadMetrics, as a collection cycle does.
 * The cluster name document goes into the set as well, because the cluster_name tag is read from
 * it.
 */
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/mapping/mapping.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zelk::plugins::rabbitmq::mapping {
namespace {

namespace jmapper = ::zelk::nvutils::jmapper;
namespace plugin = ::zelk::plugin_lib::v1::plugin;

// Joins the Name of each element, or its Value where Name is empty, so a dynamic element reads as
// <queue_name> and not as its wildcard "*". A miss is recorded without stopping the test, and the
// empty metric returned may make later checks fail too.
plugin::Metric Find(const std::vector<plugin::Metric>& types, const std::string& pattern) {
  for (const plugin::Metric& m : types) {
    std::string key;
    for (const auto& e : m.Namespace) key += "/" + (e.Name.empty() ? e.Value : e.Name);
    if (key == pattern) return m;
  }
  ADD_FAILURE() << "no catalogue metric " << pattern;
  return {};
}

std::map<std::string, jmapper::MetricMappingData> Documents(const std::string& queues,
                                                            const std::string& nodes = "[]") {
  // The keys are the ones DoCollectMetrics uses, so ReadMetrics gets the same layout here as in a
  // cycle.
  return {{"exchanges", jmapper::MetricMappingData::Of(ExchangesMapping(), "[]")},
          {"nodes", jmapper::MetricMappingData::Of(NodesMapping(), nodes)},
          {"queues", jmapper::MetricMappingData::Of(QueuesMapping(), queues)},
          {"vhosts", jmapper::MetricMappingData::Of(VhostsMapping(), "[]")},
          {"cluster_name",
           jmapper::MetricMappingData::Of(ClusterNameMapping(), R"({"name":"rabbit@box"})")}};
}

TEST(Mappings, CatalogueOf102PatternsWithTheirPaths) {
  const auto types = jmapper::MetricTypes(MetricMappings());
  EXPECT_EQ(types.size(), 102u);
  std::map<std::string, int> kinds;
  // Element 0 is "rabbitmq" and element 1 the kind, so the counts 6 + 57 + 23 + 16 add up to the
  // 102 above.
  for (const auto& m : types) kinds[m.Namespace[1].Value]++;
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"exchanges", 6}, {"nodes", 57}, {"queues", 23}, {"vhosts", 16}}));
  const plugin::Metric q =
      Find(types, "/rabbitmq/queues/<vhost_name>/<queue_name>/messages_ready_details/rate");
  // The elements are rabbitmq, queues, vhost, queue, messages_ready_details and rate. Asserting
  // the size first keeps the indexing below within bounds.
  ASSERT_EQ(q.Namespace.size(), 6u);
  EXPECT_EQ(q.Namespace[2],
            (plugin::NamespaceElement{"*", "Virtual host associated with metric", "<vhost_name>"}));
  EXPECT_EQ(q.Namespace[3],
            (plugin::NamespaceElement{"*", "Queue name associated with metric", "<queue_name>"}));
  EXPECT_EQ(QueuesMapping().Mapping.at(
                "/rabbitmq/queues/<vhost_name>/<queue_name>/messages_ready_details/rate"),
            "#.messages_ready_details.rate");
  EXPECT_EQ(NodesMapping().Mapping.at("/rabbitmq/nodes/<node_name>/memory/total/allocated"),
            "#.memory.total.allocated");
  EXPECT_TRUE(ClusterNameMapping().Mapping.empty());
}

TEST(Mappings, QueueAndNodeMetricsWithTheirElementsAndTags) {
  const auto types = jmapper::MetricTypes(MetricMappings());
  const auto data = Documents(
      R"([{"name":"orders","vhost":"default","node":"rabbit@box","messages":5},
          {"name":"audit","vhost":"default","node":"rabbit@box","messages":1,
           "message_stats":{"publish":7}}])",
      R"([{"name":"rabbit@node-1","disk_free":1000}])");

  const auto messages = jmapper::ReadMetrics(
      Find(types, "/rabbitmq/queues/<vhost_name>/<queue_name>/messages"), data);
  ASSERT_EQ(messages.metrics.size(), 2u);
  const plugin::Metric& orders = messages.metrics[0];
  EXPECT_EQ(orders.Namespace.String(), "/rabbitmq/queues/default/orders/messages");
  EXPECT_EQ(orders.Namespace[2].Name, "vhost_name");
  EXPECT_EQ(orders.Namespace[3].Name, "queue_name");
  // The JSON integer 5 is expected as a double. The pointer is asserted first because the next
  // line dereferences it.
  ASSERT_NE(orders.Data.If<double>(), nullptr);
  EXPECT_EQ(*orders.Data.If<double>(), 5.0);
  EXPECT_EQ(orders.Tags, (std::map<std::string, std::string>{{"cluster_name", "rabbit@box"},
                                                             {"master_node", "rabbit@box"}}));

  // Only the queue that has message_stats gives its publish count.
  const auto publish = jmapper::ReadMetrics(
      Find(types, "/rabbitmq/queues/<vhost_name>/<queue_name>/message_stats/publish"), data);
  ASSERT_EQ(publish.metrics.size(), 1u);
  EXPECT_EQ(publish.metrics[0].Namespace[3].Value, "audit");

  const auto disk =
      jmapper::ReadMetrics(Find(types, "/rabbitmq/nodes/<node_name>/disk_free"), data);
  ASSERT_EQ(disk.metrics.size(), 1u);
  // The hyphen of "rabbit@node-1" becomes an underscore in the namespace, while the "@" stays as
  // it is.
  EXPECT_EQ(disk.metrics[0].Namespace[2],
            (plugin::NamespaceElement{"rabbit@node_1", "Node name associated with metric",
                                      "#.node_name"}));
  EXPECT_EQ(disk.metrics[0].Tags,
            (std::map<std::string, std::string>{{"cluster_name", "rabbit@box"}}));
}

}  // namespace
}  // namespace zelk::plugins::rabbitmq::mapping
