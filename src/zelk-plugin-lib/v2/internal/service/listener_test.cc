/*
 * Drives the TCP listener over real loopback sockets: a port the system chose is reached by a
 * plain client, accepted, refused to a second binder and then closed while an accept is waiting.
 * The steps build on each other, since the later ones need that same port first taken and then
 * unreachable. IPv6 gets a check of the reported address alone.
 */
#include "zelk-plugin-lib/v2/internal/service/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::plugin_lib::v2::internal::service {
namespace {

bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

TEST(ListenerTest, BindsAcceptsAndCloses) {
  auto l = Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().Text();
  ListenerAddr a = (*l)->Addr();
  EXPECT_EQ(a.IP, "127.0.0.1");
  EXPECT_GT(a.Port, 0);
  EXPECT_EQ(a.Zone, "");
  // The kernel completes the connection into the listen backlog, so this succeeds before Accept is
  // called and one thread is enough.
  ASSERT_TRUE(Connects(a.Port));
  auto fd = (*l)->Accept();
  ASSERT_TRUE(fd) << fd.error().Text();
  close(*fd);

  // The same port cannot be bound twice; a name is not an address.
  auto again = Listener::Listen("127.0.0.1", a.Port);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string(a.Port) + ": bind: address already in use");
  EXPECT_EQ(Listener::Listen("localhost", 0).error().Text(),
            "listen tcp localhost:0: not an IP address");

  // Close from another thread ends a waiting Accept.
  std::jthread closer([&] {
    // The pause makes it likely, not certain, that Accept is already waiting; the expected error
    // is the same in either order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*l)->Close();
  });
  auto ended = (*l)->Accept();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "use of closed network connection");
  EXPECT_TRUE((*l)->IsClosed());
  EXPECT_FALSE(Connects(a.Port));
}

TEST(ListenerTest, IPv6Loopback) {
  auto l = Listener::Listen("::1", 0);
  if (!l) GTEST_SKIP() << "no IPv6 loopback: " << l.error().Text();
  EXPECT_EQ((*l)->Addr().IP, "::1");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::service
