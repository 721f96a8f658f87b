#include "zelk-plugin-lib/v2/internal/service/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/server_interceptor.h>

#include "grpc/common/ca_pool.h"
#include "grpc/common/credentials.h"
#include "grpchan/grpcadapter/server.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/internal/service/control.h"

namespace zelk::plugin_lib::v2::internal::service {
namespace {

// How long the answers already handed to the RPC framework (the Kill that stopped the plugin among
// them) get to leave once no call runs any more.
constexpr auto kAnswerFlush = std::chrono::milliseconds(100);

pkg::log::Entry Logger(const pkg::sync::Context& ctx) {
  return plugins::common::WithCtx(ctx).With("layer", "lib").With("module", "plugin-rpc");
}

// The calls a server runs: one count per call, from its start until the framework drops it.
struct CallCount {
  std::mutex mu;
  std::condition_variable cv;
  int64_t running = 0;
  bool forced = false;
};

class CountingInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  explicit CountingInterceptor(std::shared_ptr<CallCount> count) : count_(std::move(count)) {
    std::lock_guard lock(count_->mu);
    ++count_->running;
  }
  ~CountingInterceptor() override {
    std::lock_guard lock(count_->mu);
    if (--count_->running == 0) count_->cv.notify_all();
  }
  void Intercept(::grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  std::shared_ptr<CallCount> count_;
};

class CountingFactory final : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CountingFactory(std::shared_ptr<CallCount> count) : count_(std::move(count)) {}
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo*) override {
    return new CountingInterceptor(count_);
  }

 private:
  std::shared_ptr<CallCount> count_;
};

// What a forced stop leaves behind: the server, whose framework stop waits on a thread nobody
// joins for handlers that may never return, and the services it calls into. Kept reachable, never
// destroyed.
struct Forsaken {
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<grpchan::grpcadapter::ServerRegistry> registry;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor;
};
void Forsake(std::shared_ptr<Forsaken> f) {
  static auto* mu = new std::mutex();
  static auto* kept = new std::vector<std::shared_ptr<Forsaken>>();
  std::lock_guard lock(*mu);
  kept->push_back(std::move(f));
}

// A gRPC server that accepts on the runner's listener and hands each connection to the framework,
// so that the port is bound (and announced) before the server exists.
class GRPCServer final : public Server {
 public:
  explicit GRPCServer(std::shared_ptr<::grpc::ServerCredentials> creds)
      : creds_(creds ? std::move(creds) : ::grpc::InsecureServerCredentials()) {}

  ~GRPCServer() override {
    std::unique_ptr<::grpc::Server> server;
    {
      std::lock_guard lock(mu_);
      server = std::move(server_);
    }
    if (server) server->Shutdown(std::chrono::system_clock::now());
  }

  Result<> RegisterService(const grpchan::ServiceDesc& desc,
                           std::shared_ptr<grpchan::Service> impl) override {
    std::lock_guard lock(mu_);
    if (server_ || stopping_) return Failf("service {}: server already started", desc.service_name);
    return registry_->RegisterService(desc, std::move(impl));
  }

  Result<void> Serve(Listener* listener) override {
    if (listener == nullptr) return Fail("no listener to serve on");
    ::grpc::experimental::ExternalConnectionAcceptor* acceptor = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return {};
      ::grpc::ServerBuilder builder;
      registry_->AddTo(builder);
      acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
          ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds_);
      std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> count;
      count.push_back(std::make_unique<CountingFactory>(calls_));
      builder.experimental().SetInterceptorCreators(std::move(count));
      server_ = builder.BuildAndStart();
      if (!server_) return Fail("the RPC framework could not start the server");
      listener_ = listener;
      acceptor = acceptor_.get();
    }
    for (;;) {
      auto fd = listener->Accept();
      if (!fd) {
        std::lock_guard lock(mu_);
        if (stopping_) return {};
        return Unexpected(fd.error());
      }
      ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = listener->fd();
      p.fd = *fd;
      // Takes the descriptor, also when the server is stopping (it is then closed).
      acceptor->HandleNewConnection(&p);
    }
  }

  void GracefulStop() override {
    ::grpc::Server* server = nullptr;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (listener_ != nullptr) listener_->Close();
      server = server_.get();
    }
    // The framework's own graceful stop also waits until every idle client connection has
    // answered its last ping, which a client that is not calling may take seconds to do: the calls
    // are waited for here, then the answers get a moment to leave.
    std::unique_lock lock(calls_->mu);
    calls_->cv.wait(lock, [this] { return calls_->running == 0 || calls_->forced; });
    if (calls_->forced) return;
    lock.unlock();
    if (server != nullptr) {
      std::lock_guard guard(mu_);
      if (server_) server_->Shutdown(std::chrono::system_clock::now() + kAnswerFlush);
    }
  }

  void Stop() override {
    auto left = std::make_shared<Forsaken>();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (listener_ != nullptr) listener_->Close();
      if (!server_) return;
      left->server = std::move(server_);
      left->registry = std::move(registry_);
      left->acceptor = std::move(acceptor_);
    }
    {
      std::lock_guard lock(calls_->mu);
      calls_->forced = true;
      calls_->cv.notify_all();
    }
    // The framework's stop cancels the calls at once but then waits for their handlers to return,
    // and a handler stuck in plugin code never does.
    Forsake(left);
    ::grpc::Server* stuck = left->server.get();
    pkg::recovery::GoDetached("forced-stop", pkg::log::Entry(),
                              [stuck] { stuck->Shutdown(std::chrono::system_clock::now()); });
  }

 private:
  const std::shared_ptr<::grpc::ServerCredentials> creds_;
  const std::shared_ptr<CallCount> calls_ = std::make_shared<CallCount>();
  std::mutex mu_;
  std::unique_ptr<grpchan::grpcadapter::ServerRegistry> registry_ =
      std::make_unique<grpchan::grpcadapter::ServerRegistry>();
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<::grpc::Server> server_;
  Listener* listener_ = nullptr;
  bool stopping_ = false;
};

}  // namespace

Channel::Channel(std::shared_ptr<grpchan::inprocgrpc::Channel> channel)
    : channel_(std::move(channel)) {}

std::shared_ptr<grpchan::inprocgrpc::Channel> Channel::Inner() const {
  std::lock_guard lock(mu_);
  return channel_;
}

Result<> Channel::RegisterService(const grpchan::ServiceDesc& desc,
                                  std::shared_ptr<grpchan::Service> impl) {
  auto channel = Inner();
  if (!channel) return Failf("service {}: server already stopped", desc.service_name);
  return channel->RegisterService(desc, std::move(impl));
}

Result<void> Channel::Serve(Listener*) { return {}; }

void Channel::GracefulStop() {
  std::lock_guard lock(mu_);
  channel_.reset();
}

void Channel::Stop() {
  std::lock_guard lock(mu_);
  channel_.reset();
}

Result<std::shared_ptr<::grpc::ServerCredentials>> tlsCredentials(const pkg::sync::Context& ctx,
                                                                  const runner::Options& options) {
  auto pair = grpc::common::LoadKeyPair(options.TLSServerCertPath, options.TLSServerKeyPath);
  if (!pair) return Unexpected(Wrapf(pair.error(), "invalid TLS certificate: {}"));
  auto pool = grpc::common::LoadCACertPool(options.TLSClientCAPath);
  if (!pool) {
    Logger(ctx).WithError(pool.error()).Warn("can't read client CA Cert(s)");
    return Fail("can't read client CA Cert(s)");
  }
  // Without a CA no client may connect: the framework would fall back to the system's roots.
  std::string roots = pool->empty() ? grpc::common::NoTrustRoots() : std::move(*pool);
  auto creds =
      grpc::common::TLSCredentials(grpc::common::SecureSide::kServer, *pair, std::move(roots));
  return creds.Server();
}

Result<std::shared_ptr<Server>> NewGRPCServer(const pkg::sync::Context& ctx,
                                              const runner::Options& options) {
  if (options.AsThread) {
    auto channel = std::make_shared<grpchan::inprocgrpc::Channel>();
    channel->SetHandlersExpectations(2);
    return std::make_shared<Channel>(std::move(channel));
  }
  if (!options.EnableTLS) return std::make_shared<GRPCServer>(nullptr);
  auto creds = tlsCredentials(ctx, options);
  if (!creds) return Unexpected(creds.error());
  return std::make_shared<GRPCServer>(std::move(*creds));
}

void shutdownPlugin(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
                    std::chrono::nanoseconds timeout) {
  pkg::sync::Channel<bool> done(1);
  pkg::recovery::GoDetached("graceful-stop", Logger(ctx), [server, done] {
    server->GracefulStop();
    done.TrySend(true);
  });
  if (pkg::sync::Select().Recv(done).After(timeout).Run() == 0) {
    Logger(ctx).Debug("GRPC server stopped gracefully");
    return;
  }
  server->Stop();
  Logger(ctx).Warn(
      "GRPC server couldn't have been stopped gracefully. Some metrics might have been lost");
}

void startGRPC(const pkg::sync::Context& ctx, const std::shared_ptr<Server>& server,
               Listener* listener, std::chrono::nanoseconds ping_timeout, uint64_t max_missed) {
  ErrorQueue errs(0);
  auto [serving, cancel] = pkg::sync::WithCancel(ctx);
  auto control = newControlService(serving, errs, ping_timeout, max_missed);
  if (auto r = pluginrpc::RegisterHandlerController(*server, control); !r) {
    Logger(ctx).WithError(r.error()).Error("Major error occurred - plugin will be shut down");
    cancel();
    shutdownPlugin(ctx, server);
    return;
  }
  control.reset();  // the server holds it now
  std::jthread serve_thread =
      pkg::recovery::Go("grpc-serve", Logger(ctx), [server, listener, errs, serving] {
        if (auto r = server->Serve(listener); !r) {
          pkg::sync::Select().Send(errs, r.error()).Done(serving).Run();
        }
      });
  std::optional<Error> first = errs.Recv();
  cancel();
  if (first && !first->SameIdentity(KillRequest())) {
    Logger(ctx).WithError(*first).Error("Major error occurred - plugin will be shut down");
  }
  shutdownPlugin(ctx, server);
}

}  // namespace zelk::plugin_lib::v2::internal::service
