/*
 * Takes a plugin process from its command line to its exit status. The public entry functions all
 * go through Run, which sets up logging, parses the flags and answers help and version itself.
 * StartPlugin then merges flags and launch argument, wraps the plugin in the RPC service of its
 * kind, and either prints diagnostics or serves until a halt. One shared PluginProxy connects the
 * service, the heartbeat watch and the stop. Errors travel back as Result and become status 1,
 * while some startup failures end the process on the spot.
 */
#include "zelk-plugin-lib/v1/plugin/start.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/duration/duration.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/recovery/recovery.h"
#include "zelk-plugin-lib/v1/plugin/diagnostics.h"
#include "zelk-plugin-lib/v1/plugin/flags.h"
#include "zelk-plugin-lib/v1/plugin/http_server.h"
#include "zelk-plugin-lib/v1/plugin/pprof.h"
#include "zelk-plugin-lib/v1/plugin/proxy.h"
#include "zelk-plugin-lib/v1/plugin/server.h"
#include "zelk-plugin-lib/v1/plugin/stream_proxy.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace log = pkg::log;
using pkg::value::Value;
using Kind = FlagSpec::Kind;

// The usage line of the command-line help: publishers say what they are, every other kind keeps
// the collectors' line.
constexpr std::string_view kCollectorUsage = "a Zelk collector";
constexpr std::string_view kPublisherUsage = "a Zelk publisher";

// Each row holds name, kind, default as text, and help. StartPlugin reads addr, stand-alone,
// stand-alone-port and max-collect-duration without asking whether they were given, so it depends
// on the defaults here. The defaults of log-level and max-metrics-buffer are repeated as numbers
// in StartPlugin and have to change with these. The table is never destroyed, so the reference
// stays valid through process exit.
const std::vector<FlagSpec>& Specs() {
  static const auto* specs = new std::vector<FlagSpec>{
      {"config", Kind::kText, "", "config to use in JSON format"},
      {"addr", Kind::kText, "127.0.0.1", "addr GRPC will listen on"},
      {"port", Kind::kText, "", "port GRPC will listen on"},
      {"pprof", Kind::kSwitch, "false", "enable pprof"},
      {"tls", Kind::kSwitch, "false", "enable TLS"},
      {"cert-path", Kind::kText, "", "necessary to provide when TLS enabled"},
      {"key-path", Kind::kText, "", "necessary to provide when TLS enabled"},
      {"root-cert-paths", Kind::kText, "", "root paths separated by ':'"},
      {"stand-alone", Kind::kSwitch, "false", "enable stand alone plugin"},
      {"stand-alone-port", Kind::kInt, "8182", "specify http port when stand-alone is set"},
      {"log-level", Kind::kInt, "2", "log level - 0:panic 1:fatal 2:error 3:warn 4:info 5:debug"},
      {"max-collect-duration", Kind::kText, "10s",
       "sets the maximum duration (always greater than 0s) between collections before metrics are "
       "sent. Defaults to 10s what means that after 10 seconds no new metrics are received, the "
       "plugin should send whatever data it has in the buffer instead of waiting longer. (e.g. "
       "5s)"},
      {"max-metrics-buffer", Kind::kInt, "0",
       "maximum number of metrics the plugin is buffering before sending metrics. Defaults to "
       "zero what means send metrics immediately."},
  };
  return *specs;
}

// Loops because write may take only part of the text: if 10 of 25 bytes go out, the next round
// sends the other 15. A call interrupted by a signal is repeated; any other error, or a result of
// 0, drops the rest without a report.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes straight to descriptor 1 and not through stdio, so a handshake sent into a pipe does not
// sit in a buffer while the plugin serves.
class StandardInputOutput final : public OSInputOutput {
 public:
  size_t Args() const override { return positional_.size(); }
  void PrintOut(std::string_view text) override { WriteAll(1, std::string(text) + "\n"); }
  // Only the first positional argument counts as the launch argument. Without one the result is
  // empty, which ProcessInput turns into an empty JSON object.
  std::string ReadOSArg() const override { return positional_.empty() ? "" : positional_[0]; }
  // Must run before Args and ReadOSArg, which would otherwise see no arguments.
  void SetContext(std::vector<std::string> positional) override {
    positional_ = std::move(positional);
  }
  void Print(std::string_view text) override { WriteAll(1, text); }

 private:
  std::vector<std::string> positional_;
};

// The kernel ends each argument with a NUL, so splitting there keeps spaces and empty arguments:
// "a", NUL, NUL, "b", NUL gives "a", "" and "b". If the file can't be read the list is empty, and
// Run falls back to the plugin's name as program name.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Ends the process at once, as a fatal log entry or a refused TLS setting does: no clean-up runs
// while the RPC server's threads may still be at work.
[[noreturn]] void ExitNow(int status) {
  // _Exit does not flush stdio, so pending output has to be written here or it would be lost.
  std::fflush(nullptr);
  std::_Exit(status);
}

// Names the object's dynamic type, for the log. Null is handled first because typeid on a
// dereferenced null pointer throws.
std::string TypeName(const Plugin* plugin) {
  if (plugin == nullptr) return "<nil>";
  const char* mangled = typeid(*plugin).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // Copies the text before the buffer is freed. If demangling fails, the mangled name is used and
  // free receives null, which it accepts.
  std::string out = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return out;
}

// Converts recursively, so nested lists and objects keep their shape.
Value FromJson(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return Value(v.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value(v.get<bool>());
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      // All three number kinds become double, so 5 and 5.0 give the same value. Integers beyond
      // 2^53 may be rounded.
      return Value(v.get<double>());
    case nlohmann::json::value_t::array: {
      pkg::value::List list;
      for (const auto& e : v) list.push_back(FromJson(e));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      pkg::value::Map map;
      for (const auto& [k, e] : v.items()) map.emplace_back(Value(k), FromJson(e));
      return Value(std::move(map));
    }
    default:
      // JSON null ends up here and becomes an empty Value.
      return Value();
  }
}

// The configuration of the `config` flag: every number a 64-bit float.
Result<Config> ParseConfig(std::string_view text) {
  auto doc = pkg::json::ParseObject(text, {.numbers = pkg::json::Numbers::kFloat64});
  if (!doc) return Unexpected(doc.error());
  Config cfg;
  for (const auto& [k, v] : doc->items()) cfg.insert_or_assign(k, FromJson(v));
  return cfg;
}

// The launch record: given flags first, then the launch argument over them.
Result<Arg> ProcessInput(const FlagSet& flags, const OSInputOutput& io) {
  Arg arg;
  // The IsSet checks keep a flag's default from replacing the default that Arg itself holds; only
  // flags really given are copied. The launch argument is decoded into the same record afterwards,
  // so this order decides which of the two wins.
  if (flags.IsSet("log-level")) arg.LogLevel = flags.Int("log-level");
  if (flags.IsSet("port")) arg.ListenPort = flags.Text("port");
  if (flags.IsSet("pprof")) arg.Pprof = flags.Switch("pprof");
  if (flags.IsSet("cert-path")) arg.CertPath = flags.Text("cert-path");
  if (flags.IsSet("key-path")) arg.KeyPath = flags.Text("key-path");
  if (flags.IsSet("root-cert-paths")) arg.RootCertPaths = flags.Text("root-cert-paths");
  // Written at all, the switch turns TLS on, whatever value it is written with.
  if (flags.IsSet("tls")) arg.TLSEnabled = true;
  if (flags.IsSet("max-collect-duration")) {
    arg.MaxCollectDuration = flags.Text("max-collect-duration");
  }
  if (flags.IsSet("max-metrics-buffer")) arg.MaxMetricsBuffer = flags.Int("max-metrics-buffer");
  std::string text = io.ReadOSArg();
  // Without a launch argument an empty object is decoded, so the decoder gets valid JSON and the
  // flags' values stand.
  if (text.empty()) text = "{}";
  if (auto r = DecodeArg(text, arg); !r) return Unexpected(r.error());
  return arg;
}

// The plugin seen through the interface of its kind; the first that fits decides.
struct Typed {
  // Says which of the pointers below is set; SelectKind leaves the others null.
  PluginType type = PluginType::kCollector;
  std::shared_ptr<Collector> collector;
  std::shared_ptr<Processor> processor;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<StreamCollector> stream;
};

// Each failed cast yields null and moves on to the next kind, so one pointer at most is set. A
// class that implements both Collector and Publisher is treated as a collector. The result is
// empty for a null plugin and for one that fits no kind.
std::optional<Typed> SelectKind(const std::shared_ptr<Plugin>& plugin) {
  Typed t;
  if ((t.collector = std::dynamic_pointer_cast<Collector>(plugin))) {
    t.type = PluginType::kCollector;
  } else if ((t.processor = std::dynamic_pointer_cast<Processor>(plugin))) {
    t.type = PluginType::kProcessor;
  } else if ((t.publisher = std::dynamic_pointer_cast<Publisher>(plugin))) {
    t.type = PluginType::kPublisher;
  } else if ((t.stream = std::dynamic_pointer_cast<StreamCollector>(plugin))) {
    t.type = PluginType::kStreamCollector;
  } else {
    return std::nullopt;
  }
  return t;
}

// What a serving plugin runs on: the RPC server and the profiling server when asked for.
struct Served {
  // Owns the running server, and later moves into StopServer.
  Listening grpc;
  std::unique_ptr<ProfilingServer> pprof;
  // Kept without a closing newline of its own: PrintOut or the stand-alone page's body adds one.
  std::string handshake;
};

// Brings up whatever the handshake has to mention, then composes it. The server holds `service` by
// plain pointer, so the caller must keep it alive as long as the result.
Result<Served> ListenAndHandshake(const ServerSetup& setup, ::grpc::Service* service,
                                  const std::string& addr, const Arg& arg) {
  Served s;
  // Listening comes first because an empty port means any free one: the number to announce is
  // known only once the server is bound, in s.grpc.port.
  auto listening = Listen(setup, service, addr, arg.ListenPort);
  if (!listening) return Unexpected(listening.error());
  s.grpc = std::move(*listening);
  // Stays "0" in the handshake when profiling was not asked for.
  std::string pprof_address = "0";
  if (arg.Pprof) {
    auto pprof = ProfilingServer::Start();
    if (!pprof) return Unexpected(pprof.error());
    s.pprof = std::move(*pprof);
    pprof_address = s.pprof->Port();
  }
  auto announced = AnnouncedAddress(addr);
  if (!announced) return Unexpected(announced.error());
  s.handshake =
      HandshakeLine(setup.meta, *announced + ":" + std::to_string(s.grpc.port), pprof_address);
  return s;
}

// Runs without opening a port. The configuration is parsed and the policy fetched before the kind
// matters, so a malformed `config` flag fails for publishers and processors too, although only
// collectors get real diagnostics.
Result<void> RunDiagnostics(const Typed& kind, const FlagSet& flags, const Meta& meta,
                            OSInputOutput& io) {
  Config cfg;
  if (flags.IsSet("config")) {
    auto parsed = ParseConfig(flags.Text("config"));
    if (!parsed) {
      log::Entry().WithError(parsed.error()).Error("unable to parse config");
      return Unexpected(parsed.error());
    }
    cfg = std::move(*parsed);
  }
  // Relies on SelectKind having set one pointer: if the first three are null, the publisher is
  // there.
  Plugin& plugin = kind.collector   ? static_cast<Plugin&>(*kind.collector)
                   : kind.stream    ? static_cast<Plugin&>(*kind.stream)
                   : kind.processor ? static_cast<Plugin&>(*kind.processor)
                                    : static_cast<Plugin&>(*kind.publisher);
  auto policy = plugin.GetConfigPolicy();
  if (!policy) {
    log::Entry()
        .With("_block", "startPlugin")
        .With("err", Value(policy.error()))
        .Error("cannot get config policy");
    return Unexpected(policy.error());
  }
  ApplyDefaults(cfg, *policy);
  if (kind.collector) {
    return ShowDiagnostics(*kind.collector, cfg, meta,
                           [&io](std::string_view text) { io.Print(text); });
  }
  if (kind.stream) {
    io.PrintOut("Diagnostics not currently available for streaming collector plugins.");
  } else if (kind.processor) {
    io.PrintOut("Diagnostics not currently available for processor plugins.");
  } else {
    io.PrintOut("Diagnostics not currently available for publisher plugins.");
  }
  return {};
}

// Returns in three ways: an error for Run to log, success after diagnostics, or success after a
// served plugin was halted. Otherwise it ends the process through ExitNow.
Result<void> StartPlugin(const std::shared_ptr<Plugin>& plugin, const std::string& name,
                         int64_t version, const std::vector<MetaOpt>& opts, const FlagSet& flags,
                         OSInputOutput& io) {
  const StartSeams& seams = Seams();
  // Has to come before ProcessInput, which reads the launch argument back from `io`.
  io.SetContext(flags.Positional());
  auto arg = ProcessInput(flags, io);
  if (!arg) return Unexpected(arg.error());

  const int64_t flag_level = flags.IsSet("log-level") ? flags.Int("log-level") : 2;
  // The larger, more verbose level wins and is then held to 0..6: a flag of 2 with a launch
  // argument of 5 gives 5, and 9 gives 6. The clamp keeps out-of-range input away from the cast
  // below.
  const int64_t level = std::clamp<int64_t>(std::max(flag_level, arg->LogLevel), 0, 6);
  log::Default()->SetLevel(static_cast<log::Level>(level));

  std::optional<Typed> kind = SelectKind(plugin);
  if (!kind) {
    log::Entry()
        .With("_block", "startPlugin")
        .With("type", TypeName(plugin.get()))
        .Fatal("Unknown plugin type");
    // ExitNow never returns, so everything after this block may dereference `kind`.
    ExitNow(1);
  }
  // Shared by the service, the heartbeat thread and StopServer, so that all of them see the same
  // halt state and the same running calls.
  auto common = std::make_shared<PluginProxy>(plugin, seams.ping_timeout);
  // Declared before `served`, so on an early return the server is destroyed before the service it
  // calls into.
  std::unique_ptr<::grpc::Service> service;
  switch (kind->type) {
    case PluginType::kCollector:
      service = std::make_unique<CollectorProxy>(common, kind->collector);
      break;
    case PluginType::kProcessor:
      service = std::make_unique<ProcessorProxy>(common, kind->processor);
      break;
    case PluginType::kPublisher:
      service = std::make_unique<PublisherProxy>(common, kind->publisher);
      break;
    case PluginType::kStreamCollector: {
      const int64_t buffer =
          flags.IsSet("max-metrics-buffer") ? flags.Int("max-metrics-buffer") : 0;
      log::Entry()
          .With("_block", "startPlugin")
          .With("option", "max-metrics-buffer")
          .With("value", buffer)
          .Debug("setting max metrics buffer");
      // Read without IsSet: when the flag is absent this is the table's default, "10s", and it
      // goes through the same parsing and check as a given value.
      const std::string text = flags.Text("max-collect-duration");
      auto duration = pkg::duration::ParseChrono(text);
      if (!duration) return Unexpected(duration.error());
      // A duration of zero or below would make the send task turn without pause.
      if (duration->count() <= 0) {
        return Failf("invalid max-collect-duration {}: it must be greater than 0s",
                     pkg::value::Quote(text));
      }
      log::Entry()
          .With("_block", "startPlugin")
          .With("option", "max-collect-duration")
          .With("value", *duration)
          .Debug("setting max collect duration");
      service = std::make_unique<StreamProxy>(common, kind->stream, buffer, *duration);
      break;
    }
  }

  auto setup = BuildGRPCServer(kind->type, name, version, *arg, opts, seams.system_roots);
  if (!setup) {
    // Refused security settings, such as a certificate path without TLS, go to standard error as
    // plain text and end with status 2, whereas other failures here use 1.
    WriteAll(2, setup.error().Text() + "\n");
    ExitNow(2);
  }

  const bool stand_alone = flags.Switch("stand-alone");
  // The launch argument decides the mode: started bare, the plugin prints diagnostics; with a
  // positional argument, even "{}", or with stand-alone it serves. The security settings have been
  // checked by now in either case.
  if (!stand_alone && io.Args() == 0) return RunDiagnostics(*kind, flags, setup->meta, io);

  const std::string addr = flags.Text("addr");
  // Lends the service to the server; ownership stays here until StopServer takes it.
  auto served = ListenAndHandshake(*setup, service.get(), addr, *arg);
  if (!served) {
    // In stand-alone mode the error goes back to Run, which logs it and returns 1. A launched
    // plugin logs a fatal entry and ends at once.
    if (stand_alone) return Unexpected(served.error());
    log::Entry().Fatal(served.error().Text());
    ExitNow(1);
  }

  std::unique_ptr<HttpServer> http;
  // Stays empty in stand-alone mode, which runs no heartbeat watch.
  std::jthread heartbeat;
  if (stand_alone) {
    const std::string port = std::to_string(flags.Int("stand-alone-port"));
    // The handshake is served on the plugin's own address, not on every interface.
    auto listening = HttpServer::Listen(addr, port);
    if (!listening) {
      log::Entry().With("port", port).Fatal("Unable to get open port");
      ExitNow(1);
    }
    http = std::move(*listening);
    // The handler captures copies of the text and the switch, so it refers to nothing in this
    // frame while requests are being served.
    const std::string body = served->handshake + "\n";
    const bool pprof = arg->Pprof;
    http->Serve([body, pprof](const HttpRequest& req, std::stop_token stop) {
      // With profiling off, its paths get the handshake like any other path.
      if (pprof && IsProfilingPath(req.path)) return ProfilingPages(req, std::move(stop));
      return HttpResponse{.status = 200, .headers = {}, .body = body};
    });
    io.Print(fmt::format("Preamble URL: {}\n", http->Address()));
  } else {
    // Printed only now that the RPC server is listening, so whoever reads the line can connect
    // right away.
    io.PrintOut(served->handshake);
    // The lambda holds its own reference to the proxy, so the proxy lives at least as long as the
    // watch.
    heartbeat = pkg::recovery::Go("heartbeat", log::Entry(),
                                  [common](std::stop_token stop) { common->HeartbeatWatch(stop); });
  }

  // Blocks this thread for the whole time the plugin serves.
  common->WaitForHalt();
  // Assigning an empty jthread requests a stop of the old one and joins it, so the watch has ended
  // before the server is taken down. In stand-alone mode there is nothing to join.
  heartbeat = std::jthread();
  // Hands over server and service, because a forced stop keeps both alive for the rest of the
  // process. The outcome is not passed on: a forced stop also ends with status 0.
  StopServer(std::move(served->grpc), std::move(service), *common, seams.stop_grace);
  // Goes last, so the handshake page is still served while the RPC server stops.
  http.reset();
  return {};
}

// Turns the outcome into the exit status: 0 after serving, diagnostics, help or version, 1 for bad
// flags or a returned error. `block` tags the log entries with the entry function's name.
int Run(std::shared_ptr<Plugin> plugin, std::string name, int64_t version,
        std::vector<MetaOpt> opts, std::string_view block,
        std::string_view usage = kCollectorUsage) {
  // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with an error, which
  // WriteAll handles, and does not kill the process.
  pkg::recovery::IgnoreSigpipe();
  // A fatal entry ends the process at once, without running clean-up under the server's threads.
  log::Default()->SetExitFunc([](int status) { ExitNow(status); });
  // The daemon reads each entry's level from the plugin's standard error.
  log::Default()->SetLayout(log::StandardLayout(2));
  const StartSeams& seams = Seams();
  // An unset seam falls back to the real thing: standard output here, the process's own command
  // line below.
  std::shared_ptr<OSInputOutput> io = seams.io ? seams.io : std::make_shared<StandardInputOutput>();
  std::vector<std::string> args = seams.args ? seams.args() : ProcessArgs();
  const std::string program = args.empty() ? name : pkg::paths::Base(args[0]);
  // The program name is dropped because the parser expects only what follows it.
  if (!args.empty()) args.erase(args.begin());

  FlagSet flags(Specs());
  const std::string version_text = std::to_string(version);
  // A bad flag is reported twice: on the output with the help text for a person, and in the log
  // for the program reading standard error.
  if (auto r = flags.Parse(args); !r) {
    io->Print(fmt::format("Incorrect Usage: {}\n\n{}", r.error().Text(),
                          flags.Help(program, usage, version_text)));
    log::Entry().With("_block", std::string(block)).Error(r.error().Text());
    return 1;
  }
  // Help and version are answered before StartPlugin, so they neither decode a launch argument nor
  // open a port. Help wins if both are given.
  if (flags.help()) {
    io->Print(flags.Help(program, usage, version_text));
    return 0;
  }
  if (flags.version()) {
    io->Print(fmt::format("{} version {}\n", program, version_text));
    return 0;
  }
  if (auto r = StartPlugin(plugin, name, version, opts, flags, *io); !r) {
    log::Entry().With("_block", std::string(block)).Error(r.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace

// One mutable set of replacements for the whole process, read without a lock: change it before a
// Start function runs, not while one is serving. It is never destroyed.
StartSeams& Seams() {
  static StartSeams* seams = new StartSeams();
  return *seams;
}

// The plugin is passed on as a plain Plugin and its kind is found again by SelectKind, so the
// entry function chosen sets the log tag and usage line but not the service.
int StartCollector(std::shared_ptr<Collector> plugin, std::string name, int64_t version,
                   std::vector<MetaOpt> opts) {
  return Run(std::move(plugin), std::move(name), version, std::move(opts), "StartCollector");
}

int StartProcessor(std::shared_ptr<Processor> plugin, std::string name, int64_t version,
                   std::vector<MetaOpt> opts) {
  return Run(std::move(plugin), std::move(name), version, std::move(opts), "StartProcessor");
}

int StartPublisher(std::shared_ptr<Publisher> plugin, std::string name, int64_t version,
                   std::vector<MetaOpt> opts) {
  return Run(std::move(plugin), std::move(name), version, std::move(opts), "StartPublisher",
             kPublisherUsage);
}

int StartStreamCollector(std::shared_ptr<StreamCollector> plugin, std::string name, int64_t version,
                         std::vector<MetaOpt> opts) {
  // SelectKind picks the streaming service but does not touch the metadata, so the RPC type is set
  // through an extra option, placed after the caller's own.
  opts.push_back([](Meta& m) { m.RPCType = kRPCTypeStreamGRPC; });
  return Run(std::move(plugin), std::move(name), version, std::move(opts), "StartStreamCollector");
}

}  // namespace zelk::plugin_lib::v1::plugin
