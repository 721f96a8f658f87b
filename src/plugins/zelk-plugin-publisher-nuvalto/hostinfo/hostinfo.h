// The host-information cache of one metrics-service publisher object: a thread of its own
// gathers the host's record at start and every refresh interval; publishing threads read the
// latest record with Info.
//
//   auto cache = NewCachedHostInfo(CacheSettings{});      // nothing runs yet
//   cache->Start(1s, 3, 5s);                              // first Start starts the refresher
//   Result<std::shared_ptr<const InfoHost>> info = cache->Info();   // waits for the first one
//
// The refresher belongs to the cache: destroying the cache ends its wait at once and joins it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/record.h"

namespace zelk::pkg::hoststat {
class Reader;
}

namespace zelk::plugins::nuvalto::hostinfo {

struct HostInfoOptions {
  std::chrono::nanoseconds AWSConnTimeout = std::chrono::seconds(1);
  std::chrono::nanoseconds AWSIdleConnTimeout = std::chrono::seconds(1);
  int AWSMaxRetries = 3;
  std::chrono::nanoseconds PsutilTimeout = std::chrono::seconds(5);
};

class CachedHostInfo {
 public:
  virtual ~CachedHostInfo() = default;
  // The current record; with none yet, checks 11 times `info_poll` (250 ms) apart, then
  // "Host information not gathered yet".
  virtual Result<std::shared_ptr<const InfoHost>> Info() = 0;
  // The refresher's body: gathers, then refreshes every interval until the cache ends.
  virtual void MonitorHostInfo() = 0;
  // Sets the options the next gathering uses; the first call starts the refresher.
  virtual void Start(std::chrono::nanoseconds ec2_timeout, int ec2_retries,
                     std::chrono::nanoseconds host_timeout) = 0;
};

// Where the facts come from, and the cache's timers; tests shorten and redirect them.
struct CacheSettings {
  std::chrono::nanoseconds refresh_interval = std::chrono::seconds(60);
  std::chrono::nanoseconds info_poll = std::chrono::milliseconds(250);
  HostInfoOptions options;
  // The host statistics reader; nullptr reads the live host (HOST_* roots honoured).
  std::shared_ptr<pkg::hoststat::Reader> reader;
  // The agent's own cgroup file.
  std::string cgroup_path = "/proc/self/cgroup";
  // Folder of the interface links ("/sys/class/net" under the host's /sys root).
  std::string sys_class_net;
  // The Engine API's Unix socket.
  std::string docker_socket = "/var/run/docker.sock";
  // Base address of the instance-metadata service; empty: ZELK_INSTANCE_METADATA_URL when set,
  // else the link-local default.
  std::string metadata_url;
};

std::shared_ptr<CachedHostInfo> NewCachedHostInfo(CacheSettings settings);

}  // namespace zelk::plugins::nuvalto::hostinfo
