// The statistics client of "unix" endpoints: HAProxy's stats socket at the URL's path
// (unix:///run/haproxy/admin.sock; in unix://run/haproxy.sock "run" is the host and the file is
// /haproxy.sock). Each Fetch connects anew within the endpoint's time-out, writes "show stat\n"
// and hands back the connection as the stream; one deadline, the time-out from the connect on,
// bounds every write and every read of the stream. HAProxy closes its side after the page.
#pragma once

#include <memory>

#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/client.h"

namespace zelk::plugins::haproxy::haproxy::client::socket {

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator();

}  // namespace zelk::plugins::haproxy::haproxy::client::socket
