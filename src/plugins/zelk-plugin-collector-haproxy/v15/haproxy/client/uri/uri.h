// The HTTP and HTTPS source of HAProxy statistics: one GET of the endpoint's SafeEndpoint with a
// client made for this fetch alone (no proxy, the server verified against the system's roots,
// at most 10 redirects, the whole exchange within the endpoint's time-out). A user name sends
// basic authentication in the Authorization header only, never in the URL, and never to another
// host a redirect names. 200 gives the body; any other status fails "HTTP status <code>".
#pragma once

#include <memory>

#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/client.h"

namespace zelk::plugins::haproxy::client::uri {

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator();

}  // namespace zelk::plugins::haproxy::client::uri
