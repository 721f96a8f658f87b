#include "zelk-plugin-lib/v1/plugin/server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <grpc/grpc.h>

#include "grpc/common/credentials.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/value/value.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

namespace common = ::zelk::grpc::common;
namespace log = pkg::log;

std::vector<std::string> SplitPaths(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    out.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why binding "<addr>:<port>" fails, found by trying it ourselves: the RPC framework only says
// that it did.
Error BindError(const std::string& addr, const std::string& port) {
  const std::string target = addr + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(addr.empty() ? nullptr : addr.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Errorf("listen tcp {}: {}", target, Lower(gai_strerror(rc)));
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
    } else if (listen(fd, 1) != 0) {
      err = errno;
    }
    close(fd);
    if (err != 0) break;
  }
  freeaddrinfo(res);
  if (err != 0) return Errorf("listen tcp {}: bind: {}", target, Lower(std::strerror(err)));
  return Errorf("listen tcp {}: the RPC server could not listen there", target);
}

const char* ServiceName(PluginType type) {
  switch (type) {
    case PluginType::kCollector:
      return rpc::Collector::service_full_name();
    case PluginType::kProcessor:
      return rpc::Processor::service_full_name();
    case PluginType::kPublisher:
      return rpc::Publisher::service_full_name();
    case PluginType::kStreamCollector:
      return rpc::StreamCollector::service_full_name();
  }
  return "";
}

// The framework sends every call that no registered method takes here: the plugin's own service
// is named in the refusal of a method it lacks, any other in the refusal of the whole service.
class UnknownCalls final : public ::grpc::CallbackGenericService {
 public:
  explicit UnknownCalls(std::string served) : served_(std::move(served)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(
      ::grpc::GenericCallbackServerContext* ctx) override {
    class Refusal final : public ::grpc::ServerGenericBidiReactor {
     public:
      explicit Refusal(const ::grpc::Status& status) { Finish(status); }
      void OnDone() override { delete this; }
    };
    return new Refusal(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, Message(ctx->method())));
  }

 private:
  std::string Message(const std::string& path) const {
    // "/<service>/<method>"
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == 0 || slash == std::string::npos) {
      return "malformed method name: " + pkg::value::Quote(path);
    }
    const std::string service = path.substr(1, slash - 1);
    if (service != served_) return "unknown service " + service;
    return "unknown method " + path.substr(slash + 1) + " for service " + service;
  }

  const std::string served_;
};

// Servers whose stop was forced, with their services: kept, never destroyed, and reachable so that
// the leak checker of a sanitizer build does not count them.
struct Forsaken {
  ::grpc::Server* server;
  ::grpc::CallbackGenericService* unknown_calls;
  ::grpc::Service* service;
};
void Forsake(Forsaken f) {
  static auto* mu = new std::mutex();
  static auto* list = new std::vector<Forsaken>();
  std::lock_guard lock(*mu);
  list->push_back(f);
}

}  // namespace

Result<void> ApplySecurityArgsToMeta(Meta& meta, const Arg& arg) {
  if (arg.TLSEnabled) {
    if (arg.CertPath.empty() || arg.KeyPath.empty()) {
      return Fail("failed to enable TLS for plugin - need both CertPath and KeyPath");
    }
    meta.CertPath = arg.CertPath;
    meta.KeyPath = arg.KeyPath;
    meta.TLSEnabled = true;
    meta.RootCertPaths = arg.RootCertPaths;
    return {};
  }
  if (!arg.CertPath.empty() || !arg.KeyPath.empty()) {
    return Fail("excessive arguments given - CertPath and KeyPath are unused with TLS not enabled");
  }
  return {};
}

Result<std::shared_ptr<::grpc::ServerCredentials>> MakeGRPCCredentials(
    const Meta& meta, const std::string& system_roots) {
  if (!meta.TLSEnabled) return std::shared_ptr<::grpc::ServerCredentials>();
  auto pair = common::LoadKeyPair(meta.CertPath, meta.KeyPath);
  if (!pair) {
    return Unexpected(Wrapf(
        pair.error(), "unable to setup credentials for plugin - loading key pair failed: {}"));
  }
  Result<std::string> roots;
  if (meta.RootCertPaths.empty()) {
    log::Entry().Warn(
        "TLS is on without root certificate paths: clients are verified against the system's "
        "trusted certificates, so any client with a publicly signed certificate is accepted");
    roots = common::LoadSystemRoots(system_roots);
  } else {
    roots = common::loadCACerts(SplitPaths(meta.RootCertPaths), common::CACertsFor::kPlugin);
  }
  if (!roots) return Unexpected(Wrapf(roots.error(), "unable to read root CAs: {}"));
  // The RPC framework reads its TLS 1.2 cipher list from the environment when it first builds TLS
  // credentials; one plugin process builds them once, here.
  setenv("GRPC_SSL_CIPHER_SUITES", kServerCipherSuites, 1);
  return common::TLSCredentials(common::SecureSide::kServer, *pair, std::move(*roots)).Server();
}

Result<ServerSetup> BuildGRPCServer(PluginType type, std::string name, int64_t version,
                                    const Arg& arg, const std::vector<MetaOpt>& opts,
                                    const std::string& system_roots) {
  ServerSetup setup;
  setup.type = type;
  setup.meta = NewMeta(type, std::move(name), version, opts);
  setup.options = setup.meta.grpcServerOptions;
  if (auto r = ApplySecurityArgsToMeta(setup.meta, arg); !r) return Unexpected(r.error());
  auto creds = MakeGRPCCredentials(setup.meta, system_roots);
  if (!creds) return Unexpected(creds.error());
  if (setup.meta.TLSEnabled) setup.credentials = std::move(*creds);
  return setup;
}

Result<Listening> Listen(const ServerSetup& setup, ::grpc::Service* service,
                         const std::string& addr, const std::string& port) {
  const std::string bind_port = port.empty() ? "0" : port;
  ::grpc::ServerBuilder builder;
  // A port another process holds must be a failure, not a shared port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (const auto& opt : setup.options) {
    if (opt) opt(builder);
  }
  builder.RegisterService(service);
  Listening out;
  out.unknown_calls = std::make_unique<UnknownCalls>(ServiceName(setup.type));
  builder.RegisterCallbackGenericService(out.unknown_calls.get());
  builder.AddListeningPort(
      addr + ":" + bind_port,
      setup.credentials ? setup.credentials : ::grpc::InsecureServerCredentials(), &out.port);
  out.server = builder.BuildAndStart();
  if (out.server == nullptr || out.port == 0) {
    if (out.server != nullptr) out.server->Shutdown();
    return Unexpected(BindError(addr, bind_port));
  }
  return out;
}

Result<std::string> AnnouncedAddress(const std::string& listen_addr) {
  if (listen_addr != "0.0.0.0") return listen_addr;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Failf("route ip+net: netlinkrib: {}", Lower(std::strerror(errno)));
  }
  std::string found = "0.0.0.0";
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      const uint8_t* v4 = in6->sin6_addr.s6_addr + 12;
      if (v4[0] == 127) continue;
      inet_ntop(AF_INET, v4, text, sizeof text);
    } else {
      continue;
    }
    found = text;
    break;
  }
  freeifaddrs(list);
  return found;
}

bool StopServer(Listening listening, std::unique_ptr<::grpc::Service> service, PluginProxy& calls,
                std::chrono::nanoseconds grace) {
  // The framework's own graceful stop also waits until every idle client connection has answered
  // its last ping, which a client that is not calling may take seconds to do. The plugin waits
  // for its running calls itself, then gives the answers just handed over (the Kill that stopped
  // it among them) a moment to leave before the connections are closed.
  calls.BeginStop();
  if (calls.WaitForCalls(std::chrono::steady_clock::now() + grace)) {
    listening.server->Shutdown(std::chrono::system_clock::now() + kAnswerFlush);
    listening.server.reset();
    listening.unknown_calls.reset();
    service.reset();
    log::Entry().Debug("GRPC server stopped gracefully");
    return true;
  }
  // The framework's stop cancels the calls at once but then waits for their handlers to return,
  // and a handler stuck in plugin code never does: that wait happens on a thread nobody joins, and
  // the server and the services it calls into are never destroyed.
  ::grpc::Server* stuck = listening.server.release();
  Forsake({stuck, listening.unknown_calls.release(), service.release()});
  pkg::recovery::GoDetached("forced-stop", log::Entry(),
                            [stuck] { stuck->Shutdown(std::chrono::system_clock::now()); });
  log::Entry().Warn(
      "GRPC server couldn't have been stopped gracefully. Some metrics might have been lost");
  return false;
}

}  // namespace zelk::plugin_lib::v1::plugin
