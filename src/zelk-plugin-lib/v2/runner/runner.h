// The entry points of every plugin built on plugin library v2. A plugin program's main hands its
// plugin object, name and version to the entry point of its kind, which returns only when the
// plugin has ended:
//
//   int main() {
//     return runner::StartCollector(std::make_shared<Cpu>(), "cpu", "1.0.0");
//   }
//
// The runner reads the options (command line, then ZELK_PLUGIN_OPT_ entries), makes the
// statistics controller and the context manager, answers --version and --print-example-task,
// opens its listeners, starts the profiling and statistics servers, runs the debug mode of a
// collector or writes the handshake line and serves the protocol until Kill or missed pings.
//
// The daemon's plugin control v2 calls the same entry points on a thread of its own for a plugin
// compiled into the daemon, with an object that also implements `inProcessPlugin`: the options,
// the logger and two hand-back queues then come from that object. It receives the handshake JSON
// on the meta queue (which is then closed) and the in-process channel on the gRPC queue, before
// any service is registered on it. A start-up failure (options, environment, a refused
// definition, resources) ends only that start: an error entry, the meta queue closed without a
// handshake, and the entry point returns 1; the daemon's process goes on.
//
// A plugin program's start-up failure writes one error entry and the entry point returns 1, which
// main returns as the exit status. The print options return 0 before any listener is opened.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "zelk-plugin-lib/v2/internal/types.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"
#include "zelk-plugin-lib/v2/runner/options.h"

namespace zelk::grpchan::inprocgrpc {
class Channel;
}  // namespace zelk::grpchan::inprocgrpc

namespace zelk::plugin_lib::v2::runner {

// A plugin object of one of the three kinds.
using PluginObject =
    std::variant<std::monostate, std::shared_ptr<plugin::Collector>,
                 std::shared_ptr<plugin::StreamingCollector>, std::shared_ptr<plugin::Publisher>>;

// The handle of an in-process channel, as the daemon takes it from the gRPC queue.
using InProcessChannel = std::shared_ptr<grpchan::inprocgrpc::Channel>;

// What the runner recognises a plugin started inside the daemon by: the object handed to the
// entry point also implements this.
class inProcessPlugin {
 public:
  virtual ~inProcessPlugin() = default;
  // The send end of an unbuffered queue; the runner sends exactly one channel and never closes it.
  virtual pkg::sync::Channel<InProcessChannel> GRPCChannel() = 0;
  // The logger the whole run logs through.
  virtual pkg::log::Entry Logger() = 0;
  // The send end of an unbuffered queue; the runner sends the handshake JSON once and closes it.
  virtual pkg::sync::Channel<std::string> MetaChannel() = 0;
  virtual std::string Name() = 0;
  // The options to use; the command line is not read.
  virtual runner::Options Options() = 0;
  // The plugin object itself; the runner runs that one.
  virtual PluginObject Unwrap() = 0;
  virtual std::string Version() = 0;
};

int StartCollector(std::shared_ptr<plugin::Collector> collector, std::string name,
                   std::string version);
int StartStreamingCollector(std::shared_ptr<plugin::StreamingCollector> collector, std::string name,
                            std::string version);
int StartPublisherWithContext(const pkg::sync::Context& ctx,
                              std::shared_ptr<plugin::Publisher> publisher, std::string name,
                              std::string version);

// One component of the program and its version, for the version output.
struct BuildModule {
  std::string path;
  std::string version;
};
// The components the build compiled in (made by CMake), or std::nullopt for a program built
// without such a list.
std::optional<std::vector<BuildModule>> BuildModules();

// "<name> version <version>\n", then, when there is a module list, "\tbuilt with:\n" and
// "\t<part of the path after "zelk-" up to the next "/"> (<version>)\n" for every module whose
// path holds "zelk-".
std::string printVersion(std::string_view name, std::string_view version,
                         const std::optional<std::vector<BuildModule>>& modules);

// "---\n<text>\n": the example configuration the plugin defined (as written), or the generated
// task template naming the plugin and "publisher-nuvalto" (collectors) or "collector-name" and
// the plugin (publishers). Another type gives "Error: can't print task information (invalid plugin
// type)" followed by "---\n\n".
std::string printExampleTask(std::string_view name, internal::PluginType type,
                             std::string_view example_config);

// What tests and tools replace; read when an entry point starts.
struct RunnerSeams {
  // The program's arguments, its name first; /proc/self/cmdline when unset.
  std::function<std::vector<std::string>()> args;
  // "NAME=value" entries; the process's environment when unset.
  std::function<std::vector<std::string>()> environment;
  // Standard output and standard error.
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // How long "/stats" waits for the statistics document.
  std::chrono::nanoseconds statsTimeout = std::chrono::seconds(10);
  // The version output's module list; BuildModules() when unset.
  std::optional<std::optional<std::vector<BuildModule>>> modules;
};
RunnerSeams& Seams();

}  // namespace zelk::plugin_lib::v2::runner
