// REST API v1, the deprecated generation: 19 routes under "/v1" over plugin control v1
// (plugins, the metric catalog, the per-plugin configuration) and the scheduler (tasks and their
// event streams), every answer in the envelope of response.h.
//
//   auto v1api = v1::New({.wg = ctx.wg, .kill = ctx.kill, .protocol = ctx.protocol, ...});
//   v1api->BindPluginManager(TaskVersion::kPluginsV1, control_v1);   // version 2 is ignored
//
// Built with the same settings as v2; the bind calls all come before the first request.
#pragma once

#include <memory>

#include "mgmt/rest/api/api.h"
#include "mgmt/rest/server/v2/api.h"

namespace zelk::mgmt::rest::server::v1 {

using Settings = v2::Settings;

std::shared_ptr<api::API> New(Settings settings);

}  // namespace zelk::mgmt::rest::server::v1
