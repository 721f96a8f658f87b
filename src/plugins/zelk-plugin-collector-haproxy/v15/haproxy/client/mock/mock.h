// The sample source: statistics bodies of ours in the layouts of HAProxy 1.5.19, 1.7 and 2.3, for
// trying a task without a HAProxy. The endpoint's URL text (user information included) is the
// key: "mock://v1.5.19", "mock://v1.7", "mock://v2.3"; "mock://v1.9" is empty. Any other key,
// and an empty body, fails "no data". The keys "???" (a malformed sample) and "!!!" (empty) have
// no scheme of their own and are reached only through `Sample`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/client.h"

namespace zelk::plugins::haproxy::client::mock {

std::shared_ptr<const HAProxyAPIClientCreator> NewCreator();

// The body under `key`, or an empty text.
std::string Sample(std::string_view key);

}  // namespace zelk::plugins::haproxy::client::mock
