#include "plugins/zelk-plugin-logs/syslogpub/publisher.h"

#include <utility>
#include <variant>

#include "plugins/zelk-plugin-logs/utils/version.h"

namespace zelk::plugins::logs::syslogpub {

using syslogsender::Logger;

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
  // The call's own context: it ends when the daemon gives the call up, and so do the waits of
  // the sender (dial, pause between attempts, write).
  const pkg::sync::Context call = ctx.RawContext();
  const auto metrics = ctx.ListAllMetrics();
  static const plugin::TagMap kNoTags;
  for (size_t i = 0; i < metrics.size(); ++i) {
    const auto& m = metrics[i];
    if (lg.Enabled(pkg::log::Level::kTrace)) {
      lg.Tracef("Publishing message: {} {}", m->Namespace()->String(),
                plugin::ValueText(m->Value()));
    }
    const auto* line = std::get_if<std::string>(&m->Value());
    if (line == nullptr) {
      lg.With("data", plugin::ValueText(m->Value())).Error("Invalid metric data type, skipping");
      continue;
    }
    const plugin::TagMap* tags = m->Tags();
    const std::string packet =
        pg->GeneratePacket(m->Timestamp(), tags != nullptr ? *tags : kNoTags, *line);
    if (auto w = sender->Write(packet, call); !w) {
      return Unexpected(
          Wrapf(w.error(), "{} of {} lines not sent: {}", metrics.size() - i, metrics.size()));
    }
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
