// The statistics socket source: connects to the Unix socket the endpoint's path names
// (unix:///run/haproxy/admin.sock), sends "show stat\n" and hands out the connection as the
// stream, which HAProxy ends by closing its side. Connecting, writing and every read share one
// deadline: now plus the endpoint's time-out.
#pragma once

#include <memory>

#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/client.h"

namespace zelk::plugins::haproxy::client::socket {

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator();

}  // namespace zelk::plugins::haproxy::client::socket
