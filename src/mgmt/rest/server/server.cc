/*
 * Builds the REST module, listens, and gives each accepted connection a detached thread. New
 * prepares what needs no socket: TLS material, API objects, origins and the middleware chain
 * around a still empty router. Start makes the shared ServerCore, fills the router and runs the
 * accept loop on its own thread; Stop signals both kinds of thread, waits for the wait group and
 * the serving thread, then drops the listener. Connection threads own a share of the core, so a
 * request may finish after Stop. One mutex orders Start, Stop, Port and OpenConnections.
 */
#include "mgmt/rest/server/server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>

#include <fmt/format.h>

#include "core/events/pubsub_channel.h"
#include "mgmt/rest/server/http_conn.h"
#include "mgmt/rest/server/middleware.h"
#include "mgmt/rest/server/router.h"
#include "mgmt/rest/server/statsview.h"
#include "mgmt/rest/server/transport.h"
#include "pkg/netutil/netutil.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "zelk-plugin-lib/v1/plugin/pprof.h"

namespace zelk::mgmt::rest::server {

// What the serving thread and every connection thread share; the last of them frees it.
struct ServerCore {
  // Closed here and not in Stop: connection threads that outlive Stop still have this number in
  // their settings, and a closed number may be given to another file.
  ~ServerCore() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Holds plain pointers to the fields below, so it is valid as long as the core is. It is filled
  // once, before the serving thread starts.
  ServeSettings settings;
  int wake_fd = -1;
  // Null without TLS; the accept loop chooses the connection type by it.
  SSLContextPtr tls;
  DisconnectWatcher watcher;
  IdleConnections idle;
  DescriptorReserve reserve;
  std::unique_ptr<Listener> listener;
  // Its token goes to the profiling pages, so that a long profile can learn of Stop.
  std::stop_source stop;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> open{0};
};

namespace {

// How long a connection must have waited for a request before the server gives it up to free
// its descriptor: a client that connects sends its request (or its TLS greeting) right away.
constexpr auto kShedIdleAfter = std::chrono::milliseconds(100);

// A connection thread's share of the open count.
struct OpenGuard {
  std::shared_ptr<ServerCore> core;
  // Counting starts on construction, which the accept loop does before it starts the thread, so a
  // connection is counted from its acceptance.
  explicit OpenGuard(std::shared_ptr<ServerCore> c) : core(std::move(c)) { core->open++; }
  // The body runs before the member is released, so the core is still there to count down, even
  // for its last owner.
  ~OpenGuard() { core->open--; }
};

}  // namespace

ListenAddress ListenAddressOf(const Config& config) {
  ListenAddress out{.network = "tcp", .address = config.Addr};
  if (const size_t sep = config.Addr.find("://"); sep != std::string::npos) {
    out.network = config.Addr.substr(0, sep);
    out.address = config.Addr.substr(sep + 3);
  }
  // An address that does not split into host and port counts as one without a port. With Port at 0
  // it stays as written.
  if (out.network == "tcp" && !pkg::netutil::SplitHostPort(out.address) && config.Port > 0) {
    out.address = fmt::format("{}:{}", out.address, config.Port);
  }
  return out;
}

Result<void> CheckListenerFree(const Config& config) {
  if (!config.Enable) return {};
  const ListenAddress listen = ListenAddressOf(config);
  if (listen.network == "unix") return CheckSocketFree(listen.address);
  if (listen.network == "tcp") {
    // A port another process listens on fails here, before this run writes a PID file or a
    // self-signed pair that the running process's clients depend on. The trial listener is
    // closed at once; the server binds the port again when it starts.
    auto trial = Listener::Listen(listen.network, listen.address);
    if (!trial) return Unexpected(trial.error());
  }
  // Another network, such as "npipe", passes here; Start reports it when the listener refuses it.
  return {};
}

Server::Server() : lg_(pkg::log::Entry().With("_module", "_mgmt-rest")) {}

Server::~Server() {
  bool started;
  {
    // The flag is copied and the lock released before Stop, which takes the same mutex and would
    // otherwise wait for itself.
    std::lock_guard lock(mu_);
    started = started_;
  }
  if (started) Stop();
  if (serve_thread_.joinable()) serve_thread_.join();
}

Result<std::shared_ptr<Server>> Server::New(const Config& config, const APIFactory& make_apis,
                                            Limits limits) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Server> s(new Server());
  s->addr_string_ = config.Addr;
  s->limits_ = limits;
  s->wg_ = std::make_shared<pkg::sync::WaitGroup>();
  s->pprof_ = config.Pprof;
  s->auth_ = config.RestAuth;
  s->events_ = core::events::NewPubSubChannel(nullptr, s->lg_);
  if (config.HTTPS) {
    auto material = newTLS(config.RestCertificate, config.RestKey);
    if (!material) return Unexpected(material.error());
    s->tls_ = std::move(*material);
    if (s->tls_->generated) {
      s->lg_.With("certificate", s->tls_->cert)
          .Info(
              "Generated a self-signed certificate for the REST API; clients can trust it "
              "from this file until the API stops");
    }
  }
  // Replaces the raw address stored above with the part after the network.
  ListenAddress listen = ListenAddressOf(config);
  s->network_ = std::move(listen.network);
  s->addr_string_ = std::move(listen.address);
  s->lg_.Info(s->tls_ ? "Configuring REST API with TLS enabled"
                      : "Configuring REST API without TLS");
  // `config` is a reference to the caller's object, so an API has to copy the settings it needs
  // later. The wait group and the stop signal are the ones Stop uses.
  const APIContext ctx{
      .wg = s->wg_, .kill = s->kill_, .protocol = s->tls_ ? "https" : "http", .config = config};
  if (make_apis) s->apis_ = make_apis(ctx);
  s->router_ = std::make_shared<Router>();
  auto origins = getAllowedOrigins(config.AllowedOrigins, s->lg_);
  if (!origins) return Unexpected(origins.error());
  // The chain shares the router while it is still empty; Start adds the routes to the same object.
  s->chain_ = std::make_shared<Chain>(ChainConfig{.auth = config.RestAuth,
                                                  .password = config.RestAuthPassword,
                                                  .origins = std::move(*origins)},
                                      s->router_, s->lg_);
  return s;
}

void Server::BindEventsChannel(std::shared_ptr<core::events::PubSubChannel> channel) {
  events_ = std::move(channel);
}

void Server::BindConfigManager(std::shared_ptr<api::Config> config) {
  for (auto& a : apis_) a->BindConfigManager(config);
}

void Server::BindMetricManager(std::shared_ptr<api::Metrics> metrics) {
  for (auto& a : apis_) a->BindMetricManager(metrics);
}

void Server::BindPluginManager(scheduler::workflow::TaskVersion version,
                               std::shared_ptr<api::Plugins> plugins) {
  for (auto& a : apis_) a->BindPluginManager(version, plugins);
}

void Server::BindTaskManager(std::shared_ptr<api::Tasks> tasks) {
  for (auto& a : apis_) a->BindTaskManager(tasks);
}

int Server::Port() const {
  // Start holds this lock while it sets port_, so a call during Start waits until Start has ended.
  std::lock_guard lock(mu_);
  return network_ == "tcp" ? port_ : -1;
}

size_t Server::OpenConnections() const {
  std::lock_guard lock(mu_);
  // Stop leaves core_ in place, so requests that outlive it are still counted. Before the first
  // Start there is no core and the answer is 0.
  return core_ ? core_->open.load() : 0;
}

void Server::addRoutes() {
  for (auto& a : apis_) {
    for (api::Route& r : a->GetRoutes()) {
      // Copied first, because the route is moved away before its error can be logged.
      const std::string method = r.Method;
      // A refused route is logged and skipped; the remaining ones are still registered.
      if (auto added = router_->Add(std::move(r)); !added) {
        lg_.With("method", method).WithError(added.error()).Error("Cannot register a route");
      }
    }
  }
  addPprofRoutes();
}

void Server::addPprofRoutes() {
  // Keeps the statistics pages out as well, since they are registered at the end of this method.
  if (!pprof_) return;
  // Weak, because a shared pointer would close a ring: the core's settings hold the chain, the
  // chain the router, the router this handler. Start creates core_ before it adds routes, so the
  // pointer has a target.
  std::weak_ptr<ServerCore> weak = core_;
  auto pages = [weak](api::ResponseWriter& w, api::Request& r, const api::Params&) {
    // Profiles are taken over a window longer than the write limit.
    w.LiftWriteLimit();
    plugin_lib::v1::plugin::HttpRequest req{.method = std::string(r.Method()),
                                            .target = std::string(r.RequestURI()),
                                            .path = std::string(r.Path()),
                                            .query = std::string(r.RawQuery())};
    // If the core is gone this stays a default token, which reports no stop request.
    std::stop_token stop;
    std::shared_ptr<ServerCore> core = weak.lock();
    if (core) stop = core->stop.get_token();
    plugin_lib::v1::plugin::HttpResponse res =
        plugin_lib::v1::plugin::ProfilingPages(req, std::move(stop));
    for (const auto& [k, v] : res.headers) w.Headers().Set(k, v);
    w.WriteHeader(res.status);
    (void)w.Write(res.body);
  };
  for (const char* path :
       {"/debug/pprof/", "/debug/pprof/block", "/debug/pprof/heap", "/debug/pprof/threadcreate",
        "/debug/pprof/threads", "/debug/pprof/cmdline", "/debug/pprof/profile",
        "/debug/pprof/symbol", "/debug/pprof/trace"}) {
    if (auto added = router_->Add({.Method = "GET", .Path = path, .Handle = pages}); !added) {
      lg_.WithError(added.error()).Error("Cannot register a route");
    }
  }
  addStatsviewRoutes();
}

void Server::addStatsviewRoutes() {
  auto files = [](api::ResponseWriter& w, api::Request& r, const api::Params&) {
    std::string_view rel = r.Path();
    // remove_prefix beyond the view's size is undefined, hence the minimum.
    rel.remove_prefix(std::min(rel.size(), kStatsviewRoot.size()));
    std::optional<StatsviewFile> file = StatsviewLookup(rel);
    if (!file) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    w.Headers().Set("Content-Type", file->content_type);
    w.Headers().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Write(file->body);
  };
  for (const std::string& entry : StatsviewEntries()) {
    const std::string path = std::string(kStatsviewRoot) + entry;
    if (auto added = router_->Add({.Method = "GET", .Path = path, .Handle = files}); !added) {
      lg_.WithError(added.error()).Error("Cannot register a route");
    }
  }
  pkg::log::Entry lg = lg_.With("_block", "statsview");
  auto feed = [lg](api::ResponseWriter& w, api::Request& r, const api::Params&) {
    // The upgrade belongs to ServerRequest; another kind of request gives null here and ends in
    // the 400 below.
    auto* req = dynamic_cast<ServerRequest*>(&r);
    const bool upgraded = req != nullptr && req->UpgradeWebSocket([&lg](WebSocket& ws) {
      lg.Debug("statistics feed opened");
      for (;;) {
        // Taken before the sample is made, so the time spent on sampling and sending counts
        // towards the interval.
        const auto next = Clock::now() + kStatsviewInterval;
        if (auto sent = ws.SendText(StatsviewSample()); !sent) break;
        if (!ws.WaitUntil(next)) break;
      }
      lg.Debug("statistics feed closed");
    });
    // The connection has served as a WebSocket by now, so no HTTP answer may follow.
    if (upgraded) return;
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    (void)w.Write("Bad Request: a WebSocket upgrade is expected\n");
  };
  const std::string ws_path = std::string(kStatsviewRoot) + "ws";
  if (auto added = router_->Add({.Method = "GET", .Path = ws_path, .Handle = feed}); !added) {
    lg_.WithError(added.error()).Error("Cannot register a route");
  }
}

Result<void> Server::Start() {
  std::lock_guard lock(mu_);
  const pkg::log::Entry lg = lg_.With("_block", "start");
  if (started_) {
    lg.Error("REST already started");
    return {};
  }
  lg.Info("starting REST");
  core_ = std::make_shared<ServerCore>();
  addRoutes();
  auto ran = run();
  // Set even when run fails, so that Stop still closes the signal and removes a generated TLS
  // pair.
  started_ = true;
  if (!ran) return ran;
  lg.Info("REST started");
  return {};
}

Result<void> Server::run() {
  lg_.Info("Starting REST API on " + addr_string_);
  if (tls_) {
    // A pair that does not load is reported through the callback or the channel, and Start still
    // returns success. Without a callback a reader must already be waiting on Err(): the send
    // blocks until the error is taken, with mu_ held.
    auto ctx = NewServerContext(*tls_);
    if (!ctx) {
      if (on_error_) {
        on_error_(ctx.error());
      } else {
        err_.Send(ctx.error());
      }
      return {};
    }
    core_->tls = std::move(*ctx);
  }
  auto listener = Listener::Listen(network_, addr_string_);
  if (!listener) {
    pkg::log::Entry().Fatal(listener.error().Text());
    return Unexpected(listener.error());
  }
  if (network_ == "tcp" && !tls_ && !auth_) {
    lg_.Warnf(
        "REST API listens on TCP address {} without TLS and without a password: whoever reaches "
        "it controls the agent",
        (*listener)->Addr());
  }
  core_->listener = std::move(*listener);
  // Out of descriptors, connections that wait for a request make room for those that bring one.
  core_->listener->OnExhausted([core = core_.get()] {
    // The callback holds a plain pointer: the core owns the listener that keeps the callback, and
    // a shared pointer would keep the core alive for good.
    if (const size_t shed = core->idle.ShedOlderThan(kShedIdleAfter); shed > 0) {
      pkg::log::Entry()
          .With("_module", "_mgmt-rest")
          .Debugf("out of descriptors: closing {} idle connection(s)", shed);
    }
  });
  core_->listener->UseReserve(&core_->reserve);
  port_ = core_->listener->Port();
  // An eventfd stays readable until it is read, so the single write in Stop can wake each thread
  // that polls it.
  core_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core_->settings = ServeSettings{
      .read_limit = limits_.read,
      .write_limit = limits_.write,
      .idle_limit = limits_.idle,
      .wake_fd = core_->wake_fd,
      .stopping = &core_->stopping,
      .watcher = &core_->watcher,
      .idle = &core_->idle,
      .tls = core_->tls.get(),
      .handle = [chain = chain_](Response& w, ServerRequest& r) { chain->Serve(w, r); }};
  // Counted before the thread exists, so that Stop cannot find the group empty while the thread is
  // still starting.
  wg_->Add(1);
  serve_thread_ = pkg::recovery::Go("rest-serve", lg_, [this, core = core_] {
    serve(core);
    wg_->Done();
  });
  return {};
}

void Server::serve(const std::shared_ptr<ServerCore>& core) {
  for (;;) {
    auto accepted = core->listener->Accept();
    if (!accepted) {
      // A failing Accept is the normal end once Stop has run, so it is not reported.
      if (kill_.IsClosed() || accepted.error().Is(ErrListenerClosed())) return;
      lg_.WithError(accepted.error()).Error(accepted.error().Text());
      if (on_error_) {
        on_error_(accepted.error());
      } else {
        // Waits for a reader or for the stop signal, whichever comes first. A plain send without a
        // reader would hold this thread, and with it Stop, which waits for it.
        pkg::sync::Select().Send(err_, accepted.error()).Closed(kill_).Run();
      }
      return;
    }
    const bool on_reserve = accepted->on_reserve;
    std::unique_ptr<Conn> conn =
        core->tls ? NewTLSConn(accepted->fd, std::move(accepted->remote), core->tls.get())
                  : NewPlainConn(accepted->fd, std::move(accepted->remote));
    if (!conn) {
      // No thread will give this slot back, so it is done here before the loop goes on.
      if (on_reserve) core->reserve.Refill();
      continue;
    }
    // Detached, so Stop does not wait for it. The guard sits behind a unique_ptr because a copied
    // guard would count down twice.
    pkg::recovery::GoDetached(
        "rest-conn", lg_,
        [guard = std::make_unique<OpenGuard>(core), conn = std::move(conn), on_reserve]() mutable {
          ServeConn(std::move(conn), guard->core->settings);
          // The connection's slot, closed now, goes back to the reserve.
          if (on_reserve) guard->core->reserve.Refill();
        });
  }
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  const pkg::log::Entry lg = lg_.With("_block", "stop");
  if (!started_) {
    lg.Error("REST already stoppped");
    return;
  }
  lg.Info("stopping REST");
  // Closed before the listener, so that the accept loop takes its failing Accept for the stop, and
  // so that registered streams begin to end.
  kill_.Close();
  if (core_) {
    core_->stop.request_stop();
    // Set before the wake-ups below, so that a thread they wake finds the flag up.
    core_->stopping.store(true, std::memory_order_release);
    if (core_->listener) core_->listener->Close();
    if (core_->wake_fd >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(core_->wake_fd, &one, sizeof one);
    }
    // Plain connections wait for their next request in a blocking read, which only this wakes.
    core_->idle.ShutAll();
  }
  // mu_ stays held during this wait, so Port and OpenConnections called meanwhile answer after
  // Stop has ended.
  wg_->Wait();
  // The thread leaves the wait group just before it ends; the join covers the rest.
  if (serve_thread_.joinable()) serve_thread_.join();
  // Connections still waiting in the backlog are refused rather than left hanging.
  if (core_) core_->listener.reset();
  if (tls_) tls_->RemoveGenerated();
  started_ = false;
  lg.Info("REST stopped");
}

}  // namespace zelk::mgmt::rest::server
