// One gathering of the host's record, step by step: the room's cache (hostinfo.h) calls
// `hostInfo` at start and at every refresh; each step is here on its own so that its tests can
// hand it a fixture.
//
//   Sources src{.reader = reader, .cgroup_path = "/proc/self/cgroup", ...};
//   Gathered g = hostInfo(src, HostInfoOptions{});
//   if (g.record && g.errors.empty()) keep(*g.record);
//
// Every step bounds its waits: the statistics reads by the options' PsutilTimeout, the Engine
// API by 30 s, the instance-metadata service by its request time-out and retries, and a stop
// requested through `Sources::stop` cuts the metadata retries short.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/hostinfo.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/record.h"

namespace zelk::pkg::docker {
class Client;
}

namespace zelk::plugins::nuvalto::hostinfo {

// Where a gathering reads the host.
struct Sources {
  std::shared_ptr<pkg::hoststat::Reader> reader;
  std::string cgroup_path = "/proc/self/cgroup";
  std::string sys_class_net = "/sys/class/net";
  std::string docker_socket = "/var/run/docker.sock";
  // The instance-metadata service's base address; never empty.
  std::string metadata_url;
  std::chrono::nanoseconds docker_timeout = std::chrono::seconds(30);
  std::stop_token stop = {};
};

// One address of an interface: 4 bytes used for IPv4, 16 for IPv6.
struct IPAddr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};
};

// A network interface with its addresses, as the host lists it.
struct NetInterface {
  int index = 0;
  std::string name;
  unsigned flags = 0;                  // IFF_*
  std::vector<uint8_t> hardware_addr;  // empty when the link has none
  std::vector<IPAddr> addresses;
};

// Every interface of the host (getifaddrs), by index, each with its addresses in the order
// the kernel lists them.
Result<std::vector<NetInterface>> ListInterfaces();
// The interfaces a record names: not flagged loopback or point-to-point, not virtual (an
// interface whose link cannot be read counts as not virtual), and with at least one address.
std::vector<NetInterface> SelectInterfaces(std::vector<NetInterface> all,
                                           const std::string& sys_class_net);
// ListInterfaces, then SelectInterfaces; the listing's error as it is.
Result<std::vector<NetInterface>> getInterfaces(const std::string& sys_class_net);
// Whether <sys_class_net>/<name> links to a folder below ".../virtual/"; "cannot readlink
// <path>" when the link cannot be read.
Result<bool> isVirtualInterface(const std::string& sys_class_net, const std::string& name);
// The hardware addresses in order, "aa:bb:cc:dd:ee:ff"; interfaces without one give nothing.
std::vector<std::string> getMACAddresses(const std::vector<NetInterface>& interfaces);
// The addresses in order, loopback ones left out; IPv4 (also IPv4-mapped IPv6) dotted, IPv6 in
// its compressed form. The addresses come with the listing, so this step cannot fail.
std::vector<std::string> getIPAddresses(const std::vector<NetInterface>& interfaces);
// "%s,%s,%s,%d,%d,%.2f": the first CPU's model name, family and model, the number of CPUs, the
// first CPU's cores and its clock in MHz.
Result<std::string> getCPU(const pkg::hoststat::Reader& reader, std::chrono::nanoseconds timeout);

// The lines of `path` from index `offset` on, at most `n` of them (all for a negative n), line
// feeds trimmed from both ends. A last line without a line feed counts as a line.
Result<std::vector<std::string>> readLinesOffsetN(const std::string& path, int offset, int n);
// The container the agent runs in, from its cgroup file: the first 64-character lower-case
// hexadecimal part of a path below "/docker/", "/ecs/" or "/kubepods/".
Result<InfoDocker> getDockerInfo(const std::string& cgroup_path);

// The instance's identity from the metadata service at `base_url`.
Result<InfoEC2> getEC2Info(const std::string& base_url, std::chrono::nanoseconds connTimeout,
                           std::chrono::nanoseconds idleTimeout, int maxRetries,
                           std::stop_token stop = {});

// The running containers of the Engine at the client's socket: identifiers, then for each given
// identifier the names (or images) of the containers listed with exactly it.
Result<std::vector<std::string>> getDockerContainerIDs(pkg::docker::Client& client);
Result<std::vector<std::string>> getDockerContainerNames(pkg::docker::Client& client,
                                                         const std::vector<std::string>& ids);
Result<std::vector<std::string>> getDockerContainerImages(pkg::docker::Client& client,
                                                          const std::vector<std::string>& ids);

struct Gathered {
  // None when a fatal step failed; then `errors` holds its one error.
  std::optional<InfoHost> record;
  std::vector<Error> errors;
};

Gathered hostInfo(const Sources& sources, const HostInfoOptions& options);

}  // namespace zelk::plugins::nuvalto::hostinfo
