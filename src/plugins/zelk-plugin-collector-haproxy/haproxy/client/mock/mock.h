// The canned-page client of "mock" endpoints, for trying the collector without an HAProxy:
// mock://v1.7 serves a page in HAProxy 1.7's layout (83 named columns and an empty one; 6
// frontends, 7 backends and 87 servers, every proxy in http mode, statuses OPEN, UP and DOWN,
// in-progress checks written "* L4OK"), mock://v1.5.19 one in 1.5.19's layout (62 named columns
// and an empty one; 2 frontends, 22 backends, 26 servers, 4 listeners). Neither page ends with a
// line feed. Any other URL, user information included, fails with "no data".
#pragma once

#include <memory>
#include <string_view>

#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/client.h"

namespace zelk::plugins::haproxy::haproxy::client::mock {

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator();

// The two pages, built once.
std::string_view PageV17();
std::string_view PageV1519();

}  // namespace zelk::plugins::haproxy::haproxy::client::mock
