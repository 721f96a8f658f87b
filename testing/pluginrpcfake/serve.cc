/*
 * Puts one ScriptedPlugin behind the Controller service and either the Publisher or the Collector
 * service, on a loopback gRPC server or an in-process channel, and builds the handshake document a
 * client connects by. Start fills a State step by step and hands the server out only when every
 * step has succeeded; an early return drops the partly built object, whose destructor then runs
 * Shutdown. Handshake reads no server state, so its port and tls arguments must agree with the
 * running server.
 */
#include "testing/pluginrpcfake/serve.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "grpc/common/credentials.h"
#include "grpchan/grpcadapter/server.h"

namespace zelk::testing::pluginrpcfake {

// Members are destroyed in reverse order, so the server goes before the registry and the plugin it
// was built from.
struct LoopbackServer::State {
  std::shared_ptr<ScriptedPlugin> plugin;
  grpchan::grpcadapter::ServerRegistry registry;
  std::unique_ptr<::grpc::Server> server;
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(
    std::shared_ptr<ScriptedPlugin> plugin, ServeOptions options) {
  std::unique_ptr<LoopbackServer> out(new LoopbackServer());
  out->state_ = std::make_unique<State>();
  State& st = *out->state_;
  st.plugin = plugin;
  if (auto r = rpc::RegisterHandlerController(st.registry, plugin); !r) return Fail(r.error());
  auto served = options.publisher ? rpc::RegisterHandlerPublisher(st.registry, plugin)
                                  : rpc::RegisterHandlerCollector(st.registry, plugin);
  if (!served) return Fail(served.error());
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (options.tls) {
    auto built = grpc::common::BuildCredentials(*options.tls);
    if (!built) return Fail(built.error());
    if (built->Server()) creds = built->Server();
  }
  ::grpc::ServerBuilder builder;
  // Port 0 lets the system choose. The bound port is written to port_ by BuildAndStart, so it may
  // be read only after that; 0 then means the bind failed.
  builder.AddListeningPort("127.0.0.1:0", creds, &out->port_);
  st.registry.AddTo(builder);
  st.server = builder.BuildAndStart();
  if (!st.server || out->port_ == 0) return Fail("cannot serve on 127.0.0.1");
  return out;
}

LoopbackServer::~LoopbackServer() { Shutdown(); }

void LoopbackServer::Shutdown() {
  if (state_ && state_->server) {
    state_->server->Shutdown(std::chrono::system_clock::now());
    state_->server->Wait();
    // Clearing the pointer makes a repeated call do nothing, such as the destructor's after an
    // explicit Shutdown.
    state_->server.reset();
  }
}

std::shared_ptr<grpchan::inprocgrpc::Channel> ServeInProcess(std::shared_ptr<ScriptedPlugin> plugin,
                                                             bool publisher) {
  auto ch = std::make_shared<grpchan::inprocgrpc::Channel>();
  (void)rpc::RegisterHandlerController(*ch, plugin);
  if (publisher) {
    (void)rpc::RegisterHandlerPublisher(*ch, plugin);
  } else {
    (void)rpc::RegisterHandlerCollector(*ch, plugin);
  }
  return ch;
}

std::string Handshake(std::string_view name, int type, std::string_view version, int port,
                      bool tls) {
  nlohmann::json doc = {
      {"Meta", {{"RPCVersion", "2.0.0"}}},
      {"Plugin", {{"Name", name}, {"Version", version}, {"Type", type}}},
      {"Constraints", {{"InstancesLimit", 0}, {"TasksLimit", 0}}},
      {"GRPC", {{"IP", "127.0.0.1"}, {"Port", port}, {"TLSEnabled", tls}}},
      {"Profiling", {{"Enabled", false}, {"Location", ""}}},
      {"Stats", {{"Enabled", false}, {"IP", ""}, {"Port", 0}}},
  };
  return doc.dump();
}

}  // namespace zelk::testing::pluginrpcfake
