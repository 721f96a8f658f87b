#include "mgmt/rest/server/v2/api.h"

#include "mgmt/rest/server/v2/api_v2.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::mgmt::rest::server::v2 {

const pkg::log::Entry& Log() {
  static const pkg::log::Entry kLog = pkg::log::Entry().With("_module", "_mgmt-rest-v2");
  return kLog;
}

std::shared_ptr<api::API> New(Settings settings) {
  return std::make_shared<apiV2>(std::move(settings));
}

void apiV2::BindPluginManager(scheduler::workflow::TaskVersion version,
                              std::shared_ptr<api::Plugins> plugins) {
  // Only plugin control v1 serves this generation.
  if (version != scheduler::workflow::TaskVersion::kPluginsV1) return;
  pluginManager_ = std::move(plugins);
}

std::vector<api::Route> apiV2::GetRoutes() {
  using Method = void (apiV2::*)(api::ResponseWriter&, api::Request&, const api::Params&);
  auto self = shared_from_this();
  auto bind = [self](Method m) {
    return [self, m](api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
      ((*self).*m)(w, r, ps);
    };
  };
  return {
      {.Method = "GET", .Path = "/v2/plugins", .Handle = bind(&apiV2::getPlugins)},
      {.Method = "GET",
       .Path = "/v2/plugins/:type/:name/:version",
       .Handle = bind(&apiV2::getPlugin)},
      // Uploads bound each part themselves.
      {.Method = "POST",
       .Path = "/v2/plugins",
       .Handle = bind(&apiV2::loadPlugin),
       .MaxBodyBytes = -1},
      {.Method = "DELETE",
       .Path = "/v2/plugins/:type/:name/:version",
       .Handle = bind(&apiV2::unloadPlugin)},
      {.Method = "GET",
       .Path = "/v2/plugins/:type/:name/:version/config",
       .Handle = bind(&apiV2::getPluginConfigItem)},
      {.Method = "PUT",
       .Path = "/v2/plugins/:type/:name/:version/config",
       .Handle = bind(&apiV2::setPluginConfigItem)},
      {.Method = "DELETE",
       .Path = "/v2/plugins/:type/:name/:version/config",
       .Handle = bind(&apiV2::deletePluginConfigItem)},
      {.Method = "GET", .Path = "/v2/metrics", .Handle = bind(&apiV2::getMetrics)},
      {.Method = "GET", .Path = "/v2/tasks", .Handle = bind(&apiV2::getTasks)},
      {.Method = "GET", .Path = "/v2/tasks/:id", .Handle = bind(&apiV2::getTask)},
      {.Method = "GET", .Path = "/v2/tasks/:id/watch", .Handle = bind(&apiV2::watchTask)},
      {.Method = "POST", .Path = "/v2/tasks", .Handle = bind(&apiV2::addTask)},
      {.Method = "PUT", .Path = "/v2/tasks/:id", .Handle = bind(&apiV2::updateTaskState)},
      {.Method = "DELETE", .Path = "/v2/tasks/:id", .Handle = bind(&apiV2::removeTask)},
  };
}

}  // namespace zelk::mgmt::rest::server::v2
