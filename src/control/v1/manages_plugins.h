// managesPlugins: plugin control's hold on the plugin manager (plugin_manager.h). Plugin control
// loads and unloads through it, looks loaded plugins up by key, reads the per-plugin
// configuration and adds the standard and workflow tags to collected metrics.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/v1/catalog.h"
#include "core/control/plugin_config.h"
#include "core/details.h"
#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "core/plugin/types.h"
#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/gomit/gomit.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::control::v1 {

class loadedPlugin;
namespace plugin {
class MetricType;
namespace execution {
struct Arg;
}  // namespace execution
}  // namespace plugin

// What a load or an unload gives.
using LoadResult = std::expected<std::shared_ptr<loadedPlugin>, core::serror::ZelkErrorPtr>;

// The operations in this order: AddStandardAndWorkflowTags (and its batch form), GenerateArgs,
// GetPluginConfig, PreloadAndKillPlugin, SetMetricCatalog, SetPluginConfig, SetPluginLoadTimeout,
// SetPluginTags, UnloadPlugin, all, beginShutdown, get, teardown.
class managesPlugins {
 public:
  virtual ~managesPlugins() = default;

  // A copy of `metric` whose tags are its own, overridden by the standard tags whose namespace
  // prefix matches it, overridden in turn by the matching workflow tags (when given).
  virtual std::shared_ptr<plugin::MetricType> AddStandardAndWorkflowTags(
      const core::metric::Metric& metric,
      const core::metric::TagsByNamespace* workflow_tags = nullptr) const = 0;
  // The same for every metric of a batch, in place: each element ends up pointing at a metric
  // tagged as AddStandardAndWorkflowTags would tag it. A metric nobody else holds may be changed
  // where it is instead of copied.
  virtual void AddStandardAndWorkflowTagsToAll(
      std::vector<std::shared_ptr<core::metric::Metric>>& metrics,
      const core::metric::TagsByNamespace* workflow_tags = nullptr) const = 0;
  // The launch argument of a new instance.
  virtual plugin::execution::Arg GenerateArgs(int log_level) const = 0;
  // The per-plugin configuration of plugin API v1.
  virtual std::shared_ptr<core::control::PluginConfig> GetPluginConfig() const = 0;
  // Loads a plugin; `emitter` receives the health events of a remote plugin's instance.
  virtual LoadResult PreloadAndKillPlugin(std::shared_ptr<core::Details> details,
                                          std::shared_ptr<pkg::gomit::Emitter> emitter) = 0;
  virtual void SetMetricCatalog(std::shared_ptr<catalogsMetrics> catalog) = 0;
  virtual void SetPluginConfig(std::shared_ptr<core::control::PluginConfig> config) = 0;
  virtual void SetPluginLoadTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual void SetPluginTags(core::metric::TagsByNamespace tags) = 0;
  // Unloads a loaded plugin (version 0.0.0: its newest).
  virtual LoadResult UnloadPlugin(std::string_view name, core::plugin::PluginType type,
                                  const pkg::semverutil::Version& version) = 0;
  // A copy of the loaded-plugin table by key.
  virtual std::map<std::string, std::shared_ptr<loadedPlugin>> all() const = 0;
  // Remote plugins' health checks stop.
  virtual void beginShutdown() = 0;
  // The loaded plugin of a key "<type>/<name>/<version>"; a version not above 0.0.0 names the
  // newest loaded version.
  virtual Result<std::shared_ptr<loadedPlugin>> get(std::string_view key) const = 0;
  // Unloads every loaded plugin.
  virtual void teardown() = 0;
};

}  // namespace zelk::control::v1
