// What the metrics-service publishers tell the service of the host: the gathered record
// (`InfoHost`), the `host_metadata` object of every request body (`HostMetadata`) made from it,
// and the global tags read from their text form.
//
//   HostMetadata md;
//   SetGlobalTags(md, ParseGlobalTags("env:prod\nteam:core\n"));
//   if (auto r = SetHostInformation(md, alias, info); !r) log(r.error().Text());
//   WriteHostMetadata(writer, md);   // {"host_hostname":"web-1",...,"global_tags":{...}}
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::json {
class Writer;
}

namespace zelk::plugins::nuvalto::hostinfo {

struct InfoEC2 {
  std::string InstanceID{};
  std::string InstanceType{};
  std::string AvailabilityZone{};
};

struct InfoDocker {
  std::string ContainerID{};
};

// One gathered record; never changed once the cache holds it.
struct InfoHost {
  std::string HostName{};
  std::string UnameSysName{};
  std::string UnameVersion{};
  std::string Distro{};
  std::string CPU{};
  std::vector<std::string> MACAddresses{};
  std::vector<std::string> IPAddresses{};
  std::vector<std::string> DockerContainerIDs{};
  std::vector<std::string> DockerContainerNames{};
  std::vector<std::string> DockerContainerImages{};
  std::optional<InfoEC2> EC2{};
  std::optional<InfoDocker> Docker{};

  // "Host Information: \nHostname: ...": the form a record is logged in.
  std::string String() const;
};

// The text form of a possibly absent record; empty for none.
std::string String(const InfoHost* record);

using TagTable = std::map<std::string, std::string>;

// The host_metadata object; an empty member is left out when written.
struct HostMetadata {
  std::string Ec2InstanceID{};
  std::string Ec2InstanceType{};
  std::string Ec2AvailabilityZone{};
  std::string DockerContainerID{};
  std::string HostHostname{};
  std::string HostUnameSysName{};
  std::string HostUnameVersion{};
  std::string HostDistro{};
  std::string HostCPU{};
  std::string HostMacAddresses{};
  std::string HostIPAddresses{};
  std::string HostDockerContainerIds{};
  std::string HostDockerContainerNames{};
  std::string HostDockerContainerImages{};
  std::string HostConfiguredHostname{};
  TagTable GlobalTags{};
};

// Fills `metadata` from `record` (the EC2 members only with an EC2 part, the container id only
// with a Docker part, lists joined with ",") and sets host_configured_hostname to `alias` when
// that is not empty. No record: "Missing host information", and `metadata` is left as it was.
Result<void> SetHostInformation(HostMetadata& metadata, std::string_view alias,
                                const InfoHost* record);
void SetGlobalTags(HostMetadata& metadata, TagTable tags);

// Lines of "name:value". A line with an empty value, or with other than one ":", is skipped
// with a warning ("Skipping global tag with no value: []string{\"c\", \"\"}", "Skipping invalid
// global tag: []string{\"\"}"); a later line replaces an earlier one of the same name.
TagTable ParseGlobalTags(std::string_view text);

// Writes `metadata` as one JSON object, members in the order declared above.
void WriteHostMetadata(pkg::json::Writer& w, const HostMetadata& metadata);

}  // namespace zelk::plugins::nuvalto::hostinfo
