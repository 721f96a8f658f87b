#include "control/v2/plugin/inprocess/registry.h"

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/log/log.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/rwmutex.h"
#include "plugins/zelk-plugin-collector-processes/processes.h"
#include "plugins/zelk-plugin-collector-psutil/psutil.h"
#include "plugins/zelk-plugin-logs/dockerlogs/dockerlogs.h"
#include "plugins/zelk-plugin-logs/http/tol-logs-http-bulk/config.h"
#include "plugins/zelk-plugin-logs/http/tol-logs-http/config.h"
#include "plugins/zelk-plugin-logs/http/travik-http-bulk/config.h"
#include "plugins/zelk-plugin-logs/http/travik-http/config.h"
#include "plugins/zelk-plugin-logs/k8sevents/k8sevents.h"
#include "plugins/zelk-plugin-logs/logfiles/logfiles.h"
#include "plugins/zelk-plugin-logs/pellax/config.h"
#include "plugins/zelk-plugin-logs/syslog/syslog.h"
#include "plugins/zelk-plugin-logs/syslogpub/publisher.h"
#include "plugins/zelk-plugin-publisher-file/file.h"
#include "plugins/zelk-plugin-publisher-holt/holt/publisher.h"
#include "plugins/zelk-plugin-publisher-nuvalto/nuvalto.h"
#include "plugins/zelk-plugin-publisher-nuvalto/processes/processes.h"

namespace zelk::control::v2::plugin::inprocess {

namespace log = pkg::log;
using core::plugin::PluginType;

namespace {

using typeTable = std::map<std::string, std::shared_ptr<versionedPluginCreator>, std::less<>>;

struct registry {
  pkg::sync::RWMutex mu;
  // Made at the first registration with its four type tables.
  std::optional<std::map<std::string, typeTable, std::less<>>> types;
};

registry& theRegistry() {
  static auto* r = new registry();
  return *r;
}

// One creator type per compiled-in plugin, each a record without fields.

// A new collector per start; each task keeps its own main pump.
class dockerLogsCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::StreamingCollector>(
        std::make_shared<plugins::logs::dockerlogs::Collector>());
  }
};

// A new collector per start; each task runs its own watches.
class k8sEventsCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::StreamingCollector>(
        std::make_shared<plugins::logs::k8sevents::Collector>());
  }
};

// A new collector per start; each task keeps its own file server.
class logFilesCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::StreamingCollector>(
        std::make_shared<plugins::logs::logfiles::Collector>());
  }
};

// Every start shares the daemon's one process cache.
class processesCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Collector>(
        std::make_shared<plugins::processes::Collector>());
  }
};

// A new collector per start; each task runs its own syslog server.
class syslogCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::StreamingCollector>(
        std::make_shared<plugins::logs::syslog::Collector>());
  }
};

class psutilCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Collector>(
        std::make_shared<plugins::psutil::Psutil>());
  }
};

// The HTTP log publishers: a new publisher object per start, whose tasks each get their own
// processor, client and disk cache.
template <std::shared_ptr<plugins::logs::batchprocessor::publisher> (*New)()>
class logPublisherCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(New());
  }
};

// A new syslog publisher object per start; each task gets its own sender.
template <std::shared_ptr<plugins::logs::syslogpub::publisher> (*New)()>
class syslogPublisherCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(New());
  }
};

// A new publisher object, with its own host-information cache, per start.
class nuvaltoCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(plugins::nuvalto::New());
  }
};

// A new publisher object, with its own host-information cache, per start.
class publisherProcessesCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(
        plugins::nuvalto::processes::New());
  }
};

class fileCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(
        std::make_shared<plugins::file::filePublisher>());
  }
};

// The holt publisher keeps everything in its tasks' contexts.
class holtCreator final : public pluginCreator {
 public:
  plugin_lib::v2::runner::PluginObject Create() override {
    return std::static_pointer_cast<plugin_lib::v2::plugin::Publisher>(
        std::make_shared<plugins::holt::Publisher>());
  }
};

}  // namespace

void RegisterEmbeddedPlugin(std::string_view name, PluginType type, std::string_view version,
                            std::shared_ptr<pluginCreator> creator) {
  const log::Entry lg = log::Entry()
                            .With("block", "embedded")
                            .With("function", "RegisterEmbeddedPlugin")
                            .With("plugin-name", std::string(name))
                            .With("plugin-type", std::string(core::plugin::String(type)))
                            .With("plugin-version", std::string(version));
  lg.Trace("Registering embedded plugin");
  registry& r = theRegistry();
  std::lock_guard lock(r.mu);
  if (!r.types) {
    r.types.emplace();
    for (const PluginType t : {PluginType::kCollector, PluginType::kProcessor,
                               PluginType::kPublisher, PluginType::kStreamingCollector}) {
      r.types->emplace(std::string(core::plugin::String(t)), typeTable{});
    }
  }
  const auto table = r.types->find(core::plugin::String(type));
  if (table == r.types->end()) {
    lg.Errorf("Embedded plugin of type {} is not handled", core::plugin::String(type));
    return;
  }
  if (table->second.contains(name)) {
    lg.Error("Embedded plugin already registered");
    return;
  }
  auto parsed = pkg::semverutil::FromString(version);
  if (!parsed) {
    lg.With("error", pkg::stringutils::SanitizeString(parsed.error().Text()))
        .Debugf("Failed to parse plugin version, falling back to {}",
                pkg::semverutil::Version().String());
  }
  table->second.emplace(std::string(name),
                        std::make_shared<pluginCreatorHolder>(
                            std::move(creator), parsed.value_or(pkg::semverutil::Version())));
  lg.Debug("Registered embedded plugin");
}

Result<std::shared_ptr<versionedPluginCreator>> FetchPluginCreator(std::string_view name,
                                                                   PluginType type) {
  registry& r = theRegistry();
  std::shared_lock lock(r.mu);
  const std::string_view type_name = core::plugin::String(type);
  if (!r.types || !r.types->contains(type_name)) {
    return Fail("embedded plugins registry is not ready");
  }
  const typeTable& table = r.types->find(type_name)->second;
  if (auto found = table.find(name); found != table.end()) return found->second;
  for (const auto& [other, creators] : *r.types) {
    if (creators.contains(name)) {
      return Failf(
          "plugin not available in embedded runtime kind: {}/{}, did you mean to set {} type "
          "instead?",
          type_name, name, other);
    }
  }
  return Failf("plugin not available in embedded runtime kind: {}/{}", type_name, name);
}

Result<inprocessPluginWithVersion> createPlugin(std::string_view name, PluginType type) {
  const log::Entry lg = log::Entry()
                            .With("plugin-name", std::string(name))
                            .With("plugin-type", std::string(core::plugin::String(type)));
  lg.Debug("Requested embedded plugin creator");
  auto creator = FetchPluginCreator(name, type);
  if (!creator) return std::unexpected(creator.error());
  lg.With("plugin-creator", fmt::format("{}", fmt::ptr(creator->get())))
      .Debug("Instantiating embedded plugin");
  inprocessPluginWithVersion made{(*creator)->Create(), (*creator)->Version()};
  if (std::holds_alternative<std::monostate>(made.object)) {
    return Failf("failed to instantiate plugin of embedded runtime kind: {}/{}",
                 core::plugin::String(type), name);
  }
  return made;
}

void RegisterCompiledInPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // In this order: docker-logs, k8s-events, log-files, processes, nvsystem, syslog,
    // publisher-nuvalto, file, travik-http-bulk, travik-http, travik-syslog, kandrel-syslog,
    // publisher-processes, tol-logs-http-bulk, tol-logs-http, tol-logs-pellax-events, holt. Each
    // plugin files itself at its place:
    //   RegisterEmbeddedPlugin(<name>, <type>, <its module's release version>, <its creator>);

    RegisterEmbeddedPlugin(plugins::logs::dockerlogs::kPluginName, PluginType::kStreamingCollector,
                           plugins::logs::dockerlogs::kPluginVersion,
                           std::make_shared<dockerLogsCreator>());

    RegisterEmbeddedPlugin(plugins::logs::k8sevents::kPluginName, PluginType::kStreamingCollector,
                           plugins::logs::k8sevents::kPluginVersion,
                           std::make_shared<k8sEventsCreator>());

    RegisterEmbeddedPlugin(plugins::logs::logfiles::kPluginName, PluginType::kStreamingCollector,
                           plugins::logs::logfiles::kPluginVersion,
                           std::make_shared<logFilesCreator>());

    RegisterEmbeddedPlugin(plugins::processes::kPluginName, PluginType::kCollector,
                           plugins::processes::kPluginVersion,
                           std::make_shared<processesCreator>());

    RegisterEmbeddedPlugin(plugins::psutil::kPluginName, PluginType::kCollector,
                           plugins::psutil::kPluginVersion, std::make_shared<psutilCreator>());

    RegisterEmbeddedPlugin(plugins::logs::syslog::kPluginName, PluginType::kStreamingCollector,
                           plugins::logs::syslog::kPluginVersion,
                           std::make_shared<syslogCreator>());

    RegisterEmbeddedPlugin(plugins::nuvalto::kName, PluginType::kPublisher,
                           plugins::nuvalto::kVersion, std::make_shared<nuvaltoCreator>());

    RegisterEmbeddedPlugin(plugins::file::kName, PluginType::kPublisher, plugins::file::kVersion,
                           std::make_shared<fileCreator>());

    namespace logshttp = plugins::logs::http;
    RegisterEmbeddedPlugin(
        logshttp::travikhttpbulk::kName, PluginType::kPublisher, logshttp::kVersion,
        std::make_shared<logPublisherCreator<&logshttp::travikhttpbulk::NewPublisher>>());
    RegisterEmbeddedPlugin(
        logshttp::travikhttp::kName, PluginType::kPublisher, logshttp::kVersion,
        std::make_shared<logPublisherCreator<&logshttp::travikhttp::NewPublisher>>());

    namespace syslogpub = plugins::logs::syslogpub;
    RegisterEmbeddedPlugin(
        syslogpub::kTravikName, PluginType::kPublisher, syslogpub::kVersion,
        std::make_shared<syslogPublisherCreator<&syslogpub::NewTravikPublisher>>());
    RegisterEmbeddedPlugin(
        syslogpub::kKandrelName, PluginType::kPublisher, syslogpub::kVersion,
        std::make_shared<syslogPublisherCreator<&syslogpub::NewKandrelPublisher>>());

    RegisterEmbeddedPlugin(plugins::nuvalto::processes::kName, PluginType::kPublisher,
                           plugins::nuvalto::processes::kVersion,
                           std::make_shared<publisherProcessesCreator>());

    RegisterEmbeddedPlugin(
        logshttp::tollogshttpbulk::kName, PluginType::kPublisher, logshttp::kVersion,
        std::make_shared<logPublisherCreator<&logshttp::tollogshttpbulk::NewPublisher>>());
    RegisterEmbeddedPlugin(
        logshttp::tollogshttp::kName, PluginType::kPublisher, logshttp::kVersion,
        std::make_shared<logPublisherCreator<&logshttp::tollogshttp::NewPublisher>>());

    RegisterEmbeddedPlugin(
        plugins::logs::pellax::kName, PluginType::kPublisher, plugins::logs::pellax::kVersion,
        std::make_shared<logPublisherCreator<&plugins::logs::pellax::NewPublisher>>());
    RegisterEmbeddedPlugin(plugins::holt::kName, PluginType::kPublisher, plugins::holt::kVersion,
                           std::make_shared<holtCreator>());
  });
}

}  // namespace zelk::control::v2::plugin::inprocess
