// The compiled-in publisher `publisher-nuvalto`: every publish call turns the task's metrics into
// measurement batches of whole time buckets and posts them, with the host's description, to the
// metrics service.
//
//   task configuration   {"endpoint": {"url": "https://.../v1/measurements", "token": "..."},
//                         "options": {"prefix": "host.", "floor_seconds": 60}}
//   auto p = New();                      // reads the agent's version file; nothing runs yet
//   // plugin library v2 then calls p->Load(ctx) per task and p->Publish(ctx) per request
//
// One object serves every task of the publisher. Load decodes and checks a task's
// configuration, starts the object's host-information refresher (once; later loads only change
// its options) and makes the task's measurements client. A failed post is logged ("client Post
// errors occured") and the call still succeeds, so that a task is not disabled while the
// service is away; until the first host description exists, a call waits about 2.75 s and drops
// its metrics ("HostInfo not available yet").
//
// The refresher belongs to the object: when the last reference to the object goes (plugin
// control v2 makes a new object per start), its wait ends and it is joined.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/client.h"
#include "plugins/zelk-plugin-publisher-nuvalto/config.h"
#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/hostinfo.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugins::nuvalto {

namespace plugin = plugin_lib::v2::plugin;

// The name and release version the daemon files the plugin under.
inline constexpr std::string_view kName = "publisher-nuvalto";
inline constexpr std::string_view kVersion = "49.2.9";

// Where New reads the agent's version and host facts from, and what it makes clients with.
// Plugin control v2 uses the defaults; tests shorten the timers and bring their own doubles.
struct Settings {
  std::string version_file = "/opt/Quorvel/Zelk/VERSION";
  // The host-information cache New makes: refresh every 60 s, instance-metadata time-outs 1 s,
  // 3 retries, host statistics time-out 5 s.
  hostinfo::CacheSettings host_info;
  // A cache of the caller's own instead of one made from `host_info`.
  std::shared_ptr<hostinfo::CachedHostInfo> host_info_cache;
  // nullptr: the configuration-driven factory.
  std::shared_ptr<const client::ClientFactory> client_factory;
};

class nvPublisher final : public plugin::Publisher,
                          public plugin::LoadablePublisher,
                          public plugin::UnloadablePublisher {
 public:
  nvPublisher(std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo,
              std::shared_ptr<const client::ClientFactory> clientFactory, std::string agentVersion);

  std::string Name() const { return std::string(kName); }
  std::string Version() const { return std::string(kVersion); }

  // HandleConfig, then the refresher's Start with the task's options, then HandleClient.
  Result<void> Load(plugin::Context& ctx) override;
  // Nothing to stop: the task's client and configuration go with its context.
  Result<void> Unload(plugin::Context& ctx) override;
  // Posts the request's metrics; fails only when the task has no client ("can't post data: ...").
  Result<void> Publish(plugin::PublishContext& ctx) override;

  const std::string& agentVersion() const { return agentVersion_; }

 private:
  std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo_;
  std::shared_ptr<const client::ClientFactory> clientFactory_;
  std::string agentVersion_;
};

// The plugin object: the agent's version from the version file ("Could not read agent version"
// on failure, then an empty one) and a host-information cache whose refresher is not running.
std::shared_ptr<nvPublisher> New(Settings settings = {});

// Decodes the task's configuration over the defaults ("invalid configuration: ..."), logs it at
// trace level without secrets, applies "_v1_config_", checks it ("could not validate
// configuration: ...") and keeps it in the task's context under "config".
Result<Config> HandleConfig(plugin::Context& ctx);
// The configuration HandleConfig kept: "can't access configuration object" when there is none,
// "wrong type of configuration object" when something else is stored there.
Result<std::shared_ptr<const Config>> GetConfig(const plugin::Context& ctx);

// Makes the task's client from its kept configuration ("can't access configuration object: ...")
// and keeps it under "apiClient".
Result<void> HandleClient(plugin::Context& ctx, const client::ClientFactory& factory,
                          const std::string& agentVersion);
// The client's settings from `config`; the agent version is `agentVersion`, or the daemon's
// version when that is empty.
client::ClientConfig NewClientConfig(const Config& config, const std::string& agentVersion);
Result<std::unique_ptr<client::Client>> NewClient(const Config& config,
                                                  const client::ClientFactory& factory,
                                                  const std::string& agentVersion);
// "can't access client object" when the task has none.
Result<std::shared_ptr<client::Client>> GetClient(const plugin::Context& ctx);

// How one request's metrics become posts, whichever plugin API brought them.
struct SendOptions {
  std::string_view IgnoreInitTag;
  std::string_view Prefix;
  int64_t FloorSeconds = 60;
  int64_t Period = 60;
};

// Posts one publish request's metrics with `host`: a request of exactly one metric whose tag
// `IgnoreInitTag` is set sends only the host's description, stamped with that metric's second
// ("Failed on client.Post while sending initialization message" when that fails); any other
// request goes as measurement batches of whole buckets ("client Post errors occured" with the
// failed tries). Failures are logged on `lg`, never returned: a task is not disabled while the
// service is away.
void SendMetrics(client::Client& api, std::span<const convert::Metric* const> metrics,
                 const SendOptions& options, const hostinfo::InfoHost* host,
                 const pkg::log::Entry& lg);

}  // namespace zelk::plugins::nuvalto
