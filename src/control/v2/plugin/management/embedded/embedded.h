// The embedded kind of plugin instance: a plugin compiled into the daemon (plugin/inprocess), run
// by the plugin library's runner on a thread of the daemon and called through the same protocol
// clients as a plugin program, over the in-process channel the runner hands back.
//
//   auto p = embedded::NewPlugin("mock", PluginType::kCollector, version, details, nullptr);
//   p->Verify(1, signing);   // always passes and marks the plugin signed
//   p->Run();                // new plugin object, handshake, channel, client set, one ping
//   p->Collector()->Collect(task_id);
//   p->Kill();               // the protocol's kill request; IsDead follows once the thread ends
//
// Each Run starts a new run with a watcher of the plugin's thread: when that thread ends (kill,
// crash, or the library's own stop) "Plugin exited" is logged and the instance becomes dead,
// unless a later Run has started meanwhile. A crash of the plugin's thread never ends the daemon.
// A start that finishes after Run gave up asks its plugin to end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "control/v2/plugin/management/instance.h"
#include "pkg/sync/channel.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace zelk::control::v2::plugin::management::embedded {

// The plugin library's options of an in-process start: address "127.0.0.1", port 0, the ping
// time-out from the details' health-check time-out with the missed-ping watch off, no TLS, the
// details' log level, profiling and statistics (also the statistics server), UseAPIv2 and
// AsThread set, no chunk size (the library's own default applies).
plugin_lib::v2::runner::Options inprocessOptions(const core::Details& details);

class Plugin final : public Instance {
 public:
  explicit Plugin(data::PluginBase base);

  // Starts a new run and waits at most the details' load time-out: "error starting plugin due to
  // timeout", the start's errors ("running plugin failed" is logged for those of the compiled-in
  // start), "cannot setup client connection: <error>", set-up and ping errors.
  Result<> Run() override;
  // Marks the plugin signed; compiled-in code needs no checksum or signature.
  Result<> Verify(int trust_level, const pkg::psigning::SigningManager& signing) override;
  // Sends the protocol's kill request; a failure is logged "Failed to terminate plugin process".
  void Kill() override;
  // True once the plugin thread of the latest Run has ended.
  bool IsDead() const override { return (run_.load(std::memory_order_acquire) & 1) != 0; }
  core::plugin::RuntimeKind RuntimeKind() const override {
    return core::plugin::RuntimeKind::kEmbedded;
  }

 private:
  void Start(std::shared_ptr<startHandOver> hand, uint64_t run, core::Details details);
  void WatchExit(pkg::sync::Channel<Error> exits, uint64_t run);

  // The number of the latest run shifted left by one, its lowest bit set once that run's plugin
  // thread has ended; one word so a watcher never marks a newer run dead.
  std::atomic<uint64_t> run_{0};
};

std::shared_ptr<management::Plugin> NewPlugin(std::string name, core::plugin::PluginType type,
                                              pkg::semverutil::Version version,
                                              std::shared_ptr<core::Details> details,
                                              std::shared_ptr<const data::Response> response);

}  // namespace zelk::control::v2::plugin::management::embedded
