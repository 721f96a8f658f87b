// The readers of a Mesos master's endpoints and the question whether it is the elected leader.
//
//   auto leads = master::IsLeader("10.0.0.1:5050", /*resolve=*/true);
//   if (leads && *leads) {
//     auto snapshot = master::GetMetricsSnapshot("10.0.0.1:5050");
//     auto frameworks = master::GetFrameworks("10.0.0.1:5050");
//   }
//
// A master leads when its answer to HEAD /redirect (307, not followed) names its own address:
// the location's host and port equal the configured address, or, with `resolve`, the
// location's host is one of this host's IPv4 addresses and its port the configured one.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-mesos/mesos/client/records.h"

namespace zelk::plugins::mesos::master {

inline constexpr std::chrono::seconds kFrameworksTimeout{10};
inline constexpr std::chrono::seconds kSnapshotTimeout{5};
inline constexpr std::chrono::seconds kLeaderTimeout{5};

// /frameworks: the frameworks list, in document order.
Result<std::vector<client::Framework>> GetFrameworks(const std::string& host);
// /metrics/snapshot.
Result<std::map<std::string, double>> GetMetricsSnapshot(const std::string& host);

// Not leading is false without error; a failed probe is false with its error.
Result<bool> IsLeader(const std::string& host, bool resolve);

// Whether the host of `hostport` ("10.0.0.1:5050", or a bare host) is exactly one of this host's
// IPv4 addresses (IPv4-mapped IPv6 ones included). Interfaces that cannot be listed give false
// and a warning.
bool matchLocalIps(std::string_view hostport);

}  // namespace zelk::plugins::mesos::master
