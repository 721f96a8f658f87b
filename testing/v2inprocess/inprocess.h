// A plugin object started inside the test as the daemon starts a compiled-in plugin, for tests of
// the plugin side: plugin control v2's wrappers and logger around any object (no registration
// needed), the runner's entry point on a thread of its own, the raw handshake text and the
// entry point's return value, which the daemon's start (control/v2/plugin/inprocess) does not
// show.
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

#include "control/v2/plugin/inprocess/wrappers.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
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

// The daemon's options of an in-process start for `settings` (the embedded kind's rule).
runner::Options InProcessOptions(const DaemonSettings& settings);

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

// The context of one protocol call made by a test: it ends with the object, and after 30 s.
//
//   CallContext ctx;
//   client->Load(ctx.get(), request, {});
class CallContext {
 public:
  CallContext() : parts_(pkg::sync::WithTimeout(pkg::sync::Context(), std::chrono::seconds(30))) {}
  ~CallContext() { parts_.second(); }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  const pkg::sync::Context& get() const { return parts_.first; }

 private:
  std::pair<pkg::sync::Context, pkg::sync::CancelFunc> parts_;
};

}  // namespace zelk::testing::v2inprocess
