// The travik-syslog and kandrel-syslog publishers: one publisher type, the service's
// configuration manager making the difference. Each task gets its own sender (one connection)
// and packet generator, kept in the task's context under "publisher_service" and "publisher_pg".
//
//   auto p = NewKandrelPublisher();   // what the daemon files as "kandrel-syslog" 17.4.8
//
// Publish makes the call's packets and hands them all to the task's sender, whose thread writes
// them in order, many a system call; it returns once they are queued. The sender's queue is
// bounded ("max_buffered_lines", "max_buffered_bytes"): while the endpoint is away or slow the
// queue fills and the call waits for room, so the task's collector is held back and nothing is
// dropped. When the daemon gives the call up (its deadline or cancellation reaches the publish
// context), the wait ends and the lines not queued are the call's error, so the task can still
// be unloaded and the daemon stopped. Unload closes the sender, which first writes what is queued
// while its connection holds (syslogsender/logger.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "plugins/zelk-plugin-logs/syslogpub/config.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugins::logs::syslogpub {

namespace plugin = plugin_lib::v2::plugin;

inline constexpr std::string_view kTravikName = "travik-syslog";
inline constexpr std::string_view kKandrelName = "kandrel-syslog";
inline constexpr std::string_view kVersion = "17.4.8";
inline constexpr std::string_view kPublisherPGKey = "publisher_pg";
inline constexpr std::string_view kPublisherServiceKey = "publisher_service";

class publisher final : public plugin::Publisher,
                        public plugin::LoadablePublisher,
                        public plugin::UnloadablePublisher {
 public:
  publisher(std::string name, std::string_view version, NewConfigManager new_config_manager);

  std::string Name() const { return pluginName; }
  std::string Version() const { return pluginVersion.String(); }

  // "can't unmarshal provided configuration: <reason>"; a failure to connect unchanged.
  Result<void> Load(plugin::Context& ctx) override;
  Result<void> Publish(plugin::PublishContext& ctx) override;
  // "can't load configuration data from context: <reason>" without a sender.
  Result<void> Unload(plugin::Context& ctx) override;

 private:
  std::string pluginName;
  pkg::semverutil::Version pluginVersion;
  NewConfigManager newConfigManager;
  pkg::log::Entry logF;
};

std::shared_ptr<publisher> NewTravikPublisher();
std::shared_ptr<publisher> NewKandrelPublisher();

}  // namespace zelk::plugins::logs::syslogpub
