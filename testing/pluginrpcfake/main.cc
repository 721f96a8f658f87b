// zelk-test-pluginrpc-fake: a plugin program of API v2 for the daemon's tests. It reads the
// daemon's command line, prints one handshake line and serves the protocol on 127.0.0.1 with the
// scripted plugin until it is killed through the protocol or by SIGTERM. See serve.h.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "grpc/common/security.h"
#include "testing/pluginrpc/fake_plugin.h"
#include "testing/pluginrpcfake/serve.h"

namespace {

namespace fake = zelk::testing::pluginrpcfake;

constexpr char kUsage[] =
    "usage: zelk-test-pluginrpc-fake [--plugin-api-v2] [--tls --cert-path FILE --key-path FILE\n"
    "                                [--root-cert-paths PATHS]] [other plugin flags]\n"
    "A plugin of API v2 for tests: prints its handshake and serves the protocol on 127.0.0.1\n"
    "until it is killed. Settings: the JSON object in ZELK_PLUGINRPC_FAKE with \"name\",\n"
    "\"version\", \"type\", \"metrics\", \"warnings\", \"preamble\", \"silent\" and \"record\".\n";

// Flags of the daemon's command line that take a value.
bool TakesValue(const std::string& flag) {
  for (const char* f : {"--grpc-ping-max-missed", "--grpc-ping-timeout", "--log-level",
                        "--plugin-ip", "--profiling-options", "--cert-path", "--key-path",
                        "--root-cert-paths", "--collect-chunk-size"}) {
    if (flag == f) return true;
  }
  return false;
}

// Writes one line of JSON with the arguments, the process id and the environment variables chosen
// below, so a test can check how the program was started.
void Record(const std::string& path, const std::vector<std::string>& args) {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Only the first '=' splits: "ZELK_PLUGIN_OPT_A=b=c" is stored with the value "b=c".
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (name.starts_with("ZELK_PLUGIN_OPT_") || name == "ZELK_TRACEBACK") {
      env[name] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
  }
  std::ofstream(path) << nlohmann::json{{"args", args}, {"env", env}, {"pid", ::getpid()}}.dump()
                      << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool tls = false;
  std::string cert, key, roots;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--tls") tls = true;
    // The value is skipped along with its flag, so it is never taken for a flag itself. A flag
    // that comes last, with no value after it, leaves its setting empty.
    if (TakesValue(a) && i + 1 < args.size()) {
      if (a == "--cert-path") cert = args[i + 1];
      if (a == "--key-path") key = args[i + 1];
      if (a == "--root-cert-paths") roots = args[i + 1];
      ++i;
    }
  }

  nlohmann::json settings = nlohmann::json::object();
  if (const char* raw = std::getenv("ZELK_PLUGINRPC_FAKE"); raw != nullptr && *raw != '\0') {
    // With exceptions off, a parse error gives a discarded value, which is not an object; broken
    // JSON and valid JSON such as a list therefore both end with exit code 3.
    settings = nlohmann::json::parse(raw, nullptr, false);
    if (!settings.is_object()) {
      std::cerr << "ZELK_PLUGINRPC_FAKE is not a JSON object\n";
      return 3;
    }
  }
  const std::string name = settings.value("name", "fake");
  const std::string version = settings.value("version", "1.0.0");
  const int type = settings.value("type", 0);
  const int metrics = settings.value("metrics", 3);
  const int warnings = settings.value("warnings", 0);
  // Done before the handshake is printed, and the file is closed when Record returns, so a test
  // that has read the handshake can read the record.
  if (settings.contains("record")) Record(settings["record"].get<std::string>(), args);

  // SIGTERM and SIGINT are taken by a thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before the server starts, because new threads inherit the mask. A thread with these
  // signals unblocked could take one, and the default action would end the process before sigwait
  // saw it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto plugin = std::make_shared<fake::ScriptedPlugin>();
  plugin->chunks = zelk::testing::pluginrpc::MakeChunks(metrics, 100);
  if (warnings > 0) {
    // The warnings travel on the last chunk. With "metrics" 0 there is no chunk, so an empty one
    // is added to carry them.
    if (plugin->chunks.empty()) plugin->chunks.emplace_back();
    for (int i = 0; i < warnings; ++i) {
      *plugin->chunks.back().add_warnings() =
          fake::MakeWarning("warning " + std::to_string(i), 1'700'000'000 + i);
    }
  }

  fake::ServeOptions options{.publisher = type == 2};
  if (tls) {
    std::vector<std::string> cas;
    if (!roots.empty()) {
      size_t start = 0;
      for (;;) {
        // "a.pem:b.pem" gives "a.pem" (start 0, colon 5), then start 6 finds no colon and substr,
        // which stops at the end of the string, gives "b.pem".
        const size_t colon = roots.find(':', start);
        cas.push_back(roots.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
    options.tls = zelk::grpc::common::SecurityTLSExtended(
        cert, key, zelk::grpc::common::SecureSide::kServer, std::move(cas));
  }
  // Started before the handshake is printed, since that line carries the port the server got.
  auto server = fake::LoopbackServer::Start(plugin, options);
  if (!server) {
    std::cerr << "cannot serve: " << server.error().Text() << "\n";
    return 1;
  }

  // A signal closes the same `killed` that the Kill call closes, so both ways of stopping meet at
  // the Wait below. Detached because after a Kill call it is still blocked in sigwait.
  std::thread([plugin, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    plugin->killed.Close();
  }).detach();

  if (settings.contains("preamble")) {
    std::cout << settings["preamble"].get<std::string>() << "\n";
  }
  if (!settings.value("silent", false)) {
    std::cout << fake::Handshake(name, type, version, (*server)->port(), tls) << std::endl;
  } else {
    // Without the handshake's std::endl, a preamble could stay in the buffer when stdout is a
    // pipe.
    std::cout.flush();
  }
  plugin->killed.Wait();
  (*server)->Shutdown();
  // Leaves without running static destructors, which the detached signal thread could otherwise
  // overlap with.
  std::_Exit(0);
}
