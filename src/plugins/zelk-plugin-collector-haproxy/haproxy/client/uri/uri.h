// The statistics client of "http" and "https" endpoints: one GET of the endpoint's safe text
// (the URL as configured, without its user information), with an HTTP client made for this
// fetch alone: the endpoint's time-out for the whole exchange, no proxy whatever the environment
// says, at most 10 redirects, the server verified against the system's roots (or the bundle
// SSL_CERT_FILE names) and its name. A user name in the URL sends basic authentication, never to
// another host a redirect names and never in the URL. Status 200 gives the body as the stream;
// any other status fails with "HTTP status <code>".
#pragma once

#include <memory>

#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/client.h"

namespace zelk::plugins::haproxy::haproxy::client::uri {

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator();

}  // namespace zelk::plugins::haproxy::haproxy::client::uri
