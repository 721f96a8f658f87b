// The metrics-service publisher on plugin API v1: plugin library v1 serves this object when the
// program runs for plugin API v1. It declares the settings the daemon checks, reads the flat
// settings table of each publish request and sends the metrics through the same measurements
// client, conversion and host-information cache as the publisher of plugin API v2, so the
// service receives the same bodies on both APIs.
//
//   auto p = NewPublisher();     // reads the agent's version file; nothing runs yet
//   return plugin::StartPublisher(p, "publisher-nuvalto", 49);
//
// Each call makes its settings and its client anew. The first call starts the host-information
// refresher; later ones only change its options. Only a settings error ("Nuvalto token required")
// and a client that cannot be made fail a call: host-information and posting failures are logged
// and the call succeeds (its metrics are lost), so that the daemon does not disable a task while
// the service is away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-publisher-nuvalto/client/client.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/hostinfo.h"
#include "plugins/zelk-plugin-publisher-nuvalto/nuvalto.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugins::nuvalto::v1 {

namespace plugin = plugin_lib::v1::plugin;

class Publisher final : public plugin::Publisher {
 public:
  Publisher(std::shared_ptr<const client::ClientFactory> clientFactory,
            std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo, std::string agentVersion);

  // The policy of config::GetPolicy.
  Result<plugin::ConfigPolicy> GetConfigPolicy() override;
  Result<void> Publish(std::vector<plugin::Metric> metrics, plugin::Config cfg) override;

  const std::string& agentVersion() const { return agentVersion_; }

 private:
  std::shared_ptr<const client::ClientFactory> clientFactory_;
  std::shared_ptr<hostinfo::CachedHostInfo> cachedHostInfo_;
  std::string agentVersion_;
};

// The publisher with the settings' version file and host-information cache (refreshed every
// 60 s; instance-metadata time-outs 1 s, 3 retries, host statistics 5 s by default) and the
// configuration-driven client factory unless the settings bring their own.
std::shared_ptr<Publisher> NewPublisher(Settings settings = {});

}  // namespace zelk::plugins::nuvalto::v1
