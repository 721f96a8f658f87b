// The grpchan::ServiceRegistry contract over a gRPC server, so that the same service
// descriptions and handlers serve TCP as the in-process channel.
//
//   grpcadapter::ServerRegistry registry;
//   pluginrpc::RegisterHandlerController(registry, plugin);
//   ::grpc::ServerBuilder builder;
//   builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
//   registry.AddTo(builder);
//   std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
//
// Each call runs its handler on a thread of grpchan's HandlerPool with a context that has the
// call's deadline, ends when the caller cancels, and carries the caller's headers as incoming
// metadata, the peer and the call's transport stream. Methods no registered service names are
// answered by gRPC with Unimplemented (12).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "grpchan/channel.h"

namespace grpc {
class ServerBuilder;
class Service;
}  // namespace grpc

namespace zelk::grpchan::grpcadapter {

class ServerRegistry final : public ServiceRegistry {
 public:
  ServerRegistry();
  ~ServerRegistry() override;

  Result<> RegisterService(const ServiceDesc& desc, std::shared_ptr<Service> impl) override;
  // Registers every service with `builder`. The registry must outlive the server built.
  void AddTo(::grpc::ServerBuilder& builder);

 private:
  std::set<std::string, std::less<>> names_;
  std::vector<std::unique_ptr<::grpc::Service>> services_;
};

}  // namespace zelk::grpchan::grpcadapter
