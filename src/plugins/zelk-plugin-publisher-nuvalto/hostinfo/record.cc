#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/record.h"

#include <fmt/format.h>

#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::plugins::nuvalto::hostinfo {

namespace {

// A list as %v prints it: "[a b c]".
std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  out += ']';
  return out;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i];
  }
  return out;
}

std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The parts of a line as %#v prints a []string: []string{"a", "b"}.
pkg::value::Value PartsValue(const std::vector<std::string_view>& parts) {
  pkg::value::List list;
  list.reserve(parts.size());
  for (auto p : parts) list.emplace_back(std::string(p));
  return pkg::value::Value::Named(pkg::value::Value(std::move(list)), "string");
}

}  // namespace

std::string InfoHost::String() const {
  std::string containers;
  if (!DockerContainerIDs.empty()) {
    containers =
        fmt::format("   IDs: {}\n   Names: {}\n   Images: {}\n", ListText(DockerContainerIDs),
                    ListText(DockerContainerNames), ListText(DockerContainerImages));
  } else {
    containers = "   Not running any Docker containers";
  }
  const std::string cloud =
      EC2 ? fmt::format("   InstanceType: {}\n   InstanceID: {}\n   AvailabilityZone: {}\n",
                        EC2->InstanceType, EC2->InstanceID, EC2->AvailabilityZone)
          : std::string("   Not running inside EC2 instance");
  const std::string own = Docker ? fmt::format("   ContainerID: {}\n", Docker->ContainerID)
                                 : std::string("   Not running inside Docker container\n");
  return fmt::format(
      "Host Information: \nHostname: {}\nUnameSysName: {}\nUnameVersion: {}\nDistro: {}\nCPU: "
      "{}\nMac addresses: {}\nIP addresses: {}\nHost Docker Containers:\n{}\nEC2 "
      "information:\n{}\nDocker information:\n{}\n",
      HostName, UnameSysName, UnameVersion, Distro, CPU, ListText(MACAddresses),
      ListText(IPAddresses), containers, cloud, own);
}

std::string String(const InfoHost* record) { return record ? record->String() : std::string(); }

Result<void> SetHostInformation(HostMetadata& metadata, std::string_view alias,
                                const InfoHost* record) {
  if (record == nullptr) return std::unexpected(Error("Missing host information"));
  if (record->EC2) {
    metadata.Ec2InstanceID = record->EC2->InstanceID;
    metadata.Ec2InstanceType = record->EC2->InstanceType;
    metadata.Ec2AvailabilityZone = record->EC2->AvailabilityZone;
  }
  if (record->Docker) metadata.DockerContainerID = record->Docker->ContainerID;
  metadata.HostHostname = record->HostName;
  metadata.HostUnameSysName = record->UnameSysName;
  metadata.HostUnameVersion = record->UnameVersion;
  metadata.HostDistro = record->Distro;
  metadata.HostCPU = record->CPU;
  metadata.HostMacAddresses = Joined(record->MACAddresses);
  metadata.HostIPAddresses = Joined(record->IPAddresses);
  metadata.HostDockerContainerIds = Joined(record->DockerContainerIDs);
  metadata.HostDockerContainerNames = Joined(record->DockerContainerNames);
  metadata.HostDockerContainerImages = Joined(record->DockerContainerImages);
  if (!alias.empty()) metadata.HostConfiguredHostname = std::string(alias);
  return {};
}

void SetGlobalTags(HostMetadata& metadata, TagTable tags) { metadata.GlobalTags = std::move(tags); }

TagTable ParseGlobalTags(std::string_view text) {
  TagTable tags;
  if (text.empty()) return tags;
  for (std::string_view line : SplitAll(text, '\n')) {
    const auto parts = SplitAll(line, ':');
    if (parts.size() == 2 && !parts[1].empty()) {
      tags[std::string(parts[0])] = std::string(parts[1]);
    } else if (parts.size() == 2) {
      pkg::log::Entry().Warnf("Skipping global tag with no value: {}",
                              pkg::value::SprintSharp(PartsValue(parts)));
    } else {
      pkg::log::Entry().Warnf("Skipping invalid global tag: {}",
                              pkg::value::SprintSharp(PartsValue(parts)));
    }
  }
  return tags;
}

void WriteHostMetadata(pkg::json::Writer& w, const HostMetadata& m) {
  w.BeginObject()
      .FieldOmitEmpty("ec2_instance_id", m.Ec2InstanceID)
      .FieldOmitEmpty("ec2_instance_type", m.Ec2InstanceType)
      .FieldOmitEmpty("ec2_availability_zone", m.Ec2AvailabilityZone)
      .FieldOmitEmpty("docker_container_id", m.DockerContainerID)
      .FieldOmitEmpty("host_hostname", m.HostHostname)
      .FieldOmitEmpty("host_uname_sys_name", m.HostUnameSysName)
      .FieldOmitEmpty("host_uname_version", m.HostUnameVersion)
      .FieldOmitEmpty("host_distro", m.HostDistro)
      .FieldOmitEmpty("host_cpu", m.HostCPU)
      .FieldOmitEmpty("host_mac_addresses", m.HostMacAddresses)
      .FieldOmitEmpty("host_ip_addresses", m.HostIPAddresses)
      .FieldOmitEmpty("host_docker_container_ids", m.HostDockerContainerIds)
      .FieldOmitEmpty("host_docker_container_names", m.HostDockerContainerNames)
      .FieldOmitEmpty("host_docker_container_images", m.HostDockerContainerImages)
      .FieldOmitEmpty("host_configured_hostname", m.HostConfiguredHostname)
      .FieldOmitEmpty("global_tags", m.GlobalTags)
      .EndObject();
}

}  // namespace zelk::plugins::nuvalto::hostinfo
