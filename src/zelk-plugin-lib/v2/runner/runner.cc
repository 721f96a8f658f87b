#include "zelk-plugin-lib/v2/runner/runner.h"

#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "grpchan/inprocgrpc/channel.h"
#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v2/internal/collector.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/stats/controller.h"
#include "zelk-plugin-lib/v2/internal/plugins/publisher/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/service/server.h"
#include "zelk-plugin-lib/v2/internal/service/start.h"
#include "zelk-plugin-lib/v2/runner/flags.h"
#include "zelk-plugin-lib/v2/runner/resources.h"
#include "zelk-plugin-lib/v2/runner/servers.h"

namespace zelk::plugin_lib::v2::runner {
namespace {

using internal::PluginType;
namespace common = internal::plugins::common;
namespace service = internal::service;
namespace stats = internal::plugins::common::stats;

constexpr char kDebugTaskID[] = "task-1";
constexpr char kFilterSeparator = ';';

void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> out;
  auto text = pkg::fileutils::ReadFile("/proc/self/cmdline");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

// What one start of a plugin works with.
struct Start {
  pkg::sync::Context ctx;
  RunnerSeams seams;
  std::shared_ptr<inProcessPlugin> inproc;
  PluginType type = PluginType::kCollector;
  std::string name;
  std::string version;
  // "layer" = "lib", "module" = "plugin-runner", "service" = "collector" or "publisher".
  pkg::log::Entry lg;

  // A start-up failure: one error entry; in-process the meta queue closes without a handshake.
  int Fatal(std::string_view message, const Error& err) const {
    lg.WithError(err).Error(message);
    if (inproc) inproc->MetaChannel().Close();
    return 1;
  }
};

Start NewStart(std::shared_ptr<inProcessPlugin> inproc, PluginType type, std::string name,
               std::string version, const pkg::sync::Context& ctx) {
  Start s;
  s.seams = Seams();
  if (!s.seams.out) s.seams.out = [](std::string_view t) { WriteFd(1, t); };
  if (!s.seams.err) s.seams.err = [](std::string_view t) { WriteFd(2, t); };
  if (!s.seams.args) s.seams.args = ProcessArgs;
  if (!s.seams.environment) s.seams.environment = ProcessEnvironment;
  s.inproc = std::move(inproc);
  s.type = type;
  s.name = std::move(name);
  s.version = std::move(version);
  s.ctx = ctx;
  if (s.inproc) {
    s.ctx = common::WithLogger(ctx, s.inproc->Logger());
  } else {
    // A plugin program's standard error is read by the daemon, which takes each entry's level
    // from it; inside the daemon the daemon's own layout stays.
    pkg::log::Default()->SetLayout(pkg::log::StandardLayout(2));
  }
  s.lg = common::WithCtx(s.ctx)
             .With("layer", "lib")
             .With("module", "plugin-runner")
             .With("service", type == PluginType::kPublisher ? "publisher" : "collector");
  return s;
}

// Options from the in-process object, or from the command line; then the environment and the
// validation. A failure has been reported when the result is empty.
std::optional<Options> ReadOptions(const Start& s, int& status) {
  Options options;
  if (s.inproc) {
    options = s.inproc->Options();
  } else {
    std::vector<std::string> args = s.seams.args();
    std::string parser_name = args.empty() ? s.name : args.front();
    if (!args.empty()) args.erase(args.begin());
    // Publishers do not know the collector-only options.
    const PluginType parse_as =
        s.type == PluginType::kPublisher ? PluginType::kPublisher : PluginType::kCollector;
    auto parsed =
        ParseCmdLineOptions(std::move(parser_name), parse_as, std::move(args), s.seams.err);
    if (!parsed) {
      status = s.Fatal(s.type == PluginType::kPublisher
                           ? "Error occured during plugin startup"
                           : "Error occurred during plugin startup while parsing commandline "
                             "options",
                       parsed.error());
      return std::nullopt;
    }
    options = std::move(*parsed);
  }
  if (auto r = ParseEnvOptions(s.seams.environment(), &options); !r) {
    status = s.Fatal("Error occurred during plugin startup while parsing env", r.error());
    return std::nullopt;
  }
  if (auto r = ValidateOptions(options); !r) {
    status = s.Fatal("Invalid plugin options", r.error());
    return std::nullopt;
  }
  return options;
}

bool HasExample(const common::ContextManager& m) {
  return m.ExampleConfig && m.ExampleConfig->IsDefined() && !m.ExampleConfig->IsNull();
}

// The end of a run: the statistics listener, the profiling listener, the statistics controller.
struct EndOfRun {
  const Start& s;
  resources* res = nullptr;
  std::shared_ptr<stats::Controller> controller;
  ~EndOfRun() {
    if (res != nullptr) {
      stopServer(s.ctx, std::move(res->statsListener), "Stats server stopped");
      stopServer(s.ctx, std::move(res->pprofListener), "Pprof server stopped");
    }
    if (controller) controller->Close();
  }
};

std::string WarningText(const internal::Warning& w) {
  return fmt::format("{} {{{}}}", w.Message, pkg::timefmt::FormatRFC3339Nano(w.Timestamp));
}

int startCollectorInDebugMode(const Start& s,
                              internal::plugins::collector::proxy::ContextManager& manager,
                              const Options& options) {
  std::vector<std::string> filters;
  if (!options.PluginFilter.empty()) {
    std::string_view rest = options.PluginFilter;
    for (;;) {
      size_t sep = rest.find(kFilterSeparator);
      filters.emplace_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  if (auto r = manager.LoadTask(kDebugTaskID, options.PluginConfig, std::move(filters)); !r) {
    s.seams.err(
        fmt::format("Couldn't load a task in a standalone mode (reason: {})\n", r.error().Text()));
    return 1;
  }
  for (int64_t i = 0;;) {
    service::ChunkQueue chunks = manager.RequestCollect(kDebugTaskID);
    while (std::optional<internal::CollectChunk> chunk = chunks.Recv()) {
      if (chunk->Err) {
        s.seams.err(fmt::format(
            "Error occurred during metrics collection in a standalone mode (reason: {})\n",
            chunk->Err->Text()));
        return 1;
      }
      std::string text = fmt::format("Gathered metrics (length={}): \n", chunk->Metrics.size());
      for (const auto& m : chunk->Metrics) text += m->String() + "\n";
      text += "\n";
      if (!chunk->Warnings.empty()) {
        text += fmt::format("Gathered warnings (length={}): \n", chunk->Warnings.size());
        for (const auto& w : chunk->Warnings) text += WarningText(w) + "\n";
        text += "\n";
      }
      s.seams.out(text);
    }
    if (options.DebugCollectCounts != -1) {
      if (options.DebugCollectCounts == i + 1) break;
      ++i;
    }
    s.ctx.WaitFor(options.DebugCollectInterval);
  }
  if (auto r = manager.UnloadTask(kDebugTaskID); !r) {
    s.seams.err(fmt::format("Couldn't unload a task in a standalone mode (reason: {})\n",
                            r.error().Text()));
    return 1;
  }
  return 0;
}

int startCollector(Start s, std::shared_ptr<internal::Collector> collector) {
  int status = 0;
  std::optional<Options> options = ReadOptions(s, status);
  if (!options) return status;

  auto controller = stats::NewController(s.ctx, s.name, s.version, s.type, *options);
  if (!controller) {
    return s.Fatal("Error occured when starting statistics controller", controller.error());
  }
  resources res;
  EndOfRun end{.s = s, .res = nullptr, .controller = *controller};
  auto manager =
      internal::plugins::collector::proxy::NewContextManager(s.ctx, collector, *controller);
  manager->SetPendingLimits(
      {.metrics = options->StreamBufferMetrics, .bytes = options->StreamBufferBytes});
  if (const auto& refused = manager->DefinitionError()) {
    return s.Fatal("Error occurred during plugin startup while reading plugin definition",
                   *refused);
  }
  pkg::log::Default()->SetLevel(options->LogLevel);

  if (options->PrintVersion) {
    s.seams.out(
        printVersion(s.name, s.version, s.seams.modules ? *s.seams.modules : BuildModules()));
    return 0;
  }
  if (options->PrintExampleTask) {
    s.seams.out(
        printExampleTask(s.name, s.type, HasExample(*manager) ? manager->ExampleConfigText : ""));
    return 0;
  }

  auto acquired = acquireResources(s.ctx, *options);
  if (!acquired) return s.Fatal("Can't acquire resources for plugin services", acquired.error());
  res = std::move(*acquired);
  end.res = &res;
  if (options->EnableProfiling) startPprofServer(s.ctx, *res.pprofListener);
  if (options->EnableStatsServer) {
    startStatsServer(s.ctx, *res.statsListener, *controller, s.seams.statsTimeout);
  }
  if (options->DebugMode) return startCollectorInDebugMode(s, *manager, *options);

  auto handshake = metaInformation(s.ctx, s.name, s.version, s.type, *options, res,
                                   manager->TasksLimit, manager->InstancesLimit, s.seams.out);
  if (!handshake) {
    if (s.inproc) s.inproc->MetaChannel().Close();
    return 1;
  }
  if (s.inproc) {
    s.inproc->MetaChannel().Send(*handshake);
    s.inproc->MetaChannel().Close();
  }
  auto server = service::NewGRPCServer(s.ctx, *options);
  if (!server) {
    s.lg.WithError(server.error()).Error("Can't initialize GRPC Server");
    return 1;
  }
  if (s.inproc) {
    auto* channel = dynamic_cast<service::Channel*>(server->get());
    s.inproc->GRPCChannel().Send(channel != nullptr ? channel->Inner() : nullptr);
  }
  service::StartCollectorGRPC(s.ctx, *server, manager, res.grpcListener.get(),
                              options->GRPCPingTimeout, options->GRPCPingMaxMissed,
                              options->CollectChunkSize);
  return 0;
}

int startPublisher(Start s, std::shared_ptr<plugin::Publisher> publisher) {
  int status = 0;
  std::optional<Options> options = ReadOptions(s, status);
  if (!options) return status;

  auto controller = stats::NewController(s.ctx, s.name, s.version, s.type, *options);
  if (!controller) {
    return s.Fatal("Error occured when starting statistics controller", controller.error());
  }
  resources res;
  EndOfRun end{.s = s, .res = nullptr, .controller = *controller};
  auto manager =
      internal::plugins::publisher::proxy::NewContextManager(s.ctx, publisher, *controller);
  pkg::log::Default()->SetLevel(options->LogLevel);

  if (options->PrintVersion) {
    s.seams.out(
        printVersion(s.name, s.version, s.seams.modules ? *s.seams.modules : BuildModules()));
    return 0;
  }
  if (options->PrintExampleTask) {
    s.seams.out(
        printExampleTask(s.name, s.type, HasExample(*manager) ? manager->ExampleConfigText : ""));
    return 0;
  }

  auto acquired = acquireResources(s.ctx, *options);
  if (!acquired) return s.Fatal("Can't acquire resources for plugin services", acquired.error());
  res = std::move(*acquired);
  end.res = &res;
  auto handshake = metaInformation(s.ctx, s.name, s.version, s.type, *options, res,
                                   manager->TasksLimit, manager->InstancesLimit, s.seams.out);
  if (!handshake) {
    if (s.inproc) s.inproc->MetaChannel().Close();
    return 1;
  }
  if (s.inproc) {
    s.inproc->MetaChannel().Send(*handshake);
    s.inproc->MetaChannel().Close();
  }
  if (options->EnableProfiling) startPprofServer(s.ctx, *res.pprofListener);
  if (options->EnableStatsServer) {
    startStatsServer(s.ctx, *res.statsListener, *controller, s.seams.statsTimeout);
  }
  auto server = service::NewGRPCServer(s.ctx, *options);
  if (!server) {
    s.lg.WithError(server.error()).Error("Can't initialize GRPC Server");
    return 1;
  }
  if (s.inproc) {
    auto* channel = dynamic_cast<service::Channel*>(server->get());
    s.inproc->GRPCChannel().Send(channel != nullptr ? channel->Inner() : nullptr);
  }
  service::StartPublisherGRPC(s.ctx, *server, manager, res.grpcListener.get(),
                              options->GRPCPingTimeout, options->GRPCPingMaxMissed);
  return 0;
}

// The collector start of either kind: an in-process object's own plugin object is wrapped under
// the same name and version.
template <typename Kind>
int StartCollectorOfKind(std::shared_ptr<Kind> collector, std::string name, std::string version,
                         PluginType type) {
  auto inproc = std::dynamic_pointer_cast<inProcessPlugin>(collector);
  Start s = NewStart(inproc, type, name, version, pkg::sync::Context());
  if (inproc) {
    PluginObject held = inproc->Unwrap();
    auto* own = std::get_if<std::shared_ptr<Kind>>(&held);
    if (own == nullptr || *own == nullptr) {
      return s.Fatal("Error occurred during plugin startup",
                     Error("the in-process plugin holds no plugin object of its kind"));
    }
    collector = *own;
  }
  std::shared_ptr<internal::Collector> wrapped;
  if constexpr (std::is_same_v<Kind, plugin::Collector>) {
    wrapped = internal::NewCollector(name, version, std::move(collector));
  } else {
    wrapped = internal::NewStreamingCollector(name, version, std::move(collector));
  }
  return startCollector(std::move(s), std::move(wrapped));
}

}  // namespace

RunnerSeams& Seams() {
  static auto* seams = new RunnerSeams();
  return *seams;
}

int StartCollector(std::shared_ptr<plugin::Collector> collector, std::string name,
                   std::string version) {
  return StartCollectorOfKind(std::move(collector), std::move(name), std::move(version),
                              PluginType::kCollector);
}

int StartStreamingCollector(std::shared_ptr<plugin::StreamingCollector> collector, std::string name,
                            std::string version) {
  return StartCollectorOfKind(std::move(collector), std::move(name), std::move(version),
                              PluginType::kStreamingCollector);
}

int StartPublisherWithContext(const pkg::sync::Context& ctx,
                              std::shared_ptr<plugin::Publisher> publisher, std::string name,
                              std::string version) {
  auto inproc = std::dynamic_pointer_cast<inProcessPlugin>(publisher);
  Start s = NewStart(inproc, PluginType::kPublisher, name, version, ctx);
  if (inproc) {
    PluginObject held = inproc->Unwrap();
    auto* own = std::get_if<std::shared_ptr<plugin::Publisher>>(&held);
    if (own == nullptr || *own == nullptr) {
      return s.Fatal("Error occurred during plugin startup",
                     Error("the in-process plugin holds no plugin object of its kind"));
    }
    publisher = *own;
  }
  return startPublisher(std::move(s), std::move(publisher));
}

std::string printVersion(std::string_view name, std::string_view version,
                         const std::optional<std::vector<BuildModule>>& modules) {
  std::string out = fmt::format("{} version {}\n", name, version);
  if (!modules) return out;
  out += "\tbuilt with:\n";
  for (const BuildModule& m : *modules) {
    const size_t at = m.path.find("zelk-");
    if (at == std::string::npos) continue;
    const size_t from = at + 5;
    const size_t to = m.path.find('/', from);
    out += fmt::format("\t{} ({})\n", m.path.substr(from, to == std::string::npos ? to : to - from),
                       m.version);
  }
  return out;
}

std::string printExampleTask(std::string_view name, PluginType type,
                             std::string_view example_config) {
  std::string text;
  if (!example_config.empty()) {
    text = std::string(example_config);
  } else if (type == PluginType::kCollector || type == PluginType::kStreamingCollector ||
             type == PluginType::kPublisher) {
    const bool publisher = type == PluginType::kPublisher;
    text = fmt::format(
        "\n# THIS IS AN AUTOMATICALLY GENERATED TASK TEMPLATE EXAMPLE\n\nversion: 2\nschedule:\n"
        "  type: cron\n  interval: \"0 * * * * *\"\nplugins:\n  - plugin_name: {}\n"
        "    # plugin_binary:\n\n    # config:\n\n    # metrics:\n\n    publish:\n"
        "      - plugin_name: {}\n",
        publisher ? std::string_view("collector-name") : name,
        publisher ? name : std::string_view("publisher-nuvalto"));
  } else {
    return "Error: can't print task information (invalid plugin type)---\n\n";
  }
  return fmt::format("---\n{}\n", text);
}

}  // namespace zelk::plugin_lib::v2::runner
