// The entry points of a v1 plugin program. main hands its plugin object to the entry point of its
// kind, which runs the rest of the process's life: it reads the command line (flags, then the
// launch argument the daemon writes), prints the handshake line, serves the plugin's service
// until the daemon kills it or stops pinging it, and returns the program's exit status.
//
//   int main() {
//     return plugin::StartCollector(std::make_shared<MyCollector>(), "my-collector", 1);
//   }
//
// Run without a launch argument a collector prints its diagnostic report instead; with
// -stand-alone the handshake is served over HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelk-plugin-lib/v1/plugin/meta.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugin_lib::v1::plugin {

// Each returns 0 after a clean stop (or help, version, diagnostics) and 1 after a start-up error.
// Invalid TLS settings end the process with status 2 and a fatal log entry with status 1.
int StartCollector(std::shared_ptr<Collector> plugin, std::string name, int64_t version,
                   std::vector<MetaOpt> opts = {});
int StartProcessor(std::shared_ptr<Processor> plugin, std::string name, int64_t version,
                   std::vector<MetaOpt> opts = {});
int StartPublisher(std::shared_ptr<Publisher> plugin, std::string name, int64_t version,
                   std::vector<MetaOpt> opts = {});
// Announces RPC type 3 (streaming gRPC) after the caller's options.
int StartStreamCollector(std::shared_ptr<StreamCollector> plugin, std::string name, int64_t version,
                         std::vector<MetaOpt> opts = {});

// The process's standard input and output as the start-up uses them.
class OSInputOutput {
 public:
  virtual ~OSInputOutput() = default;
  // Positional arguments of the parsed command line (0 before SetContext).
  virtual size_t Args() const = 0;
  // Writes `text` and a newline to standard output.
  virtual void PrintOut(std::string_view text) = 0;
  // The first positional argument, or empty text.
  virtual std::string ReadOSArg() const = 0;
  virtual void SetContext(std::vector<std::string> positional) = 0;
  // Writes `text` to standard output as it is (reports, help).
  virtual void Print(std::string_view text) = 0;
};

// What tests and tools may replace before calling an entry point. The defaults are what a plugin
// program runs with.
struct StartSeams {
  // The process's arguments, program name first; null reads /proc/self/cmdline.
  std::function<std::vector<std::string>()> args;
  // Null: standard input and output.
  std::shared_ptr<OSInputOutput> io;
  // The heartbeat's period (tests shorten it).
  std::chrono::nanoseconds ping_timeout = kDefaultPingTimeout;
  // How long a stop lets running calls finish.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(10);
  // The system's trusted certificates, used when TLS is on without root paths.
  std::string system_roots = "/etc/ssl/certs/ca-certificates.crt";
};
StartSeams& Seams();

}  // namespace zelk::plugin_lib::v1::plugin
