/*
 * Builds one of two ways to reach the same services: registered straight on an in-process channel,
 * or on a registry behind a loopback gRPC server with a client connection to it.
 */
#include "testing/v2plugin/served.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "grpchan/grpcadapter/client.h"
#include "grpchan/inprocgrpc/channel.h"
#include "pkg/rpcutil/rpcutil.h"

namespace zelk::testing::v2plugin {

std::string TransportName(Transport transport) {
  return transport == Transport::kTcp ? "Tcp" : "InProcess";
}

Served::Served(Transport transport,
               const std::function<Result<void>(grpchan::ServiceRegistry&)>& register_services) {
  if (transport == Transport::kInProcess) {
    auto ch = std::make_shared<grpchan::inprocgrpc::Channel>();
    status_ = register_services(*ch);
    channel_ = ch;
    return;
  }
  status_ = register_services(registry_);
  // Any failure on the TCP path returns with channel() still null, so callers check status()
  // first.
  if (!status_) return;
  ::grpc::ServerBuilder builder;
  int port = 0;
  // gRPC fills in `port` during BuildAndStart, so it is read only after that call.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  registry_.AddTo(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    status_ = Fail("the gRPC server did not start");
    return;
  }
  auto conn = pkg::rpcutil::GetClientConnectionWithCreds("127.0.0.1", port, nullptr);
  if (!conn) {
    status_ = Unexpected(conn.error());
    return;
  }
  channel_ = grpchan::grpcadapter::NewClientConn(*conn);
}

Served::~Served() {
  // Null for the in-process transport and after a failed registration.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace zelk::testing::v2plugin
