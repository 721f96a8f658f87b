// Plugin protocol v2 services served over one of the two transports, for tests and benchmarks
// that drive the library's services through the protocol's stubs: gRPC on 127.0.0.1 (a port the
// system chose) or the in-process channel.
//
//   Served served(Transport::kTcp, [&](grpchan::ServiceRegistry& r) {
//     return pluginrpc::RegisterHandlerCollector(r, service);
//   });
//   ASSERT_TRUE(served.status());
//   auto client = pluginrpc::NewCollectorChannelClient(served.channel());
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "grpchan/channel.h"
#include "grpchan/grpcadapter/server.h"
#include "pkg/errors/errors.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace zelk::testing::v2plugin {

enum class Transport { kTcp, kInProcess };

// "Tcp" or "InProcess", for test names.
std::string TransportName(Transport transport);

class Served {
 public:
  // Registers the services with `register_services` and serves them; status() tells whether that
  // worked.
  Served(Transport transport,
         const std::function<Result<void>(grpchan::ServiceRegistry&)>& register_services);
  // The gRPC server stops (calls still running are cancelled after 5 s).
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // The client end: the in-process channel itself, or a connection to the server.
  const std::shared_ptr<grpchan::Channel>& channel() const { return channel_; }
  // The failed registration, or "the gRPC server did not start".
  const Result<void>& status() const { return status_; }

 private:
  grpchan::grpcadapter::ServerRegistry registry_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<grpchan::Channel> channel_;
  Result<void> status_;
};

}  // namespace zelk::testing::v2plugin
