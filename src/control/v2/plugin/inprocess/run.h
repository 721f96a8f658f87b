// The start of a plugin compiled into the daemon: a new plugin object from the registry
// (registry.h), the plugin library's runner for it on a thread of its own, and the two things the
// runner hands back, its handshake and the in-process channel over which the daemon's protocol
// clients then call the plugin as they call a plugin program over TCP.
//
//   pkg::sync::Channel<Error> exits(0);   // keep a reader on it for the plugin's whole life
//   std::shared_ptr<const data::Response> handshake;
//   auto channel = Run("mock", PluginType::kCollector, 10s, handshake, options, exits);
//   auto conn = communication::grpc::NewClientConn(*channel, base);
//   ...                                   // the protocol's Kill ends the runner
//   exits.Recv();                         // closed once the plugin's thread has ended
//
// The exit queue carries at most one error, the crash of the plugin's thread, and is closed when
// that thread has ended for whatever reason (also when no thread was started); a nil queue means
// nobody watches. A crash never ends the process. A start that Run gave up on (time-out, crash,
// unreadable handshake) is undone: what the runner still hands back is taken, and a plugin that
// got as far as serving is asked to end through the protocol.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "control/v2/plugin/data/response.h"
#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "zelk-plugin-lib/v2/runner/options.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace zelk::control::v2::plugin::inprocess {

struct inprocData;

// The logger a compiled-in plugin's run logs through: "module" = "inprocess", "plugin-ptr" (the
// object's address), "plugin-name", "plugin-type" and "plugin-runtime" = 2.
pkg::log::Entry pluginLogger(const void* object, std::string_view name, std::string_view type);

// Starts a run of the compiled-in plugin `name` of `type` with `options` and waits at most
// `timeout` for its handshake, decoded into `handshake`, and its channel. Fails with the
// registry's errors, "embedded plugin has crashed: <crash>", "timed out waiting for embedded
// plugin", "embedded plugin stopped before its handshake" or the handshake's decoding error
// (logged "Failed to parse plugin metadata").
Result<plugin_lib::v2::runner::InProcessChannel> Run(
    std::string_view name, core::plugin::PluginType type, std::chrono::nanoseconds timeout,
    std::shared_ptr<const data::Response>& handshake,
    const plugin_lib::v2::runner::Options& options, pkg::sync::Channel<Error> exit);

// Runs `object` of `type` on the calling thread in the wrapper of its kind, through the plugin
// library's entry point, until the library ends it. A processor throws "implement me"; any other
// type starts nothing.
void startRunner(core::plugin::PluginType type, const plugin_lib::v2::runner::PluginObject& object,
                 const std::string& name, const std::string& version,
                 const std::shared_ptr<const inprocData>& data);

// What tests replace: the call the runner thread makes (startRunner when unset).
struct RunSeams {
  std::function<void(core::plugin::PluginType, const plugin_lib::v2::runner::PluginObject&,
                     const std::string&, const std::string&,
                     const std::shared_ptr<const inprocData>&)>
      start;
};
RunSeams& Seams();

}  // namespace zelk::control::v2::plugin::inprocess
