// Metrics declared, not coded: a MetricMapping says, for one call of a service's HTTP API, which
// JSON path of its document gives each metric's value, each dynamic namespace element's value and
// each tag. MetricTypes turns a list of mappings into a catalogue; ReadMetrics evaluates one
// requested metric against the documents of one collection.
//
//   MetricMapping queues{.ID = "queues",
//                        .Mapping = {{"/svc/queues/<queue>/messages", "#.messages"}},
//                        .DynMetricMapping = {{"<queue>", {.Name = "queue", .Value = "#.name"}}}};
//   auto catalogue = MetricTypes({queues});
//   std::map<std::string, MetricMappingData> data = {
//       {"queues", MetricMappingData::Of(queues, body)}};
//   auto [metrics, errors] = ReadMetrics(catalogue[0], data);   // one metric per queue
//
// A path holding "#" is read once per element of the array before its first "#", with "#"
// standing for the element's index in the value, tag and element paths alike. Values of dynamic
// elements are sanitised (nvutils/metrics, "_"); a requested element value other than "*" keeps
// only the metrics whose resolved text contains it. Errors are gathered, never raised: one bad
// value costs only its own metric. Nothing here keeps state; the mappings are only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-nvutils/jmapper/json_path.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::nvutils::jmapper {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

// How a dynamic element gets its value: from the JSON path `Value` of the own document, or of the
// document of the mapping `Link` names.
struct DynMetricLink {
  std::string Name = {};
  std::string Description = {};
  std::string Value = {};
  std::string Link = {};
};

// One tag every metric of a mapping carries.
struct TagLink {
  std::string Name = {};
  std::string Value = {};
  std::string Link = {};
};

struct MetricMapping {
  std::string ID = {};
  // What the call is; for readers of the tables only.
  std::string APIVersion = {};
  std::string APIMethod = {};
  std::string APIUri = {};
  // Namespace pattern ("/a/<dyn>/b") to the JSON path of its value.
  std::map<std::string, std::string> Mapping = {};
  // Dynamic element, brackets and all ("<dyn>"), to its link.
  std::map<std::string, DynMetricLink> DynMetricMapping = {};
  std::vector<TagLink> TagMapping = {};
};

// A mapping with the document its call returned in this collection.
struct MetricMappingData {
  MetricMapping MM = {};
  std::string JBody = {};
  // JBody read once; when null, ReadMetrics reads JBody itself each time.
  std::shared_ptr<const JSONDocument> Doc = nullptr;

  // The mapping with `body`, read once for every evaluation of this collection.
  static MetricMappingData Of(MetricMapping mm, std::string body);
};

// One catalogue metric per pattern of every mapping, mappings in order: static elements as they
// are, linked dynamic elements as {"*", description, "<name>"}, unlinked ones left out.
std::vector<plugin::Metric> MetricTypes(const std::vector<MetricMapping>& mappings);

struct ReadResult {
  std::vector<plugin::Metric> metrics;
  std::vector<Error> errors;
};

// The values of `requested` in the documents of `data` (mapping id to mapping and document).
ReadResult ReadMetrics(const plugin::Metric& requested,
                       const std::map<std::string, MetricMappingData>& data);

}  // namespace zelk::nvutils::jmapper
