// The "kubernetes" sub-collector of tol: per task one API client (kubeconfig or in-cluster), per
// collection the nodes, pods and deployments of the cluster listed afresh, side by side, and
// reported as node, pod, container and deployment metrics.
//
//   tol::registerCollector("kubernetes", kubernetes::NewCreator());
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errors/errors.h"
#include "pkg/k8s/k8s.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-tol/registry.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::kubernetes {

namespace plugin = plugin_lib::v2::plugin;

struct Config {
  bool Incluster = false;
  std::string KubeConfigPath;
};
// Reads the sub-collector's configuration over the defaults; keys match without regard to case.
Result<Config> ParseConfig(const std::string& raw);

// The task's API client.
class APIWrapper {
 public:
  // The in-cluster settings (the path ignored) or those of the kubeconfig at the path. Errors:
  // "kubeConfigPath is empty", "failed to read the Kubernetes api client config: <cause>",
  // "failed to create Kubernetes api client". The in-cluster settings come from the service
  // account folder `sa_dir` and the variables KUBERNETES_SERVICE_HOST and _PORT.
  static Result<std::shared_ptr<APIWrapper>> New(
      bool incluster, const std::string& path,
      const std::string& sa_dir = pkg::k8s::kServiceAccountDir);
  explicit APIWrapper(std::unique_ptr<pkg::k8s::Client> client) : client_(std::move(client)) {}

  Result<nlohmann::json> GetNodes(const pkg::sync::Context& ctx) { return client_->ListNodes(ctx); }
  Result<nlohmann::json> GetPods(const pkg::sync::Context& ctx) { return client_->ListPods(ctx); }
  Result<nlohmann::json> GetDeployments(const pkg::sync::Context& ctx) {
    return client_->ListDeployments(ctx);
  }

 private:
  std::unique_ptr<pkg::k8s::Client> client_;
};

// One collection of the cluster behind the wrapper.
class Collector {
 public:
  explicit Collector(std::shared_ptr<APIWrapper> api) : apiWrapper(std::move(api)) {}
  Result<void> Collect(plugin::CollectContext& ctx);

 private:
  std::shared_ptr<APIWrapper> apiWrapper;
};

class tolzelkPlugin final : public plugin::Collector,
                            public plugin::LoadableCollector,
                            public plugin::DefinableCollector {
 public:
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Collect(plugin::CollectContext& ctx) override;
  Result<void> PluginDefinition(plugin::CollectorDefinition& def) override;
};

std::shared_ptr<tol::CollectorCreator> NewCreator();

}  // namespace zelk::plugins::kubernetes
