// The metric records of one tracked container: each emitter turns one group of the container's
// statistics into `MetricInfo` records, named, typed and tagged as the Docker sub-collector reports
// them, for the collection cycle to add to the collect context.
//
//   metrics::TagTable tags = cache.Tags(id);   // the container's tag table
//   std::vector<metrics::MetricInfo> out = metrics::ProcessCPU(id, "", tags, stats);
//   std::vector<metrics::MetricInfo> spec = metrics::ProcessSpec(id, inspection, tags);
//   ...                                        // writes into `tags`; then, once all have run:
//   for (auto& m : out) ctx.AddMetric(m.MetricNs, m.Value, {<tags of m.Tags>, m.Type, m.Unit});
//
// Emitters keep no state, never fail, never log and touch neither the Engine nor the file system.
// Every record but the blkio ones shares `tags` itself, so the tags `ProcessSpec` writes reach
// records made before it ran: add the records only once every emitter of the container is done,
// and hand one tag table to one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::pkg::docker {
struct ContainerJSON;
}  // namespace zelk::pkg::docker

namespace zelk::plugins::docker::collector::metrics {

namespace plugin = plugin_lib::v2::plugin;

// A container's tag table: tag name to value; the same type as the container cache keeps.
using TagTable = statistics::Table<std::string, std::string>;

// One metric ready to be added.
struct MetricInfo {
  // "/docker/<id>/...".
  std::string MetricNs;
  // uint64_t, int64_t, double or std::string.
  plugin::MetricValue Value;
  // Shared with the caller's table, except for the blkio records, which hold a copy of their own.
  TagTable Tags;
  // Null for a metric without a unit.
  plugin::Modifier Unit;
  // Gauge or sum; never null.
  plugin::Modifier Type;
};

// `suffix` is glued to the name of each metric that takes one: "" for a polled sample and the
// "avg" stream record, "_min" and "_max" for the "min" and "max" records.
std::vector<MetricInfo> ProcessBlkio(std::string_view id, std::string_view suffix,
                                     const TagTable& tags,
                                     const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessConnection(std::string_view id, const TagTable& tags,
                                          const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessCPU(std::string_view id, std::string_view suffix,
                                   const TagTable& tags,
                                   const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessCPUSet(std::string_view id, const TagTable& tags,
                                      const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessFileSystem(std::string_view id, const TagTable& tags,
                                          const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessHugetlb(std::string_view id, const TagTable& tags,
                                       const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessMemory(std::string_view id, std::string_view suffix,
                                      const TagTable& tags,
                                      const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessNetwork(std::string_view id, std::string_view suffix,
                                       const TagTable& tags,
                                       const statistics::types::Statistics& stats);
std::vector<MetricInfo> ProcessPids(std::string_view id, const TagTable& tags,
                                    const statistics::types::Statistics& stats);
// Writes "image_name" (the cleaned image), "status", "creation_time" and then every label into
// `tags`; returns size_rw and size_root_fs where the inspection has them. Without a tag table
// there is nowhere to write the tags to, so it returns nothing.
std::vector<MetricInfo> ProcessSpec(std::string_view id,
                                    const pkg::docker::ContainerJSON& inspection,
                                    const TagTable& tags);

// The metric-name form of a text (an image reference for a namespace element or a tag): lower
// case, each run of punctuation and blanks one "_".
std::string Sanitize(std::string_view text);

}  // namespace zelk::plugins::docker::collector::metrics
