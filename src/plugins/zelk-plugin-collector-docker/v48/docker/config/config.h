// The Docker sub-collector's task configuration: where the Engine listens, which containers are
// tracked, how their statistics are sampled and how long one collection may take to hand its
// metrics over.
//
//   auto cfg = config::Parse(raw);  // over the defaults
//   if (!cfg) return Fail(Wrapf(cfg.error(), "invalid task configuration: {}"));
//   client::create(ctx, cfg->Endpoint);
//   list(cfg->ContainersList.AllContainers, cfg->ContainersList.FilterValues);
//
// Keys match without regard to letter case and unknown keys are ignored; a key that is given
// replaces its default alone (a containers_list naming only all_containers keeps no filters).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/docker/docker.h"
#include "pkg/errors/errors.h"

namespace zelk::plugins::docker::config {

inline constexpr char kDefaultEndpoint[] = "unix:///var/run/docker.sock";
inline constexpr char kDefaultProcFS[] = "/proc";
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(15);

struct ContainersListOpts {
  // "filters": the Engine's filter JSON as written (name to {value: true} or name to [values]);
  // empty when absent or null.
  std::string FilterValuesJSON;
  // "all_containers": containers in every state, not only running ones.
  bool AllContainers = false;
  // The filters read from FilterValuesJSON.
  pkg::docker::FilterArgs FilterValues;
};

struct CollectorConfig {
  std::string Endpoint = kDefaultEndpoint;  // "endpoint"
  std::string ProcFS = kDefaultProcFS;      // "procfs"
  // "containers_list"; a null one reads as absent.
  ContainersListOpts ContainersList;
  // "stream_stats": statistics from per-container streams folded into avg, min and max, instead
  // of one polled sample per container and collection.
  bool StreamStats = false;
  // "timeout", integer nanoseconds: how long one collection may take to add its metrics.
  std::chrono::nanoseconds Timeout = kDefaultTimeout;
  // The Engine's storage driver and root folder, set when the sub-collector is set up; never read
  // from the configuration.
  std::string Driver;
  std::string RootDir;
};

// Reads a configuration over the defaults. Errors (with no record): the decoder's ("json: cannot
// unmarshal string into Go struct field CollectorConfig.timeout of type int64"), "invalid filter",
// and "timeout must be greater than zero, got <n> ns" for a time-out every collection would miss.
Result<CollectorConfig> Parse(std::string_view raw);

}  // namespace zelk::plugins::docker::config
