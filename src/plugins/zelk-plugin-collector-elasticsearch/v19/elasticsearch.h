// The "elasticsearch" sub-collector of tol: the REST API of one node (cluster health and
// statistics, nodes information and statistics, the root document, custom requests) flattened
// into metrics under /elasticsearch, tagged with the cluster's and the node's identity.
//
//   tol::registerCollector("elasticsearch", elasticsearch::NewCreator());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "zelk-nvutils/time/duration.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::elasticsearch {

namespace plugin = plugin_lib::v2::plugin;

struct CustomQuery {
  std::string Query;   // path and query string, beginning with "/"
  std::string Prefix;  // the data-group element of its metrics; may be empty
};

struct CollectorConfig {
  std::string Host = "127.0.0.1";
  int64_t Port = 9200;
  std::string Scheme = "http";
  std::string User;
  std::string Password;
  nvutils::time::Duration Timeout = std::chrono::nanoseconds(std::chrono::seconds(5));
  std::string Hostname;
  std::string RootCAPath;
  bool MasterOnly = false;
  std::vector<CustomQuery> CustomQueries;
};

// Reads the configuration over the defaults; a time-out of zero or less becomes 5 s.
Result<CollectorConfig> Parse(const std::string& raw);

using Tags = std::map<std::string, std::string, std::less<>>;
using dataFetcherFn = std::function<Result<std::string>()>;

class ElasticSearchAPI {
 public:
  virtual ~ElasticSearchAPI() = default;
  virtual Result<bool> AmIMaster() = 0;
  virtual Result<std::string> ClusterHealth() = 0;
  virtual Result<std::string> ClusterStats() = 0;
  virtual Result<std::string> NodesInfo() = 0;
  virtual Result<std::string> NodesStats() = 0;
  virtual Result<std::string> Version() = 0;
  virtual dataFetcherFn CustomQueryFetcher(std::string query) = 0;
  virtual Result<Tags> TagsFromVersion() = 0;
};

class ElasticSearchAPIClientCreator {
 public:
  virtual ~ElasticSearchAPIClientCreator() = default;
  // Errors: "getting system CAs failed: ...", the CA file's reading error, "failed to include a
  // custom CA certificate".
  virtual Result<std::shared_ptr<ElasticSearchAPI>> Create(const CollectorConfig& cfg,
                                                           pkg::log::Entry log) = 0;
};

class clientCreator final : public ElasticSearchAPIClientCreator {
 public:
  Result<std::shared_ptr<ElasticSearchAPI>> Create(const CollectorConfig& cfg,
                                                   pkg::log::Entry log) override;
};

class collectorPlugin final : public plugin::Collector,
                              public plugin::LoadableCollector,
                              public plugin::DefinableCollector {
 public:
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
  std::string Name() const { return "elasticsearch"; }
  std::string Version() const { return "0.0.0"; }
};

// The published metric names, sorted, "/" separated, groups in brackets.
const std::vector<std::string_view>& CatalogueNames();

std::shared_ptr<tol::CollectorCreator> NewCreator();

}  // namespace zelk::plugins::elasticsearch
