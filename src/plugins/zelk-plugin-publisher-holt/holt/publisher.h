// The compiled-in `holt` publisher: every batch of a task goes, all metrics together, either to
// the local holt service as one jex message (a `holtclient` section) or to an OTLP collector as
// one export request (an `otel` section).
//
//   task configuration   {"destination": "api-poller",
//                         "holtclient": {"endpoint": "127.0.0.1:9443", "certs": {...}}}
//                        {"destination": "otel-metrics",
//                         "otel": {"host": "collector.example", "token": "..."}}
//
// Load reads the configuration (config::Parse) and makes the task's client; the holt connection
// is lazy, so a service that is down shows at the first Publish, while an OTLP connection is
// waited for within the load call's own time-out ("could not create client: could not connect to
// gRPC server: creating connection failed: ..."). Each Publish sends under the publish call's
// context. Unload closes the client. Nothing is retried. A configuration with neither section
// loads, and its every Publish and Unload fails with "invalid value read from task context".
//
// The object keeps no state; each task's configuration and client live in its task context, so
// calls for different tasks may run at the same time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-publisher-holt/holt/client/marshaler/marshaler.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugins::holt {

namespace plugin = ::zelk::plugin_lib::v2::plugin;

// The name and release version the daemon files the plugin under.
inline constexpr std::string_view kName = "holt";
inline constexpr std::string_view kVersion = "1.3.8";

// A task's client, of either path.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<> Send(const ::zelk::pkg::sync::Context& ctx, std::string_view destination,
                        const client::marshaler::Metrics& metrics) = 0;
  virtual Result<> Close() = 0;
};

// How long a Load may wait for its OTLP connection and a Publish for its send. The plugin library
// hands the calls no context of theirs, so the publisher keeps these bounds itself; a context
// that ends sooner ends the wait sooner. The load gives up before the daemon's own limit on it
// (15 s for the attach action) and the client's default wait for an answer (10 s), so that
// whoever created the task reads why the connection failed, not that time ran out. A publish
// may take the daemon's limit on publish calls.
struct Limits {
  std::chrono::nanoseconds load = std::chrono::seconds(8);
  std::chrono::nanoseconds publish = std::chrono::seconds(50);
};

class Publisher final : public plugin::Publisher,
                        public plugin::LoadablePublisher,
                        public plugin::UnloadablePublisher {
 public:
  explicit Publisher(Limits limits = {}) : limits_(limits) {}
  std::string Name() const { return std::string(kName); }
  std::string Version() const { return std::string(kVersion); }

  // Errors: those of config::Parse, "could not create client: <reason>".
  Result<void> Load(plugin::Context& ctx) override;
  // Errors: "can't read value from task context", "invalid value read from task context", and
  // the send's: "could not send message to HOLT Client: ...", "could not create payload: ...",
  // the OTLP export's status error, "unknown data destination: <destination>" (OTLP path).
  Result<void> Publish(plugin::PublishContext& ctx) override;
  Result<void> Unload(plugin::Context& ctx) override;

 private:
  const Limits limits_;
};

}  // namespace zelk::plugins::holt
