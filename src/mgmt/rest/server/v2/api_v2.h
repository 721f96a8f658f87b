// The v2 API object: its bound managers and its handlers, spread over plugins.cc, metrics.cc,
// config.cc and tasks.cc.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mgmt/rest/api/api.h"
#include "mgmt/rest/server/v2/api.h"
#include "pkg/log/log.h"

namespace zelk::mgmt::rest::server::v2 {

class apiV2 final : public api::API, public std::enable_shared_from_this<apiV2> {
 public:
  explicit apiV2(Settings settings) : settings_(std::move(settings)) {}

  void BindConfigManager(std::shared_ptr<api::Config> config) override {
    configManager_ = std::move(config);
  }
  void BindMetricManager(std::shared_ptr<api::Metrics> metrics) override {
    metricManager_ = std::move(metrics);
  }
  void BindPluginManager(scheduler::workflow::TaskVersion version,
                         std::shared_ptr<api::Plugins> plugins) override;
  void BindTaskManager(std::shared_ptr<api::Tasks> tasks) override {
    taskManager_ = std::move(tasks);
  }
  std::vector<api::Route> GetRoutes() override;

  void getPlugins(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void getPlugin(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void loadPlugin(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void unloadPlugin(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void getPluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void setPluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void deletePluginConfigItem(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void getMetrics(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void getTasks(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void getTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void watchTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void addTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void updateTaskState(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void removeTask(api::ResponseWriter& w, api::Request& r, const api::Params& ps);

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::shared_ptr<api::Metrics> metricManager_;
  std::shared_ptr<api::Plugins> pluginManager_;
  std::shared_ptr<api::Tasks> taskManager_;
  std::shared_ptr<api::Config> configManager_;
};

// "_module" = "_mgmt-rest-v2".
const pkg::log::Entry& Log();

}  // namespace zelk::mgmt::rest::server::v2
