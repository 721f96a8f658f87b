// A test double of plugin control v2's in-process start of a compiled-in plugin: the wrappers
// that carry the options, the daemon's logger for the plugin and the two hand-back queues, and a
// start that runs the runner's entry point on a thread of its own and takes the handshake and
// the in-process channel from it, as the daemon does. (Plugin control v2 replaces this double.)
//
//   auto run = Run::Start(std::make_shared<MockCollector>(settings), "mock", "1.0.0", {});
//   ASSERT_TRUE(run) << run.error().Text();
//   (*run)->Handshake();   // {"Meta":...,"GRPC":{"IP":"channel","Port":0,...},...}
//   auto collector = pluginrpc::NewCollectorChannelClient((*run)->Channel());
//   ...
//   pluginrpc::NewControllerChannelClient((*run)->Channel())->Kill(ctx, {}, {});
//   std::optional<int> status = (*run)->Wait(10s);   // the entry point returned
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "grpchan/inprocgrpc/channel.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace zelk::testing::v2inprocess {

namespace plugin = plugin_lib::v2::plugin;
namespace runner = plugin_lib::v2::runner;

// What the daemon decides for an in-process start.
struct DaemonSettings {
  pkg::log::Level log_level = pkg::log::Level::kInfo;
  bool profiling = false;
  // Statistics and their server.
  bool stats = false;
  std::chrono::nanoseconds ping_timeout = std::chrono::seconds(6);
};

// The options of an in-process start: PluginIP "127.0.0.1", UseAPIv2 and AsThread set, the log
// level, profiling, statistics (EnableStats and EnableStatsServer) and the ping timeout of
// `settings`; everything else zero, so the ping watch is off.
runner::Options InProcessOptions(const DaemonSettings& settings);

// The in-process data of one start.
struct inprocData {
  runner::Options options;
  pkg::sync::Channel<runner::InProcessChannel> grpc{0};
  pkg::sync::Channel<std::string> meta{0};
  pkg::log::Entry logger;
};

// The wrappers, one per plugin kind: the plugin object for the runner, forwarding to the held
// compiled-in object, and the in-process contract.
class collector final : public plugin::Collector, public runner::inProcessPlugin {
 public:
  collector(std::shared_ptr<plugin::Collector> held, std::string name, std::string version,
            std::shared_ptr<inprocData> data);
  Result<void> Collect(plugin::CollectContext& ctx) override { return held_->Collect(ctx); }
  pkg::sync::Channel<runner::InProcessChannel> GRPCChannel() override { return data_->grpc; }
  pkg::log::Entry Logger() override { return data_->logger; }
  pkg::sync::Channel<std::string> MetaChannel() override { return data_->meta; }
  std::string Name() override { return name_; }
  runner::Options Options() override { return data_->options; }
  runner::PluginObject Unwrap() override { return held_; }
  std::string Version() override { return version_; }

 private:
  std::shared_ptr<plugin::Collector> held_;
  std::string name_, version_;
  std::shared_ptr<inprocData> data_;
};

class streamer final : public plugin::StreamingCollector, public runner::inProcessPlugin {
 public:
  streamer(std::shared_ptr<plugin::StreamingCollector> held, std::string name, std::string version,
           std::shared_ptr<inprocData> data);
  Result<void> StreamingCollect(plugin::CollectContext& ctx) override {
    return held_->StreamingCollect(ctx);
  }
  pkg::sync::Channel<runner::InProcessChannel> GRPCChannel() override { return data_->grpc; }
  pkg::log::Entry Logger() override { return data_->logger; }
  pkg::sync::Channel<std::string> MetaChannel() override { return data_->meta; }
  std::string Name() override { return name_; }
  runner::Options Options() override { return data_->options; }
  runner::PluginObject Unwrap() override { return held_; }
  std::string Version() override { return version_; }

 private:
  std::shared_ptr<plugin::StreamingCollector> held_;
  std::string name_, version_;
  std::shared_ptr<inprocData> data_;
};

class publisher final : public plugin::Publisher, public runner::inProcessPlugin {
 public:
  publisher(std::shared_ptr<plugin::Publisher> held, std::string name, std::string version,
            std::shared_ptr<inprocData> data);
  Result<void> Publish(plugin::PublishContext& ctx) override { return held_->Publish(ctx); }
  pkg::sync::Channel<runner::InProcessChannel> GRPCChannel() override { return data_->grpc; }
  pkg::log::Entry Logger() override { return data_->logger; }
  pkg::sync::Channel<std::string> MetaChannel() override { return data_->meta; }
  std::string Name() override { return name_; }
  runner::Options Options() override { return data_->options; }
  runner::PluginObject Unwrap() override { return held_; }
  std::string Version() override { return version_; }

 private:
  std::shared_ptr<plugin::Publisher> held_;
  std::string name_, version_;
  std::shared_ptr<inprocData> data_;
};

// One in-process start, the entry point on a thread of its own.
class Run {
 public:
  // Starts `object` (a collector, streaming collector or publisher) and waits at most `timeout`
  // for the handshake and then the channel. A start whose meta queue closes without a handshake
  // fails with "plugin start failed before its handshake (status <n>)".
  static Result<std::unique_ptr<Run>> Start(
      runner::PluginObject object, std::string name, std::string version,
      const DaemonSettings& settings, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the entry point (at most 10 s) when it still runs.
  ~Run();

  const std::string& Handshake() const { return handshake_; }
  const runner::InProcessChannel& Channel() const { return channel_; }
  // The entry point's return value once it returned within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  Run() = default;
  std::string handshake_;
  runner::InProcessChannel channel_;
  pkg::sync::Signal ended_;
  std::shared_ptr<std::atomic<int>> status_ = std::make_shared<std::atomic<int>>(-1);
  std::jthread thread_;
};

// The daemon's logger for a plugin: "module" = "inprocess", "plugin-ptr", "plugin-name",
// "plugin-type", "plugin-runtime" = 2.
pkg::log::Entry PluginLogger(const void* plugin, std::string_view name, std::string_view type);

}  // namespace zelk::testing::v2inprocess
