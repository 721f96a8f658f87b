// REST API v2: 14 routes under "/v2" over plugin control v1 (plugins, the metric catalog, the
// per-plugin configuration) and the scheduler (tasks and their event streams), answering plain
// JSON through Write.
//
//   auto v2api = v2::New({.wg = ctx.wg, .kill = ctx.kill, .protocol = ctx.protocol,
//                         .max_uploaded_file_size = cfg.MaxUploadedFileSize,
//                         .local_whitelist = cfg.PluginLoadLocalWhitelist});
//   v2api->BindPluginManager(TaskVersion::kPluginsV1, control_v1);   // version 2 is ignored
//   for (auto& route : v2api->GetRoutes()) router.Add(route);
//
// Only plugin control v1 is ever seen here: a plugin manager bound for task version 2 is
// ignored. The bind calls all come before the first request; handlers only read what was bound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mgmt/rest/api/api.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"

namespace zelk::mgmt::rest::server::v2 {

// What the REST server builds v1 and v2 with.
struct Settings {
  // Counts every open event stream; the server's stop waits for it.
  std::shared_ptr<pkg::sync::WaitGroup> wg;
  // Closed when the server stops; open streams end on it.
  pkg::sync::Signal kill;
  // "https" when the server runs TLS, else "http": the scheme of every href.
  std::string protocol = "http";
  // The most bytes of one uploaded part, also after decompression (413 past it).
  int64_t max_uploaded_file_size = 64 << 20;
  // Folders a plugin named by a local path may be loaded from.
  std::vector<std::string> local_whitelist;
};

std::shared_ptr<api::API> New(Settings settings);

}  // namespace zelk::mgmt::rest::server::v2
