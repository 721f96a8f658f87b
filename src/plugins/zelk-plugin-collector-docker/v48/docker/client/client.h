// The Docker sub-collector's only way to the Docker Engine: `DockerClient`, over the tree's Engine
// API client (pkg/docker). Short requests wait at most 10 s; the container list becomes the ids
// the sub-collector works on, with the host pseudo-container "root" last; the event subscription
// runs with its retry loop on a thread of its own; statistics come once or as a stream; cgroup
// controller folders are found in the mount tables below the configured /proc folder.
//
//   auto dc = client::create(ctx, cfg.Endpoint);  // logs the Engine's version at warning level
//   if (!dc) return Fail(dc.error());
//   Result<std::vector<std::string>> ids = (*dc)->ContainersIDs(ctx, {.all = false});
//   (*dc)->AddEventListener(task_ctx, handler, {{"type", "container"}});
//   // one thread per streamed container; closing `kill` ends every stream
//   Result<> r = (*dc)->StatsStream(ctx, id, samples, kill);
//
// Guarantees a caller relies on:
// - Every operation may be called from any number of threads at once.
// - The event listener ends when the context given to AddEventListener ends (it never ends on
//   its own): a failed subscription is logged and tried again a retry wait later, and that wait
//   also ends with the context.
// - StatsStream returns once the kill queue delivers or closes, the context ends, the Engine ends
//   the stream or a sample waits longer than the stream wait; a blocked read of the Engine's body
//   is cut short by the first two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/docker/docker.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/options.h"

namespace zelk::plugins::docker::client {

using StatsJSON = collector::statistics::StatsJSON;

// The Engine's storage driver and root folder.
struct DockerParams {
  std::string Driver;
  std::string DockerRootDir;
};

// The Engine's container counts.
struct ContainerCounts {
  int64_t Containers = 0;
  int64_t ContainersRunning = 0;
  int64_t ContainersPaused = 0;
  int64_t ContainersStopped = 0;
};

// One result of a statistics stream: a sample, or the error that ended the stream.
struct StreamStats {
  std::string ContainerID;
  std::shared_ptr<const collector::statistics::StatsJSON> StatsJSON;  // absent with Err
  std::optional<Error> Err;
};

// An item of the kill queue; its value carries nothing.
struct Kill {};

using EventHandler = std::function<void(const pkg::sync::Context&, const pkg::docker::Event&)>;

class DockerClient {
 public:
  virtual ~DockerClient() = default;

  // Starts a thread that follows the Engine's events that `filter` accepts (each key with its
  // value as one term) and hands each to `handler`, one at a time in arrival order; returns at
  // once.
  virtual void AddEventListener(const pkg::sync::Context& ctx, EventHandler handler,
                                std::map<std::string, std::string> filter) = 0;
  virtual Result<std::vector<pkg::docker::Container>> ContainerList(
      const pkg::sync::Context& ctx, const pkg::docker::ListOptions& options) = 0;
  // The ids of the listed containers in the Engine's order, then "root".
  virtual Result<std::vector<std::string>> ContainersIDs(
      const pkg::sync::Context& ctx, const pkg::docker::ListOptions& options) = 0;
  virtual Result<ContainerCounts> CountContainers(const pkg::sync::Context& ctx) = 0;
  virtual Result<struct DockerParams> DockerParams(const pkg::sync::Context& ctx) = 0;
  // The mount point of `controller` in <procfs>/self/mountinfo.
  virtual Result<std::string> FindCgroupMountpoint(std::string_view procfs,
                                                   std::string_view controller) = 0;
  // The controller's folder as the process `pid` sees it, from <procfs>/<pid>/mountinfo.
  virtual Result<std::string> FindControllerMountpoint(std::string_view controller,
                                                       std::string_view pid,
                                                       std::string_view procfs) = 0;
  virtual Result<pkg::docker::ContainerJSON> Inspect(const pkg::sync::Context& ctx,
                                                     const std::string& id) = 0;
  // One statistics sample of a container.
  virtual Result<StatsJSON> Stats(const pkg::sync::Context& ctx, const std::string& id) = 0;
  // Offers each streamed sample of the container on `samples` until the stream ends (see the
  // guarantees above). Errors: the request's, a sample that cannot be read (also offered on
  // `samples`), "timeout sending container stats data" (the context ended while a sample
  // waited), "timeout writing container stats data to channels" (nobody took a sample within
  // the stream wait).
  virtual Result<void> StatsStream(const pkg::sync::Context& ctx, const std::string& id,
                                   const pkg::sync::Channel<std::shared_ptr<StreamStats>>& samples,
                                   const pkg::sync::Channel<Kill>& kill) = 0;
};

// The waits of the client; tests shorten them.
struct Waits {
  // Longest wait for a short request, and for the Engine to begin a streamed answer.
  std::chrono::nanoseconds request = std::chrono::seconds(10);
  // Between a failed event subscription and the next.
  std::chrono::nanoseconds retry = std::chrono::seconds(10);
  // For a streamed sample to arrive, be read and be taken.
  std::chrono::nanoseconds stream = std::chrono::seconds(15);
};

// Connects to the Engine at `endpoint` ("unix:///var/run/docker.sock", "tcp://host:2375"),
// agrees on the API version, asks for the Engine's version and logs it at warning level:
// "Successfully connected to Docker server version {Version:... ApiVersion:... ...}". An endpoint
// of plain TCP beyond loopback is warned of. Errors: the endpoint cannot be read, the version
// request fails.
Result<std::shared_ptr<DockerClient>> create(const pkg::sync::Context& ctx,
                                             const std::string& endpoint, const Waits& waits = {});

}  // namespace zelk::plugins::docker::client
