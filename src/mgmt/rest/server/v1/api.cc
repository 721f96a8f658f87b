/*
 * Creates the v1 API object and publishes its routes as a table that ties each HTTP method and
 * path to a member function of that object. GetRoutes wraps the member pointers in closures that
 * share ownership of the object, so the object has to come from New. Plugin control arrives
 * separately through BindPluginManager and is kept in the object that the handlers run on.
 */
#include "mgmt/rest/server/v1/api.h"

#include "mgmt/rest/server/v1/api_v1.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::mgmt::rest::server::v1 {

// Built on the first call and kept from then on, so the returned reference stays valid; the
// language makes that first call thread-safe.
const pkg::log::Entry& Log() {
  static const pkg::log::Entry kLog = pkg::log::Entry().With("_module", "_mgmt-rest-v1");
  return kLog;
}

std::shared_ptr<api::API> New(Settings settings) {
  return std::make_shared<apiV1>(std::move(settings));
}

void apiV1::BindPluginManager(scheduler::workflow::TaskVersion version,
                              std::shared_ptr<api::Plugins> plugins) {
  // Only plugin control v1 serves this generation.
  if (version != scheduler::workflow::TaskVersion::kPluginsV1) return;
  // A second v1 bind replaces the first; any other version returned above and left the field as it
  // was.
  pluginManager_ = std::move(plugins);
}

std::vector<api::Route> apiV1::GetRoutes() {
  using Method = void (apiV1::*)(api::ResponseWriter&, api::Request&, const api::Params&);
  // Each closure copies this pointer, so the object lives as long as any route handler does.
  // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the object, which
  // make_shared in New provides.
  auto self = shared_from_this();
  auto bind = [self](Method m) {
    return [self, m](api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
      ((*self).*m)(w, r, ps);
    };
  };
  // getPlugins serves three paths and must cope with an absent type or name:
  // /v1/plugins/collector/mock gives it both, and a version after that leads to getPlugin instead.
  return {
      {.Method = "GET", .Path = "/v1/plugins", .Handle = bind(&apiV1::getPlugins)},
      {.Method = "GET", .Path = "/v1/plugins/:type", .Handle = bind(&apiV1::getPlugins)},
      {.Method = "GET", .Path = "/v1/plugins/:type/:name", .Handle = bind(&apiV1::getPlugins)},
      {.Method = "GET",
       .Path = "/v1/plugins/:type/:name/:version",
       .Handle = bind(&apiV1::getPlugin)},
      // Uploads bound each part themselves.
      {.Method = "POST",
       .Path = "/v1/plugins",
       .Handle = bind(&apiV1::loadPlugin),
       .MaxBodyBytes = -1},
      {.Method = "DELETE",
       .Path = "/v1/plugins/:type/:name/:version",
       .Handle = bind(&apiV1::unloadPlugin)},
      {.Method = "GET",
       .Path = "/v1/plugins/:type/:name/:version/config",
       .Handle = bind(&apiV1::getPluginConfigItem)},
      {.Method = "PUT",
       .Path = "/v1/plugins/:type/:name/:version/config",
       .Handle = bind(&apiV1::setPluginConfigItem)},
      {.Method = "DELETE",
       .Path = "/v1/plugins/:type/:name/:version/config",
       .Handle = bind(&apiV1::deletePluginConfigItem)},
      {.Method = "GET", .Path = "/v1/metrics", .Handle = bind(&apiV1::getMetrics)},
      {.Method = "GET",
       .Path = "/v1/metrics/*namespace",
       .Handle = bind(&apiV1::getMetricsFromTree)},
      {.Method = "GET", .Path = "/v1/tasks", .Handle = bind(&apiV1::getTasks)},
      {.Method = "GET", .Path = "/v1/tasks/:id", .Handle = bind(&apiV1::getTask)},
      {.Method = "GET", .Path = "/v1/tasks/:id/watch", .Handle = bind(&apiV1::watchTask)},
      {.Method = "POST", .Path = "/v1/tasks", .Handle = bind(&apiV1::addTask)},
      {.Method = "PUT", .Path = "/v1/tasks/:id/start", .Handle = bind(&apiV1::startTask)},
      {.Method = "PUT", .Path = "/v1/tasks/:id/stop", .Handle = bind(&apiV1::stopTask)},
      {.Method = "DELETE", .Path = "/v1/tasks/:id", .Handle = bind(&apiV1::removeTask)},
      {.Method = "PUT", .Path = "/v1/tasks/:id/enable", .Handle = bind(&apiV1::enableTask)},
  };
}

}  // namespace zelk::mgmt::rest::server::v1
