#include "control/v2/plugin/inprocess/run.h"

#include <cxxabi.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "control/v2/plugin/inprocess/registry.h"
#include "control/v2/plugin/inprocess/wrappers.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/context.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "zelk-plugin-lib/v2/pluginrpc/services.h"

namespace zelk::control::v2::plugin::inprocess {

namespace log = pkg::log;
namespace sync = pkg::sync;
using core::plugin::PluginType;

namespace {

// How long a start nobody waits for any more may take to end after the protocol's kill request.
constexpr auto kAbandonedKillTimeout = std::chrono::seconds(10);

// What the runner thread and the start share.
struct runShared {
  std::shared_ptr<const inprocData> data;
  sync::Channel<Error> crash{0};
  sync::Channel<Error> exit;
  // Closed when Run has returned: it takes no crash report any more.
  sync::Signal waiting_over;
  // Closed when the runner thread has ended.
  sync::Signal ended;
};

const void* objectAddress(const runner::PluginObject& object) {
  return std::visit(
      [](const auto& p) -> const void* {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) {
          return nullptr;
        } else {
          return p.get();
        }
      },
      object);
}

}  // namespace

void startRunner(PluginType type, const runner::PluginObject& object, const std::string& name,
                 const std::string& version, const std::shared_ptr<const inprocData>& data) {
  switch (type) {
    case PluginType::kCollector:
      runner::StartCollector(
          std::make_shared<collector>(std::get<std::shared_ptr<lib::Collector>>(object), name,
                                      version, data),
          name, version);
      return;
    case PluginType::kPublisher:
      runner::StartPublisherWithContext(
          sync::Context(),
          std::make_shared<publisher>(std::get<std::shared_ptr<lib::Publisher>>(object), name,
                                      version, data),
          name, version);
      return;
    case PluginType::kStreamingCollector:
      runner::StartStreamingCollector(
          std::make_shared<streamer>(std::get<std::shared_ptr<lib::StreamingCollector>>(object),
                                     name, version, data),
          name, version);
      return;
    case PluginType::kProcessor:
      throw std::runtime_error("implement me");
    default:
      return;
  }
}

RunSeams& Seams() {
  static auto* seams = new RunSeams();
  return *seams;
}

namespace {

// The runner thread: the plugin runs until the library ends it; a crash is caught here, logged,
// handed to the exit queue and, while Run still waits, to Run.
void runnerThread(PluginType type, runner::PluginObject object, std::string name,
                  std::string version, std::shared_ptr<runShared> shared, log::Entry lg) {
  pkg::recovery::SetThreadName("embedded-plugin");
  std::optional<Error> crashed;
  try {
    if (const auto& start = Seams().start) {
      start(type, object, name, version, shared->data);
    } else {
      startRunner(type, object, name, version, shared->data);
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    crashed = Error(fmt::format("compiled-in plugin thread crashed: {}",
                                pkg::recovery::CrashText(std::current_exception())));
  }
  if (crashed) {
    log::Entry().WithError(*crashed).Warn("panic from inprocess plugin Run");
    lg.Warn(pkg::recovery::StackTrace());
    // Both readers may come in either order; Run counts only while it waits.
    bool to_exit = shared->exit.IsNil(), to_run = shared->waiting_over.IsClosed();
    while (!to_exit || !to_run) {
      sync::Select sel;
      sel.Send(to_exit ? sync::Channel<Error>() : shared->exit, *crashed,
               [&](bool) { to_exit = true; });
      if (!to_run) {
        sel.Send(shared->crash, *crashed, [&](bool) { to_run = true; });
        sel.Closed(shared->waiting_over, [&] { to_run = true; });
      }
      sel.Run();
    }
  }
  shared->exit.Close();
  shared->ended.Close();
}

// Takes what the runner of a start that Run gave up on still hands back, and asks a plugin that
// got as far as serving to end, so its thread ends too.
void abandon(std::shared_ptr<runShared> shared, bool need_meta, bool need_channel,
             runner::InProcessChannel channel) {
  pkg::recovery::GoDetached(
      "embedded-undo", log::Entry(),
      [shared = std::move(shared), need_meta, need_channel,
       channel = std::move(channel)]() mutable {
        while (!channel && (need_meta || need_channel)) {
          const int fired =
              sync::Select()
                  .Recv(need_meta ? shared->data->MetaChannel() : sync::Channel<std::string>(),
                        [&](std::optional<std::string> v) {
                          if (!v) need_meta = false;
                        })
                  .Recv(need_channel ? shared->data->GRPCChannel()
                                     : sync::Channel<runner::InProcessChannel>(),
                        [&](std::optional<runner::InProcessChannel> v) {
                          need_channel = false;
                          if (v) channel = std::move(*v);
                        })
                  .Closed(shared->ended)
                  .Run();
          if (fired == 2) return;
        }
        if (!channel) return;
        auto [ctx, cancel] = sync::WithTimeout(sync::Context(), kAbandonedKillTimeout);
        (void)plugin_lib::v2::pluginrpc::NewControllerChannelClient(channel)->Kill(ctx, {}, {});
        cancel();
      });
}

}  // namespace

log::Entry pluginLogger(const void* object, std::string_view name, std::string_view type) {
  return log::Entry()
      .With("module", "inprocess")
      .With("plugin-ptr", fmt::format("{}", object))
      .With("plugin-name", std::string(name))
      .With("plugin-type", std::string(type))
      .With("plugin-runtime", 2);
}

Result<runner::InProcessChannel> Run(std::string_view name, PluginType type,
                                     std::chrono::nanoseconds timeout,
                                     std::shared_ptr<const data::Response>& handshake,
                                     const runner::Options& options, sync::Channel<Error> exit) {
  const log::Entry lg = log::Entry()
                            .With("block", "embedded")
                            .With("function", "Run")
                            .With("plugin-name", std::string(name))
                            .With("plugin-type", std::string(core::plugin::String(type)));
  auto made = createPlugin(name, type);
  if (!made) {
    // No thread will end, so nothing else would close the queue.
    exit.Close();
    return std::unexpected(made.error());
  }

  auto data = std::make_shared<inprocData>();
  data->opt = options;
  data->logF = pluginLogger(objectAddress(made->object), name, core::plugin::String(type));
  auto shared = std::make_shared<runShared>();
  shared->data = data;
  shared->exit = exit;
  const std::string version = made->version.String();
  std::thread(runnerThread, type, std::move(made->object), std::string(name), version, shared, lg)
      .detach();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool need_meta = true, need_channel = true;
  runner::InProcessChannel channel;
  std::optional<Result<runner::InProcessChannel>> failed;
  while ((need_meta || need_channel) && !failed) {
    sync::Select()
        .Recv(shared->crash,
              [&](std::optional<Error> crash) {
                failed = Failf("embedded plugin has crashed: {}",
                               crash ? crash->Text() : std::string("<nil>"));
              })
        .Until(deadline, [&] { failed = Fail("timed out waiting for embedded plugin"); })
        .Recv(need_meta ? data->MetaChannel() : sync::Channel<std::string>(),
              [&](std::optional<std::string> meta) {
                need_meta = false;
                if (!meta) {
                  failed = Fail("embedded plugin stopped before its handshake");
                  return;
                }
                auto response = std::make_shared<data::Response>();
                if (auto ok = data::UnmarshalJSON(*meta, *response); !ok) {
                  lg.WithError(pkg::stringutils::SanitizeError(ok.error()))
                      .Warn("Failed to parse plugin metadata");
                  failed = std::unexpected(ok.error());
                  return;
                }
                handshake = std::move(response);
              })
        .Recv(need_channel ? data->GRPCChannel() : sync::Channel<runner::InProcessChannel>(),
              [&](std::optional<runner::InProcessChannel> ch) {
                need_channel = false;
                if (ch) channel = std::move(*ch);
              })
        .Run();
  }
  shared->waiting_over.Close();
  if (failed) {
    abandon(shared, need_meta, need_channel, channel);
    return std::move(*failed);
  }
  return channel;
}

}  // namespace zelk::control::v2::plugin::inprocess
