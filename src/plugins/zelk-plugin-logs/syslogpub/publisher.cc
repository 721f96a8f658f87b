/*
 * Ties configuration, packet generator and sender together into one publisher for both services.
 * Load parses the task's text, stores the generator, connects, starts the sender and stores that
 * too. Publish fetches both from the context, turns the text metrics into packets and queues them
 * as one batch, and Unload closes the sender. What belongs to a task lives in its context, so the
 * object holds only what its constructor set.
 */
#include "plugins/zelk-plugin-logs/syslogpub/publisher.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plugins/zelk-plugin-logs/utils/version.h"

namespace zelk::plugins::logs::syslogpub {

using syslogsender::Logger;

// `name` is moved from first, so the logger reads `pluginName`, which is declared, and so
// initialised, before `logF`.
publisher::publisher(std::string name, std::string_view version,
                     NewConfigManager new_config_manager)
    : pluginName(std::move(name)),
      pluginVersion(utils::SafeParseVersion(version)),
      newConfigManager(std::move(new_config_manager)),
      logF(pkg::log::Entry().With("module", pluginName)) {}

Result<void> publisher::Load(plugin::Context& ctx) {
  auto cm = newConfigManager(ctx.Logger().With("module", pluginName));
  if (auto r = cm->Parse(ctx.RawConfig()); !r) {
    return Unexpected(Wrapf(r.error(), "can't unmarshal provided configuration: {}"));
  }
  // Held as the same pointer type that Publish asks the context for.
  std::shared_ptr<const PacketGenerator> pg = cm->NewPacketGenerator();
  ctx.Store(std::string(kPublisherPGKey), pg);
  auto lg = cm->NewLogger();
  if (!lg) return Unexpected(lg.error());
  (*lg)->Start();
  ctx.Store(std::string(kPublisherServiceKey), *lg);
  logF.With("function", "Load").Info("syslog connection has been established");
  return {};
}

Result<void> publisher::Publish(plugin::PublishContext& ctx) {
  const auto lg = logF.With("function", "Publish");
  std::shared_ptr<Logger> sender;
  if (auto r = ctx.LoadTo(kPublisherServiceKey, &sender); !r) return r;
  std::shared_ptr<const PacketGenerator> pg;
  if (auto r = ctx.LoadTo(kPublisherPGKey, &pg); !r) {
    return Failf("can't load configuration data from context: {}", r.error().Text());
  }
  // The call's own context: it ends when the daemon gives the call up, and so does the wait for
  // room in the sender's queue.
  const pkg::sync::Context call = ctx.RawContext();
  const auto metrics = ctx.ListAllMetrics();
  // Gives both arms of the conditional below the same lvalue type, so a metric's tags are not
  // copied.
  static const plugin::TagMap kNoTags;
  std::vector<std::string> packets;
  packets.reserve(metrics.size());
  for (const auto& m : metrics) {
    if (lg.Enabled(pkg::log::Level::kTrace)) {
      lg.Tracef("Publishing message: {} {}", m->Namespace()->String(),
                plugin::ValueText(m->Value()));
    }
    const auto* line = std::get_if<std::string>(&m->Value());
    if (line == nullptr) {
      lg.With("data", plugin::ValueText(m->Value())).Error("Invalid metric data type, skipping");
      // A value that is not text is logged and left out of the batch and of the count `n`; it does
      // not fail the call.
      continue;
    }
    const plugin::TagMap* tags = m->Tags();
    packets.push_back(pg->GeneratePacket(m->Timestamp(), tags != nullptr ? *tags : kNoTags, *line));
  }
  // All the call's packets in one hand-over; the sender's thread writes them in order, many a
  // system call. A full queue (the endpoint away or slow) makes the call wait for room.
  const size_t n = packets.size();
  // The vector is moved away here, which is why `n` was read before. The result is the number of
  // lines that were not queued.
  if (const size_t left = sender->Send(std::move(packets), call); left > 0) {
    // Without an error on the call's context, the wait ended because the sender was closed.
    const Error why = call.Err().value_or(Error("syslog sender has been closed"));
    return Unexpected(Wrapf(why, "{} of {} lines not sent: {}", left, n));
  }
  return {};
}

Result<void> publisher::Unload(plugin::Context& ctx) {
  std::shared_ptr<Logger> sender;
  if (auto r = ctx.LoadTo(kPublisherServiceKey, &sender); !r) {
    return Failf("can't load configuration data from context: {}", r.error().Text());
  }
  (void)sender->Close();
  return {};
}

std::shared_ptr<publisher> NewTravikPublisher() {
  // The lambda takes the log entry alone, so the sender's parameters keep their defaults.
  return std::make_shared<publisher>(
      std::string(kTravikName), kVersion,
      [](const pkg::log::Entry& log) { return NewTravikConfigManager(log); });
}

std::shared_ptr<publisher> NewKandrelPublisher() {
  return std::make_shared<publisher>(
      std::string(kKandrelName), kVersion,
      [](const pkg::log::Entry& log) { return NewKandrelConfigManager(log); });
}

}  // namespace zelk::plugins::logs::syslogpub
