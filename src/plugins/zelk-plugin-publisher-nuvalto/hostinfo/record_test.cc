#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/record.h"

#include <gtest/gtest.h>

#include "pkg/json/writer.h"
#include "pkg/log/log.h"

namespace zelk::plugins::nuvalto::hostinfo {
namespace {

TEST(ParseGlobalTags, KeepsWellFormedLinesAndWarnsOfTheOthers) {
  auto sink = pkg::log::CaptureForTest();
  EXPECT_EQ(ParseGlobalTags("a:b\nc:\n"), (TagTable{{"a", "b"}}));
  EXPECT_TRUE(sink->Contains("Skipping global tag with no value: []string{\"c\", \"\"}"));
  EXPECT_TRUE(sink->Contains("Skipping invalid global tag: []string{\"\"}"));

  // A value holding a colon (a URL) makes its line invalid; a later line replaces an earlier one;
  // names and values are not trimmed.
  EXPECT_EQ(ParseGlobalTags("url:http://x\nk:1\nk:2\n sp : v"),
            (TagTable{{"k", "2"}, {" sp ", " v"}}));
  EXPECT_TRUE(sink->Contains("Skipping invalid global tag: []string{\"url\", \"http\", \"//x\"}"));
  EXPECT_TRUE(ParseGlobalTags("").empty());
}

TEST(SetHostInformation, CopiesTheRecordAndTheAlias) {
  HostMetadata md;
  EXPECT_EQ(SetHostInformation(md, "alias", nullptr).error().Text(), "Missing host information");
  EXPECT_TRUE(md.HostConfiguredHostname.empty());

  InfoHost info{.HostName = "web-1",
                .UnameSysName = "linux",
                .UnameVersion = "6.1.0",
                .Distro = "debian 12",
                .CPU = "cpu,6,85,2,1,2000.00",
                .MACAddresses = {"aa:bb", "cc:dd"},
                .IPAddresses = {"10.0.0.1", "fe80::1"}};
  ASSERT_TRUE(SetHostInformation(md, "", &info));
  SetGlobalTags(md, {{"env", "prod"}});
  pkg::json::Writer w;
  WriteHostMetadata(w, md);
  EXPECT_EQ(
      *std::move(w).Finish(),
      R"({"host_hostname":"web-1","host_uname_sys_name":"linux","host_uname_version":"6.1.0",)"
      R"("host_distro":"debian 12","host_cpu":"cpu,6,85,2,1,2000.00",)"
      R"("host_mac_addresses":"aa:bb,cc:dd","host_ip_addresses":"10.0.0.1,fe80::1",)"
      R"("global_tags":{"env":"prod"}})");

  info.EC2 = InfoEC2{"i-1", "t3.micro", "eu-west-1a"};
  info.Docker = InfoDocker{"abc"};
  info.DockerContainerIDs = {"1", "2"};
  info.DockerContainerNames = {"/a", "/b"};
  info.DockerContainerImages = {"img:1", "img:2"};
  HostMetadata full;
  ASSERT_TRUE(SetHostInformation(full, "alias", &info));
  EXPECT_EQ(full.Ec2InstanceID, "i-1");
  EXPECT_EQ(full.Ec2AvailabilityZone, "eu-west-1a");
  EXPECT_EQ(full.DockerContainerID, "abc");
  EXPECT_EQ(full.HostDockerContainerNames, "/a,/b");
  EXPECT_EQ(full.HostConfiguredHostname, "alias");
}

TEST(InfoHostString, NamesEveryPart) {
  EXPECT_EQ(String(nullptr), "");
  InfoHost info{.HostName = "h", .MACAddresses = {"m1", "m2"}};
  EXPECT_EQ(info.String(),
            "Host Information: \nHostname: h\nUnameSysName: \nUnameVersion: \nDistro: \nCPU: \n"
            "Mac addresses: [m1 m2]\nIP addresses: []\nHost Docker Containers:\n"
            "   Not running any Docker containers\nEC2 information:\n"
            "   Not running inside EC2 instance\nDocker information:\n"
            "   Not running inside Docker container\n\n");
  info.DockerContainerIDs = {"1"};
  info.DockerContainerNames = {"/n"};
  info.DockerContainerImages = {"i"};
  info.EC2 = InfoEC2{"id", "type", "zone"};
  info.Docker = InfoDocker{"c"};
  const std::string s = info.String();
  EXPECT_NE(s.find("Host Docker Containers:\n   IDs: [1]\n   Names: [/n]\n   Images: [i]\n\n"),
            std::string::npos);
  EXPECT_NE(s.find("   InstanceType: type\n   InstanceID: id\n   AvailabilityZone: zone\n\n"),
            std::string::npos);
  EXPECT_NE(s.find("Docker information:\n   ContainerID: c\n\n"), std::string::npos);
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::hostinfo
