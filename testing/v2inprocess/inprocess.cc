#include "testing/v2inprocess/inprocess.h"

#include <fmt/format.h>

#include "pkg/sync/select.h"

namespace zelk::testing::v2inprocess {

runner::Options InProcessOptions(const DaemonSettings& settings) {
  runner::Options o;
  o.PluginIP = "127.0.0.1";
  o.UseAPIv2 = true;
  o.AsThread = true;
  o.LogLevel = settings.log_level;
  o.EnableProfiling = settings.profiling;
  o.EnableStats = settings.stats;
  o.EnableStatsServer = settings.stats;
  o.GRPCPingTimeout = settings.ping_timeout;
  return o;
}

pkg::log::Entry PluginLogger(const void* plugin, std::string_view name, std::string_view type) {
  return pkg::log::Entry()
      .With("module", "inprocess")
      .With("plugin-ptr", fmt::format("{}", plugin))
      .With("plugin-name", std::string(name))
      .With("plugin-type", std::string(type))
      .With("plugin-runtime", 2);
}

collector::collector(std::shared_ptr<plugin::Collector> held, std::string name, std::string version,
                     std::shared_ptr<inprocData> data)
    : held_(std::move(held)),
      name_(std::move(name)),
      version_(std::move(version)),
      data_(std::move(data)) {}

streamer::streamer(std::shared_ptr<plugin::StreamingCollector> held, std::string name,
                   std::string version, std::shared_ptr<inprocData> data)
    : held_(std::move(held)),
      name_(std::move(name)),
      version_(std::move(version)),
      data_(std::move(data)) {}

publisher::publisher(std::shared_ptr<plugin::Publisher> held, std::string name, std::string version,
                     std::shared_ptr<inprocData> data)
    : held_(std::move(held)),
      name_(std::move(name)),
      version_(std::move(version)),
      data_(std::move(data)) {}

Result<std::unique_ptr<Run>> Run::Start(runner::PluginObject object, std::string name,
                                        std::string version, const DaemonSettings& settings,
                                        std::chrono::milliseconds timeout) {
  auto data = std::make_shared<inprocData>();
  data->options = InProcessOptions(settings);
  std::unique_ptr<Run> run(new Run());
  std::function<int()> start;
  if (auto* c = std::get_if<std::shared_ptr<plugin::Collector>>(&object)) {
    data->logger = PluginLogger(c->get(), name, "collector");
    auto w = std::make_shared<collector>(*c, name, version, data);
    start = [w, name, version] { return runner::StartCollector(w, name, version); };
  } else if (auto* s = std::get_if<std::shared_ptr<plugin::StreamingCollector>>(&object)) {
    data->logger = PluginLogger(s->get(), name, "streaming-collector");
    auto w = std::make_shared<streamer>(*s, name, version, data);
    start = [w, name, version] { return runner::StartStreamingCollector(w, name, version); };
  } else if (auto* p = std::get_if<std::shared_ptr<plugin::Publisher>>(&object)) {
    data->logger = PluginLogger(p->get(), name, "publisher");
    auto w = std::make_shared<publisher>(*p, name, version, data);
    start = [w, name, version] {
      return runner::StartPublisherWithContext(pkg::sync::Context(), w, name, version);
    };
  } else {
    return Fail("no plugin object to start");
  }
  run->thread_ = std::jthread([start, ended = run->ended_, status = run->status_] {
    status->store(start());
    ended.Close();
  });

  std::optional<std::string> handshake;
  if (pkg::sync::Select().Recv(data->meta, &handshake).After(timeout).Run() != 0) {
    return Fail("no handshake in time");
  }
  if (!handshake) {
    run->ended_.WaitFor(timeout);
    return Failf("plugin start failed before its handshake (status {})", run->status_->load());
  }
  run->handshake_ = std::move(*handshake);
  std::optional<runner::InProcessChannel> channel;
  if (pkg::sync::Select().Recv(data->grpc, &channel).After(timeout).Run() != 0 || !channel) {
    return Fail("no in-process channel in time");
  }
  run->channel_ = std::move(*channel);
  return run;
}

Run::~Run() {
  if (thread_.joinable() && !ended_.WaitFor(std::chrono::seconds(10))) thread_.detach();
}

std::optional<int> Run::Wait(std::chrono::milliseconds timeout) {
  if (!ended_.WaitFor(timeout)) return std::nullopt;
  return status_->load();
}

}  // namespace zelk::testing::v2inprocess
