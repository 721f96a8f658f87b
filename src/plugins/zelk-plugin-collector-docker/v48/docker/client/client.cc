#include "plugins/zelk-plugin-collector-docker/v48/docker/client/client.h"

#include <atomic>
#include <exception>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/client/sample.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"

namespace zelk::plugins::docker::client {
namespace {

namespace sync = pkg::sync;
namespace engine = pkg::docker;
using pkg::log::Entry;

// The host's own statistics ride along under this id.
constexpr char kRootID[] = "root";

Result<void> Live(const sync::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

pkg::value::Value VersionValue(const engine::VersionInfo& v) {
  return pkg::value::Record{.type_name = "types.Version",
                            .fields = {{"Version", v.Version},
                                       {"ApiVersion", v.ApiVersion},
                                       {"MinAPIVersion", v.MinAPIVersion},
                                       {"GitCommit", v.GitCommit},
                                       {"GoVersion", v.GoVersion},
                                       {"Os", v.Os},
                                       {"Arch", v.Arch},
                                       {"KernelVersion", v.KernelVersion},
                                       {"BuildTime", v.BuildTime}},
                            .pointer = false};
}

// Follows the Engine's events until `ctx` ends; each failed subscription is logged and tried
// again `retry` later.
void EventsLoop(const std::shared_ptr<engine::Client>& api, const sync::Context& ctx,
                const EventHandler& handler, const engine::FilterArgs& filters,
                std::chrono::nanoseconds retry) {
  while (!ctx.IsDone()) {
    std::optional<Error> failure;
    auto events = api->Events(filters);
    if (!events) {
      failure = events.error();
    } else {
      for (;;) {
        std::optional<engine::Event> event;
        if (sync::Select().Recv((*events)->Messages(), &event).Done(ctx).Run() == 1) {
          (*events)->Close();
          return;
        }
        if (!event) break;
        handler(ctx, *event);
      }
      auto err = (*events)->Errors().TryRecv();
      failure = err ? *err : Error("the engine ended the event stream");
      (*events)->Close();
    }
    if (ctx.IsDone()) return;
    Entry()
        .With("block", "AddEventListener")
        .With("function", "eventsLoop")
        .Errorf("Received error on channel: {}", failure->Text());
    if (sync::Select().Done(ctx).After(retry).Run() == 0) return;
  }
}

class dockerClient final : public DockerClient {
 public:
  dockerClient(std::shared_ptr<engine::Client> api, Waits waits)
      : api_(std::move(api)), waits_(waits) {}

  void AddEventListener(const sync::Context& ctx, EventHandler handler,
                        std::map<std::string, std::string> filter) override {
    auto [listen_ctx, cancel] = sync::WithCancel(ctx);
    engine::FilterArgs filters;
    for (const auto& [name, value] : filter) filters[name][value] = true;
    pkg::recovery::GoDetached(
        "docker-events", Entry(),
        [api = api_, ctx = listen_ctx, cancel = cancel, handler = std::move(handler),
         filters = std::move(filters), retry = waits_.retry] {
          try {
            EventsLoop(api, ctx, handler, filters, retry);
          } catch (...) {
            // A handler that fails this way is a fault of the program, not of one event.
            Entry().Errorf("Recovered from {}", pkg::recovery::CrashText(std::current_exception()));
            Entry().Warn(pkg::recovery::StackTrace());
            std::terminate();
          }
          Entry().With("function", "eventsLoop").Debug("Event listener stopped");
          cancel();
        });
  }

  Result<std::vector<engine::Container>> ContainerList(
      const sync::Context& ctx, const engine::ListOptions& options) override {
    if (auto live = Live(ctx); !live) return Fail(live.error());
    return api_->ContainerList(options);
  }

  Result<std::vector<std::string>> ContainersIDs(const sync::Context& ctx,
                                                 const engine::ListOptions& options) override {
    auto list = ContainerList(ctx, options);
    if (!list) return Fail(list.error());
    if (list->empty()) {
      Entry().With("function", "ContainersIDs").Info("No running containers found on host");
    }
    std::vector<std::string> ids;
    ids.reserve(list->size() + 1);
    for (auto& c : *list) ids.push_back(std::move(c.ID));
    ids.push_back(kRootID);
    return ids;
  }

  Result<ContainerCounts> CountContainers(const sync::Context& ctx) override {
    auto info = dockerInfo(ctx);
    if (!info) return Fail(info.error());
    return ContainerCounts{.Containers = info->Containers,
                           .ContainersRunning = info->ContainersRunning,
                           .ContainersPaused = info->ContainersPaused,
                           .ContainersStopped = info->ContainersStopped};
  }

  Result<client::DockerParams> DockerParams(const sync::Context& ctx) override {
    auto info = dockerInfo(ctx);
    if (!info) return Fail(info.error());
    return client::DockerParams{.Driver = info->Driver, .DockerRootDir = info->DockerRootDir};
  }

  Result<std::string> FindCgroupMountpoint(std::string_view procfs,
                                           std::string_view controller) override {
    return collector::mount::FindCgroupMountpoint(procfs, controller);
  }

  Result<std::string> FindControllerMountpoint(std::string_view controller, std::string_view pid,
                                               std::string_view procfs) override {
    return collector::mount::FindControllerMountpoint(controller, pid, procfs);
  }

  Result<engine::ContainerJSON> Inspect(const sync::Context& ctx, const std::string& id) override {
    if (auto live = Live(ctx); !live) return Fail(live.error());
    return api_->ContainerInspect(id);
  }

  Result<StatsJSON> Stats(const sync::Context& ctx, const std::string& id) override {
    if (auto live = Live(ctx); !live) return Fail(live.error());
    auto body = api_->ContainerStatsOnce(id);
    if (!body) return Fail(body.error());
    return DecodeSample(*body);
  }

  Result<void> StatsStream(const sync::Context& ctx, const std::string& id,
                           const sync::Channel<std::shared_ptr<StreamStats>>& samples,
                           const sync::Channel<Kill>& kill) override;

 private:
  Result<engine::SystemInfo> dockerInfo(const sync::Context& ctx) {
    if (auto live = Live(ctx); !live) return Fail(live.error());
    return api_->Info();
  }

  std::shared_ptr<engine::Client> api_;
  Waits waits_;
};

// Why a stream was stopped from outside.
enum Stop : int { kRunning = 0, kKilled = 1, kContextEnded = 2 };

Result<void> dockerClient::StatsStream(const sync::Context& ctx, const std::string& id,
                                       const sync::Channel<std::shared_ptr<StreamStats>>& samples,
                                       const sync::Channel<Kill>& kill) {
  if (auto live = Live(ctx); !live) return Fail(live.error());
  auto opened = api_->ContainerStats(id);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<engine::Stream> body = std::move(*opened);

  // The body is read on this thread; the watcher cuts a read short when the kill queue delivers
  // or the context ends, and says why in `why`.
  std::atomic<int> why{kRunning};
  sync::Signal stopped;
  sync::Signal finished;
  std::jthread watcher = pkg::recovery::Go("docker-stats", Entry(), [&] {
    const int fired = sync::Select().Recv(kill).Done(ctx).Closed(finished).Run();
    if (fired == 2) return;
    why.store(fired == 0 ? kKilled : kContextEnded);
    stopped.Close();
    body->Close();
  });
  struct Ending {
    engine::Stream& body;
    sync::Signal& finished;
    std::jthread& watcher;
    ~Ending() {
      body.Close();
      finished.Close();
      if (watcher.joinable()) watcher.join();
    }
  } ending{*body, finished, watcher};

  auto stopped_result = [&]() -> Result<void> {
    if (why.load() == kKilled) return {};
    if (auto err = ctx.Err()) return Fail(*err);
    return {};
  };

  std::string pending;
  std::vector<char> chunk(16 << 10);
  auto deadline = std::chrono::steady_clock::now() + waits_.stream;
  bool begun = false;  // the next value has begun to arrive, and the timer runs for it
  auto begins = [&] {
    if (!begun && pending.find_first_not_of(" \n\r\t") != std::string::npos) {
      begun = true;
      deadline = std::chrono::steady_clock::now() + waits_.stream;
    }
  };
  for (;;) {
    size_t end = engine::JSONValueEnd(pending);
    std::optional<Error> broken;
    while (end == 0) {
      auto n = body->Read(chunk.data(), chunk.size());
      if (stopped.IsClosed()) return stopped_result();
      if (!n) {
        broken = n.error();
        break;
      }
      if (*n == 0) {
        if (!begun) return {};  // the Engine ended the stream: the container stopped
        broken = Error("unexpected EOF");
        break;
      }
      pending.append(chunk.data(), *n);
      begins();
      end = engine::JSONValueEnd(pending);
    }
    Result<StatsJSON> sample =
        broken ? Result<StatsJSON>(Unexpected(*broken)) : DecodeSample({pending.data(), end});
    if (!broken) pending.erase(0, end);
    begun = false;
    if (!sample) {
      auto item = std::make_shared<StreamStats>(
          StreamStats{.ContainerID = id, .StatsJSON = nullptr, .Err = sample.error()});
      if (sync::Select().Send(samples, item).Until(deadline).Closed(stopped).Run() == 1) {
        Entry().Debug("timeout writing container stats error to channel");
      }
      return Fail(sample.error());
    }
    auto item = std::make_shared<StreamStats>(
        StreamStats{.ContainerID = id,
                    .StatsJSON = std::make_shared<const StatsJSON>(std::move(*sample)),
                    .Err = std::nullopt});
    bool sent = false;
    switch (sync::Select().Send(samples, item, &sent).Closed(stopped).Until(deadline).Run()) {
      case 0:
        if (!sent) return {};  // nobody takes samples any more
        break;
      case 1:
        if (why.load() == kKilled) return {};
        return Fail("timeout sending container stats data");
      default:
        return Fail("timeout writing container stats data to channels");
    }
    begins();
  }
}

}  // namespace

Result<std::shared_ptr<DockerClient>> create(const sync::Context& ctx, const std::string& endpoint,
                                             const Waits& waits) {
  auto [connect_ctx, cancel] = sync::WithTimeout(ctx, waits.request);
  if (auto live = Live(connect_ctx); !live) {
    cancel();
    return Fail(live.error());
  }
  if (engine::PlainRemote(endpoint)) {
    Entry()
        .With("endpoint", endpoint)
        .Warn("the Docker Engine is reached over plain TCP, unauthenticated and unencrypted");
  }
  auto api = engine::Client::New({.socket = engine::kDefaultSocket,
                                  .timeout = waits.request,
                                  .endpoint = endpoint,
                                  .negotiate_version = true});
  if (!api) {
    cancel();
    return Fail(api.error());
  }
  std::shared_ptr<engine::Client> shared = std::move(*api);
  auto version = shared->ServerVersion();
  cancel();
  if (!version) return Fail(version.error());
  Entry().Warnf("Successfully connected to Docker server version {}",
                pkg::value::SprintPlus(VersionValue(*version)));
  return std::shared_ptr<DockerClient>(std::make_shared<dockerClient>(std::move(shared), waits));
}

}  // namespace zelk::plugins::docker::client
