// The HAProxy sub-collector's task configuration:
//
//   {"endpoints": [{"url": "http://127.0.0.1:8404/stats;csv", "username": "admin",
//                   "password": "...", "timeout": 2000000000},
//                  {"url": "unix:///run/haproxy/admin.sock"}]}
//
// Keys match without regard to case, unknown keys are ignored; "timeout" is a number of
// nanoseconds (zero or less, or absent, means 5 s). The url's scheme picks the source: http and
// https the statistics page, unix the stats socket, mock the samples. "username" and "password"
// replace credentials written in the url. No endpoint means nothing is collected.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/client.h"

namespace zelk::plugins::haproxy::config {

struct CollectorConfig {
  std::vector<client::Config> Endpoints;
};

inline constexpr int64_t kDefaultTimeout = 5'000'000'000;

// The endpoints completed (parsed URL with the credentials, time-out, source). Errors: the JSON
// decoding's, the URL parser's, "unsupported endpoint scheme: '<scheme>'"; each logged as
// "Invalid endpoint" with the url without its user information.
Result<std::vector<client::Config>> Parse(std::string_view raw);

}  // namespace zelk::plugins::haproxy::config
