/*
 * Builds one record of the host by running a fixed series of steps, with hostInfo as the driver. A
 * failure to identify the host or to list its interfaces ends the run with that single error,
 * whereas a missing system name, kernel version or CPU is noted beside a record that is still
 * returned. Failures around Docker and EC2 are only logged at debug level, as a host without them
 * is normal. One interface listing feeds both the MAC and the IP step, and the container
 * identifiers must be known before names and images can be looked up.
 */
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/gather.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/docker/docker.h"
#include "pkg/duration/duration.h"
#include "pkg/hoststat/hoststat.h"
#include "pkg/instancemeta/instancemeta.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/value/value.h"

namespace zelk::plugins::nuvalto::hostinfo {
namespace {

namespace hs = pkg::hoststat;
namespace log = pkg::log;

log::Entry Logger(std::string_view block) {
  return log::Entry().With("_module", "host_info").With("block", std::string(block));
}

// Logs "<name> took <time>" at debug level when the step ends, through the process logger.
class Took {
 public:
  // Only a view of the name is kept, so the text must outlive the object; the callers here pass
  // string literals. The steady clock keeps the measured time free of changes to the system time.
  explicit Took(std::string_view name) : name_(name), start_(std::chrono::steady_clock::now()) {}
  ~Took() {
    log::Entry lg;
    // Checked first so that nothing is measured or formatted when debug logging is off.
    if (!lg.Enabled(log::Level::kDebug)) return;
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_);
    lg.Debugf("{} took {}", name_, pkg::duration::Format(spent));
  }
  // A copy would log the same step a second time when it is destroyed.
  Took(const Took&) = delete;
  Took& operator=(const Took&) = delete;

 private:
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
};

bool IsLoopback(const IPAddr& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kOne;
}

// An IPv6 address that holds an IPv4 one (::ffff:a.b.c.d).
bool IsV4Mapped(const IPAddr& a) {
  if (a.family != AF_INET6) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

// The IPv4 form of a mapped address; others as they are.
IPAddr Unmapped(const IPAddr& a) {
  if (!IsV4Mapped(a)) return a;
  IPAddr v4{.family = AF_INET, .bytes = {}};
  std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
  return v4;
}

std::string AddrText(const IPAddr& a) {
  // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, and so any IPv4 text too.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
  return buf;
}

// The whole part must match: one character more or less, or an upper-case digit, makes it
// something else.
bool IsContainerID(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty pieces are kept: "/docker/ab" split at "/" gives "", "docker" and "ab", and an empty text
// gives one empty piece. The pieces are views into `s`, whose storage must outlive them.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The name (or image) of every listed container with each identifier, in the identifiers' order.
template <typename F>
std::vector<std::string> PerID(const std::vector<pkg::docker::Container>& listed,
                               const std::vector<std::string>& ids, F&& field) {
  // An identifier that is no longer listed adds nothing, so the result can be shorter than `ids`
  // and its positions need not line up with them.
  std::vector<std::string> out;
  for (const auto& id : ids) {
    for (const auto& c : listed) {
      if (c.ID == id) out.push_back(field(c));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Errorf("getifaddrs: {}", std::strerror(errno)));
  // getifaddrs returns a separate entry for each address and for the link layer, so one interface
  // comes up several times. The map gathers these entries under the interface's name.
  std::map<std::string, NetInterface> by_name;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& i = by_name[a->ifa_name];
    if (i.name.empty()) {
      i.name = a->ifa_name;
      // if_nametoindex gives 0 if the interface has vanished since the listing; such an entry
      // sorts first.
      i.index = static_cast<int>(::if_nametoindex(a->ifa_name));
    }
    i.flags = a->ifa_flags;
    // An entry may carry no address. The interface is already in the map with its name and flags
    // by then, so only the address part is skipped.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The reported length is capped at 8, the size of sll_addr, so that the copy never reads
        // past that array.
        i.hardware_addr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
        break;
      }
      case AF_INET: {
        IPAddr ip{.family = AF_INET, .bytes = {}};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The address is in network byte order, so bytes[0] is the first number of the dotted
        // form. IsLoopback and inet_ntop both rely on this.
        std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
        i.addresses.push_back(ip);
        break;
      }
      case AF_INET6: {
        IPAddr ip{.family = AF_INET6, .bytes = {}};
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
        i.addresses.push_back(ip);
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [name, i] : by_name) out.push_back(std::move(i));
  // The map hands the interfaces over by name; the stable sort then orders them by index and keeps
  // the name order among equal indexes.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

Result<bool> isVirtualInterface(const std::string& sys_class_net, const std::string& name) {
  const std::string path = sys_class_net + "/" + name;
  char target[4096];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return Failf("cannot readlink {}", path);
  // readlink writes no terminator, so the view is built from the returned length. A target like
  // "../../devices/virtual/net/br0" matches, while one below a PCI device does not.
  return std::string_view(target, static_cast<size_t>(n)).find("/virtual/") !=
         std::string_view::npos;
}

std::vector<NetInterface> SelectInterfaces(std::vector<NetInterface> all,
                                           const std::string& sys_class_net) {
  std::vector<NetInterface> out;
  for (auto& i : all) {
    if ((i.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    auto is_virtual = isVirtualInterface(sys_class_net, i.name);
    // A result that holds an error is false here, so an interface whose link cannot be read stays
    // in. Testing it first also keeps *is_virtual from being read without a value.
    if (is_virtual && *is_virtual) continue;
    if (i.addresses.empty()) continue;
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<NetInterface>> getInterfaces(const std::string& sys_class_net) {
  auto all = ListInterfaces();
  if (!all) return Fail(all.error());
  return SelectInterfaces(std::move(*all), sys_class_net);
}

std::vector<std::string> getMACAddresses(const std::vector<NetInterface>& interfaces) {
  Took took("getMACAddresses");
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    if (i.hardware_addr.empty()) continue;
    std::string mac;
    for (size_t b = 0; b < i.hardware_addr.size(); ++b) {
      if (b > 0) mac += ':';
      // Each byte takes two digits with a leading zero, so the bytes 2, 66, 10 give "02:42:0a".
      mac += fmt::format("{:02x}", i.hardware_addr[b]);
    }
    out.push_back(std::move(mac));
  }
  return out;
}

std::vector<std::string> getIPAddresses(const std::vector<NetInterface>& interfaces) {
  Took took("getIPAddresses");
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    for (const auto& a : i.addresses) {
      const IPAddr ip = Unmapped(a);
      if (IsLoopback(ip)) continue;
      out.push_back(AddrText(ip));
    }
  }
  return out;
}

Result<std::string> getCPU(const hs::Reader& reader, std::chrono::nanoseconds timeout) {
  auto cpus = reader.CPUInfo(hs::DeadlineAfter(timeout));
  if (!cpus) return Fail(Wrapf(cpus.error(), "unable to get cpu. Error: {}"));
  // front() below needs at least one entry, so an empty list is turned into an error here.
  if (cpus->empty()) return Fail("empty list of cpu");
  const auto& first = cpus->front();
  return fmt::format("{},{},{},{},{},{:.2f}", first.model_name, first.family, first.model,
                     cpus->size(), first.cores, first.mhz);
}

Result<std::vector<std::string>> readLinesOffsetN(const std::string& path, int offset, int n) {
  const std::string clean = pkg::paths::Clean(path);
  const int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pkg::paths::PathError("open", clean, errno));
  std::string text;
  Result<void> read_ok;
  char buf[8192];
  // The file is read until read returns 0 instead of by its size, since files under /proc commonly
  // report a size of 0. A read interrupted by a signal is simply repeated.
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The error is stored and the loop left, rather than returned at once, so that the
      // descriptor is still closed below.
      read_ok = Fail(pkg::paths::PathError("read", clean, errno));
      break;
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  // A failed close is only logged; the text already read remains valid and is still used.
  if (::close(fd) != 0) {
    log::Entry()
        .With("error", pkg::paths::PathError("close", clean, errno).Text())
        .With("function", "readLinesOffsetN")
        .Error("deferred closing failed");
  }
  if (!read_ok) return Fail(read_ok.error());
  std::vector<std::string> out;
  const size_t limit = n < 0 ? SIZE_MAX : static_cast<size_t>(std::max(0, offset)) + n;
  size_t index = 0;
  std::string_view rest(text);
  // The loop ends once nothing is left, so the final line feed of "a\nb\n" does not produce a
  // third, empty line. An empty line in the middle is kept.
  while (!rest.empty() && index < limit) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The index advances for skipped lines too, because `limit` is counted from the start of the
    // file.
    if (index++ < static_cast<size_t>(std::max(0, offset))) continue;
    out.emplace_back(line);
  }
  return out;
}

Result<InfoDocker> getDockerInfo(const std::string& cgroup_path) {
  Took took("getDockerInfo");
  struct stat st {};
  if (::stat(cgroup_path.c_str(), &st) != 0) {
    return Failf("unable to find {} file containing Docker information: ({}).", cgroup_path,
                 pkg::paths::PathError("stat", cgroup_path, errno).Text());
  }
  auto lines = readLinesOffsetN(cgroup_path, 0, -1);
  if (!lines) {
    return Failf("unable to open {} file containing Docker information: ({}).", cgroup_path,
                 lines.error().Text());
  }
  for (const auto& line : *lines) {
    // A line such as "4:memory:/docker/<id>" splits into "4", "memory" and "/docker/<id>", and
    // only the last has a marker. The markers include both slashes, so a folder whose name merely
    // starts with "docker" does not count.
    for (std::string_view piece : SplitAll(line, ':')) {
      if (piece.find("/docker/") == std::string_view::npos &&
          piece.find("/ecs/") == std::string_view::npos &&
          piece.find("/kubepods/") == std::string_view::npos) {
        continue;
      }
      for (std::string_view part : SplitAll(piece, '/')) {
        // The first match in file order wins, at whatever depth of the path it stands. It is
        // copied into a string because `part` points into `lines`, which ends with this function.
        if (IsContainerID(part)) return InfoDocker{.ContainerID = std::string(part)};
      }
    }
  }
  return Failf("unable to find container id inside {} file.", cgroup_path);
}

Result<InfoEC2> getEC2Info(const std::string& base_url, std::chrono::nanoseconds connTimeout,
                           std::chrono::nanoseconds idleTimeout, int maxRetries,
                           std::stop_token stop) {
  Took took("getEC2Info");
  Logger("getEC2Info").Debug("Creating session to retrieve EC2 metadata");
  auto session = pkg::instancemeta::Session::New({.base_url = base_url,
                                                  .max_retries = maxRetries,
                                                  .request_timeout = connTimeout,
                                                  .idle_timeout = idleTimeout,
                                                  .stop = std::move(stop)});
  if (!session) return Fail(session.error());
  InfoEC2 ec2;
  // The three values are fetched one after the other and the first failure ends the step, so the
  // caller gets either a complete identity or an error, never a partly filled one.
  auto id = (*session)->GetMetadata("instance-id");
  if (!id) return Fail(Wrapf(id.error(), "unable to get EC2 instance-id. Error: {}"));
  ec2.InstanceID = std::move(*id);
  auto type = (*session)->GetMetadata("instance-type");
  if (!type) return Fail(Wrapf(type.error(), "unable to get EC2 instance-type. Error: {}"));
  ec2.InstanceType = std::move(*type);
  auto zone = (*session)->GetMetadata("placement/availability-zone");
  if (!zone) return Fail(Wrapf(zone.error(), "unable to get EC2 availability-zone. Error: {}"));
  ec2.AvailabilityZone = std::move(*zone);
  return ec2;
}

Result<std::vector<std::string>> getDockerContainerIDs(pkg::docker::Client& client) {
  Took took("getDockerContainerIDs");
  auto listed = client.ContainerList();
  if (!listed) {
    return Fail(Wrapf(listed.error(),
                      "unable to retrieve the identifiers for Docker containers running on host: "
                      "({})."));
  }
  std::vector<std::string> ids;
  // The order of the listing is kept, and names and images later follow it through PerID.
  for (const auto& c : *listed) ids.push_back(c.ID);
  return ids;
}

Result<std::vector<std::string>> getDockerContainerNames(pkg::docker::Client& client,
                                                         const std::vector<std::string>& ids) {
  Took took("getDockerContainerNames");
  // With no identifiers there is nothing to match, so the Engine is not asked.
  if (ids.empty()) return std::vector<std::string>{};
  // This is a fresh listing, and containers may have started or stopped since the identifiers were
  // taken. Matching by identifier leaves newcomers out.
  auto listed = client.ContainerList();
  if (!listed) {
    return Fail(Wrapf(listed.error(),
                      "unable to retrieve the names for Docker containers running on host: ({})."));
  }
  return PerID(*listed, ids, [](const pkg::docker::Container& c) { return c.Name(); });
}

Result<std::vector<std::string>> getDockerContainerImages(pkg::docker::Client& client,
                                                          const std::vector<std::string>& ids) {
  Took took("getDockerContainerImages");
  if (ids.empty()) return std::vector<std::string>{};
  auto listed = client.ContainerList();
  if (!listed) {
    return Fail(
        Wrapf(listed.error(),
              "unable to retrieve the images for Docker containers running on host: ({})."));
  }
  return PerID(*listed, ids, [](const pkg::docker::Container& c) { return c.Image; });
}

Gathered hostInfo(const Sources& sources, const HostInfoOptions& options) {
  Took took("hostInfo");
  const log::Entry lg = Logger("hostInfo");
  Gathered g;
  // Drops the record and any errors collected so far, leaving just the fatal one. It moves `g`
  // out, so its result must be returned at once and `g` not used again.
  auto fatal = [&](Error e) {
    g.record.reset();
    g.errors = {std::move(e)};
    return std::move(g);
  };

  auto host = sources.reader->HostInfo(hs::DeadlineAfter(options.PsutilTimeout));
  if (!host) return fatal(Wrapf(host.error(), "Error getting host identification: {}"));
  // An empty name is fatal even though the read succeeded, unlike the empty system name or kernel
  // version below.
  if (host->hostname.empty()) return fatal(Error("could not read the host name"));
  InfoHost r;
  r.HostName = host->hostname;

  // Listed once for both steps, so the MAC and IP addresses describe the same set of interfaces.
  auto interfaces = getInterfaces(sources.sys_class_net);
  if (!interfaces) return fatal(Wrapf(interfaces.error(), "Error listing interfaces: {}"));
  r.MACAddresses = getMACAddresses(*interfaces);
  r.IPAddresses = getIPAddresses(*interfaces);

  r.UnameSysName = host->os;
  // From here on an error is added without giving up, so a result can hold both a record and
  // errors. Callers that want only complete records must check both.
  if (r.UnameSysName.empty()) g.errors.push_back(Error("could not read the operating-system name"));
  r.UnameVersion = host->kernel_version;
  if (r.UnameVersion.empty()) g.errors.push_back(Error("could not read the kernel version"));
  r.Distro = host->platform + " " + host->platform_version;

  auto cpu = getCPU(*sources.reader, options.PsutilTimeout);
  if (cpu) {
    r.CPU = std::move(*cpu);
  } else {
    g.errors.push_back(Wrapf(cpu.error(), "Error getting CPU: {}"));
  }

  // Not running in a container is an ordinary case: r.Docker keeps its default and nothing is
  // added to g.errors.
  if (auto own = getDockerInfo(sources.cgroup_path)) {
    r.Docker = std::move(*own);
  } else {
    lg.With("err", own.error())
        .Debug("Unable to get Docker information. Agent is not running inside Docker container.");
  }

  auto ec2 = getEC2Info(sources.metadata_url, options.AWSConnTimeout, options.AWSIdleConnTimeout,
                        options.AWSMaxRetries, sources.stop);
  if (ec2) {
    lg.With("InstanceID", ec2->InstanceID).Debug("Agent is running on an EC2 instance.");
    r.EC2 = std::move(*ec2);
  } else {
    lg.With("err", ec2.error())
        .Debug("Unable to get EC2 information. Agent is not running on an EC2 instance.");
  }

  auto client = pkg::docker::Client::New(
      {.socket = sources.docker_socket, .timeout = sources.docker_timeout});
  // A client that could not be created is turned into the same kind of error as a failed listing,
  // so one branch below handles both. **client is evaluated only when the client exists.
  Result<std::vector<std::string>> ids =
      client ? getDockerContainerIDs(**client)
             : Result<std::vector<std::string>>(std::unexpected(Wrapf(
                   client.error(),
                   "unable to retrieve the identifiers for Docker containers running on host: "
                   "({}).")));
  if (!ids) {
    lg.With("err", ids.error())
        .Debug(
            "Unable to get Docker containers information. Host is not running any Docker "
            "containers.");
  } else {
    r.DockerContainerIDs = std::move(*ids);
  }
  // Identifiers can only have come from a working client, so a non-empty list also guarantees that
  // **client is valid here.
  if (!r.DockerContainerIDs.empty()) {
    if (auto names = getDockerContainerNames(**client, r.DockerContainerIDs)) {
      r.DockerContainerNames = std::move(*names);
    } else {
      lg.With("err", names.error())
          .Debug(
              "Unable to get Docker containers names information. Host is not running any "
              "Docker containers.");
    }
    // Images are requested even if the names failed; each of the two lists stays at its default on
    // its own failure, and the identifiers are kept.
    if (auto images = getDockerContainerImages(**client, r.DockerContainerIDs)) {
      r.DockerContainerImages = std::move(*images);
    } else {
      lg.With("reason", images.error())
          .Debug(
              "Unable to get Docker containers images information. Host is not running any "
              "Docker containers.");
    }
  }
  // The record is set only once every step has run, with whatever the optional steps could supply.
  g.record = std::move(r);
  return g;
}

}  // namespace zelk::plugins::nuvalto::hostinfo
