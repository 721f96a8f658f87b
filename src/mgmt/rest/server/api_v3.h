// REST API v3 as the server builds it: its settings from the restapi section, and the object
// itself from the APIContext that an APIFactory is given.
//
//   auto srv = Server::New(cfg, [](const APIContext& ctx) {
//     return std::vector<std::shared_ptr<api::API>>{v1::New(ctx), v2::New(ctx), NewAPIv3(ctx)};
//   });
#pragma once

#include <memory>

#include "mgmt/rest/api/api.h"
#include "mgmt/rest/server/config.h"
#include "mgmt/rest/server/server.h"
#include "mgmt/rest/server/v3/api.h"

namespace zelk::mgmt::rest::server {

// max_uploaded_file_size, uploaded_file_temp_dir, plugin_load_timeout and
// plugin_load_local_whitelist.
v3::Config V3ConfigFrom(const Config& config);

// The v3 object with the server's wait group and stop signal (a stop ends its watch streams).
std::shared_ptr<api::API> NewAPIv3(const APIContext& ctx, v3::Tuning tuning = {});

}  // namespace zelk::mgmt::rest::server
