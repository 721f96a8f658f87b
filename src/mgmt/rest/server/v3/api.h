// REST API v3: the API of the command-line client, served under "/v3" beside v1 and v2. It lists,
// loads and unloads plugins of both plugin managers (task versions 1 and 2), creates, lists,
// controls, removes and watches tasks, and lists the metric catalog. Every answer is compact JSON
// with "Content-Type: application/json; charset=utf-8" and "Version: 3"; errors are
// {"error":"<text>"}.
//
//   auto v3 = v3::New(ctx.wg, ctx.kill, v3::ConfigFrom(ctx.config));  // in the APIFactory
//   v3->BindPluginManager(TaskVersion::kPluginsV2, control_v2);
//   v3->BindPluginManager(TaskVersion::kPluginsV1, control_v1);
//   v3->BindMetricManager(control_v1); v3->BindTaskManager(scheduler);
//   for (auto& route : v3->GetRoutes()) router.Add(route);
//
// The bindings come before the first request and are only read afterwards. Handlers run on the
// server's request threads, any number at a time. A plugin load bounds what it reads: each
// uploaded or named file at `UploadedFileSizeLimit` (413 past it, nothing is cut), the handshake
// of a remote plugin at 1 MiB and `PluginLoadTimeout`. A watch stream ends at its time-out, at a
// failed write or flush, when its queue overflows, or when the server stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/rest/api/api.h"
#include "mgmt/rest/api/http.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"
#include "scheduler/workflow/workflow.h"

namespace zelk::pkg::json {
class Writer;
}  // namespace zelk::pkg::json

namespace zelk::mgmt::rest::server::v3 {

// The settings of v3, from the restapi section.
struct Config {
  // The most bytes of an uploaded or named plugin file or signature.
  int64_t UploadedFileSizeLimit = 67108864;
  // Where a load keeps its temporary copy of the plugin file, in a private folder of its own.
  // The folder must belong to the daemon's user and be writable by nobody else.
  std::string UploadedFileTempDir;
  // How long a load waits for a plugin's handshake line (and for a remote handshake).
  std::chrono::nanoseconds PluginLoadTimeout = std::chrono::seconds(30);
  // Folders a plugin may be loaded from by path; empty: any.
  std::vector<std::string> PluginLoadLocalWhitelist;
};

// Tunables tests shorten.
struct Tuning {
  // The flush period of watch streams.
  std::chrono::nanoseconds watchFlushPeriod = std::chrono::seconds(2);
  // Metric batches a watch stream holds before its writer takes them; a full queue ends it.
  size_t watchQueueBatches = 1024;
  // The stream time-out when the request names none or an unreadable one.
  std::chrono::nanoseconds watchDefaultTimeout = std::chrono::minutes(10);
};

class apiV3 final : public api::API, public std::enable_shared_from_this<apiV3> {
 public:
  apiV3(std::shared_ptr<pkg::sync::WaitGroup> wg, pkg::sync::Signal kill, Config config,
        Tuning tuning);

  void BindConfigManager(std::shared_ptr<api::Config> config) override;
  void BindMetricManager(std::shared_ptr<api::Metrics> metrics) override;
  // Warns "Overwriting a Plugin Manager binding for API v3 (for PluginsV1)" when replacing one.
  void BindPluginManager(scheduler::workflow::TaskVersion version,
                         std::shared_ptr<api::Plugins> plugins) override;
  void BindTaskManager(std::shared_ptr<api::Tasks> tasks) override;
  // 16 routes: metrics, then plugins, then tasks.
  std::vector<api::Route> GetRoutes() override;

  const Config& Settings() const { return config_; }

 private:
  using Handler = void (apiV3::*)(api::ResponseWriter&, api::Request&, const api::Params&);
  api::Route route(std::string method, std::string path, Handler h, int64_t max_body = 0);

  // metrics.cc
  void handleMetricsList(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  // plugins.cc
  void handlePluginsList(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void handlePluginDetails(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void handlePluginUnload(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  // load.cc
  void handlePluginLoad(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  // tasks.cc
  void handleTasksList(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void handleTaskCreate(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void handleTaskDetails(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void handleTaskChangeState(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  void handleTaskRemove(api::ResponseWriter& w, api::Request& r, const api::Params& ps);
  // watch.cc
  void handleTaskWatch(api::ResponseWriter& w, api::Request& r, const api::Params& ps);

  std::shared_ptr<api::Plugins> pluginManager(scheduler::workflow::TaskVersion v) const;

  pkg::log::Entry lg_;
  std::shared_ptr<pkg::sync::WaitGroup> wg_;
  pkg::sync::Signal kill_;
  const Config config_;
  const Tuning tuning_;
  std::shared_ptr<api::Metrics> metricManager_;
  std::map<scheduler::workflow::TaskVersion, std::shared_ptr<api::Plugins>> pluginManagers_;
  std::shared_ptr<api::Tasks> taskManager_;
  std::shared_ptr<api::Config> configManager_;
};

std::shared_ptr<apiV3> New(std::shared_ptr<pkg::sync::WaitGroup> wg, pkg::sync::Signal kill,
                           Config config, Tuning tuning = {});

// The error body {"error":"<text>"} with `status`; a failed write is logged.
void writeError(api::ResponseWriter& w, std::string_view text, int status);
inline void writeError(api::ResponseWriter& w, const Error& err, int status) {
  writeError(w, err.Text(), status);
}
// The body `fill` writes, compact, with `status`; a value that cannot be encoded answers 500 with
// the encoding error instead, and nothing else is written.
void writeResponse(api::ResponseWriter& w, int status,
                   const std::function<void(pkg::json::Writer&)>& fill);
void writeResponseBytes(api::ResponseWriter& w, int status, std::string_view bytes);

}  // namespace zelk::mgmt::rest::server::v3
