#include "pkg/rpcutil/rpcutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

namespace zelk::pkg::rpcutil {
namespace {

// "localhost" is resolved by the system resolver: the bundled c-ares one leaks a few bytes per
// lookup, which the leak checker of sanitizer builds reports.
const bool kNativeResolver = setenv("GRPC_DNS_RESOLVER", "native", 0) == 0;

// A loopback port that is bound but never listens, so connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

TEST(GetClientConnectionWithCredsTest, IsLazyAndFailsOnlyWhenUsed) {
  RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  auto conn = GetClientConnectionWithCreds("127.0.0.1", nobody.port(), nullptr);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  // Creating it did not try to connect.
  EXPECT_EQ((*conn)->GetState(false), GRPC_CHANNEL_IDLE);
  // A use within a deadline fails without hanging.
  EXPECT_FALSE((*conn)->WaitForConnected(In(std::chrono::milliseconds(500))));
  EXPECT_NE((*conn)->GetState(false), GRPC_CHANNEL_READY);
}

TEST(GetClientConnectionWithCredsTest, ConnectsInPlaintextToHostAndPortAsGiven) {
  grpc::ServerBuilder builder;
  grpc::CallbackGenericService any_call_unimplemented;
  builder.RegisterCallbackGenericService(&any_call_unimplemented);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_NE(port, 0);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto conn = GetClientConnectionWithCreds(host, port, nullptr);
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE((*conn)->WaitForConnected(In(std::chrono::seconds(10)))) << host;
  }
  server->Shutdown(In(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace zelk::pkg::rpcutil
