// The REST server module ("REST"): the daemon's HTTP front door. It listens on a Unix socket
// (by default) or a TCP address, optionally with one TLS layer, and passes every request through
// the request log, fault recovery, origin headers and password check, the CORS filter when
// origins are allowed, and the router that holds the routes of the API generations v1, v2 and v3
// (and, with pprof, the diagnostic pages under "/debug/pprof/").
//
//   auto srv = Server::New(cfg, MakeAPIs);           // TLS material and origins checked here
//   srv->BindMetricManager(c1); srv->BindPluginManager(v2, c2); srv->BindPluginManager(v1, c1);
//   srv->BindConfigManager(cfg1); srv->BindTaskManager(sched);
//   std::thread([errs = srv->Err()] { if (auto e = errs.Recv()) Die(*e); });  // must be read
//   srv->Start();
//   ...
//   srv->Stop();   // closes the stop signal and the listener, waits for the v1/v2 streams
//
// Each connection is served on a thread of its own, which shares ownership of what it uses, so
// requests in progress finish after Stop; a connection waiting for its next request is closed.
// Handlers of all generations run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mgmt/rest/api/api.h"
#include "mgmt/rest/server/config.h"
#include "mgmt/rest/server/tls.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "pkg/sync/wait_group.h"

namespace zelk::core::events {
class PubSubChannel;
}  // namespace zelk::core::events

namespace zelk::mgmt::rest::server {

class Router;
class Chain;
struct ServerCore;

// The time limits of serving; tests shorten them.
struct Limits {
  // A whole request (header and body) from its first byte.
  std::chrono::nanoseconds read = std::chrono::seconds(5);
  // An answer from the end of its request's header (each single write once a handler lifted it).
  std::chrono::nanoseconds write = std::chrono::seconds(10);
  // A keep-alive connection waiting for its next request.
  std::chrono::nanoseconds idle = std::chrono::seconds(30);
};

// What each API generation is built with.
struct APIContext {
  // Counts the serving thread and every open v1 or v2 event stream; Stop waits for it.
  std::shared_ptr<pkg::sync::WaitGroup> wg;
  // Closed once when the module stops.
  pkg::sync::Signal kill;
  // "https" when the server runs TLS, else "http": the scheme of v1 and v2 hrefs.
  std::string protocol;
  const Config& config;
};

// Builds the API objects in the order v1, v2, v3.
using APIFactory = std::function<std::vector<std::shared_ptr<api::API>>(const APIContext&)>;

// The network ("unix", "tcp", ...) and address the server listens on: the part of `Addr` after
// "<network>://" (a bare address is TCP), a TCP address without a port getting `Port`.
struct ListenAddress {
  std::string network;
  std::string address;
};
ListenAddress ListenAddressOf(const Config& config);

// Fails, as the listener itself would, when the API is enabled on a Unix socket that a running
// process answers on or on a TCP address that cannot be bound (another process listens there).
// Start-up asks this before it writes anything, so that a second daemon on the same socket or
// port ends without touching the first one's files.
Result<void> CheckListenerFree(const Config& config);

class Server {
 public:
  // Builds the module (nothing listens yet). Fails with the TLS material's error (a file that
  // does not open, a certificate that does not parse, "Invalid certificate given", a failure
  // while making the self-signed pair) or "Invalid origin found: <origin>.".
  static Result<std::shared_ptr<Server>> New(const Config& config, const APIFactory& make_apis,
                                             Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Name() const { return "REST"; }

  // Registers the routes and listens. A second call only logs "REST already started". A key
  // pair that does not load is sent on Err() (this waits until it is taken) and nothing
  // listens. A listener that cannot be made is logged at fatal level, which ends the process;
  // the error is also returned for loggers that do not exit.
  Result<void> Start();
  // Closes the stop signal and the listener, closes idle connections and waits for the serving
  // thread and every v1 or v2 event stream; a generated TLS pair's folder is removed. Without a
  // Start only logs "REST already stoppped".
  void Stop();
  void Autoload() {}
  void BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel);

  // Each passes to every API object in the order v1, v2, v3.
  void BindConfigManager(std::shared_ptr<api::Config> config);
  void BindMetricManager(std::shared_ptr<api::Metrics> metrics);
  void BindPluginManager(scheduler::workflow::TaskVersion version,
                         std::shared_ptr<api::Plugins> plugins);
  void BindTaskManager(std::shared_ptr<api::Tasks> tasks);

  // Errors of the listener for the start-up sequence: unbuffered, one reader.
  pkg::sync::Channel<Error> Err() const { return err_; }
  // Has the errors that would go on Err() handed to `fn` instead, on the thread that meets them
  // (Start's caller or the serving thread), so that no thread has to wait for them. Before Start.
  void OnError(std::function<void(const Error&)> fn) { on_error_ = std::move(fn); }
  // The bound port of a TCP listener; -1 otherwise and before listening.
  int Port() const;
  // The address listened on (a socket path, or host:port).
  const std::string& Address() const { return addr_string_; }
  const std::string& Network() const { return network_; }
  // The certificate file of a generated TLS pair; empty with a configured pair or without TLS.
  std::string GeneratedCertificate() const {
    return tls_ && tls_->generated ? tls_->cert : std::string();
  }

  // Connections being served right now (some may outlive Stop: their requests finish first).
  size_t OpenConnections() const;

 private:
  Server();
  void addRoutes();
  void addPprofRoutes();
  void addStatsviewRoutes();
  Result<void> run();
  void serve(const std::shared_ptr<ServerCore>& core);

  pkg::log::Entry lg_;
  std::vector<std::shared_ptr<api::API>> apis_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Chain> chain_;
  std::optional<TLSMaterial> tls_;
  bool pprof_ = false;
  bool auth_ = false;
  std::string network_ = "tcp";
  std::string addr_string_;
  int port_ = -1;
  Limits limits_;
  std::shared_ptr<pkg::sync::WaitGroup> wg_;
  pkg::sync::Signal kill_;
  pkg::sync::Channel<Error> err_{0};
  std::function<void(const Error&)> on_error_;
  std::shared_ptr<core::events::PubSubChannel> events_;

  mutable std::mutex mu_;  // startStopMutex
  bool started_ = false;
  std::shared_ptr<ServerCore> core_;
  std::jthread serve_thread_;
};

}  // namespace zelk::mgmt::rest::server
