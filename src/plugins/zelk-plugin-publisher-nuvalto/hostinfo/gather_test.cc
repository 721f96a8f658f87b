// The steps of one gathering, on fixtures (cgroup files, interface links, a scripted statistics
// reader, the fake metadata service) and on the machine itself.
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/gather.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/docker/docker.h"
#include "pkg/hoststat/linux.h"
#include "pkg/log/log.h"
#include "testing/docker/engine.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/instancemeta/fake_metadata.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::nuvalto::hostinfo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace hs = pkg::hoststat;
using testing::hoststat::FakeReader;
using testing::hoststat::Op;
using testing::instancemeta::FakeMetadata;

// Sixteen characters four times over, so 64 lower-case hexadecimal digits: the shape getDockerInfo
// accepts as a container identifier.
const std::string kID = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// std::toupper is undefined for negative values other than EOF, and a plain char may be negative,
// so each one goes through unsigned char first.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ReadLinesOffsetN, LinesFromTheOffsetUpToTheCount) {
  testing::support::TempDir dir;
  // Five lines: the empty third one counts, and so does the last although no line feed ends it.
  const std::string path = dir.Write("lines", "a\nb\n\nc\nlast");
  struct Case {
    int offset, n;
    std::vector<std::string> want;
  };
  // A count of -1 reads to the end and 0 reads nothing. {1, 2} skips "a" and gives "b" and the
  // empty line. Offset 9 lies past the five lines and gives an empty list, not an error.
  const std::vector<Case> cases = {
      {0, -1, {"a", "b", "", "c", "last"}},
      {1, 2, {"b", ""}},
      {3, -1, {"c", "last"}},
      {0, 0, {}},
      {9, -1, {}},
  };
  for (const auto& c : cases) {
    auto got = readLinesOffsetN(path, c.offset, c.n);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.offset << "," << c.n;
  }
  // The path is cleaned before it is opened, and the open error is the result.
  EXPECT_THAT(*readLinesOffsetN(dir.path() + "/./x/../lines", 4, 1), ElementsAre("last"));
  // The error text has no "/./" in it, so the message is built from the cleaned path and not from
  // the argument as passed.
  auto missing = readLinesOffsetN(dir.path() + "/./gone", 0, -1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir.path() + "/gone: no such file or directory");
}

// An identifier counts only when it is 64 lower-case hexadecimal digits and sits below a container
// path. The rejected cases each break one of these rules, and the error for them names the file
// that was searched.
TEST(GetDockerInfo, TheFirstContainerIdentifierOfAContainerPath) {
  struct Case {
    std::string name, cgroup;
    std::string id;  // empty: none
  };
  // In the case with several lines, the last line holds kID reversed, which is a well-formed
  // identifier too, so only the order of the lines decides between them. The 63-character case
  // drops the first digit of kID, and the system.slice case keeps the whole identifier but under a
  // path that is not a container's.
  const std::vector<Case> cases = {
      {"kubernetes pod", "0::/kubepods/besteffort/pod1/" + kID + "\n", kID},
      {"a last line without a line feed", "0::/kubepods/besteffort/pod1/" + kID, kID},
      {"docker, first of several",
       "12:cpu:/\n4:memory:/docker/" + kID + "\n0::/docker/" +
           std::string(kID.rbegin(), kID.rend()) + "\n",
       kID},
      {"ecs task", "1:name=systemd:/ecs/task-1/" + kID + "\n", kID},
      {"upper-case hexadecimal", "0::/kubepods/besteffort/pod1/" + Upper(kID) + "\n", ""},
      {"outside a container path", "0::/system.slice/" + kID + "\n", ""},
      {"63 characters", "0::/docker/" + kID.substr(1) + "\n", ""},
      {"the host's own cgroup", "0::/\n", ""},
  };
  for (const auto& c : cases) {
    testing::support::TempDir dir;
    const std::string path = dir.Write("cgroup", c.cgroup);
    auto got = getDockerInfo(path);
    // An empty id in the table stands for an expected failure, so one loop can check both
    // outcomes.
    if (c.id.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "unable to find container id inside " + path + " file.");
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->ContainerID, c.id) << c.name;
    }
  }
  // A file that cannot be found gives a different message from a file without an identifier: it
  // carries the stat error, so a reader of the log can tell the two apart.
  auto none = getDockerInfo("/nonexistent/cgroup");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "unable to find /nonexistent/cgroup file containing Docker information: (stat "
            "/nonexistent/cgroup: no such file or directory).");
}

IPAddr V4(const char* text) {
  // inet_pton writes the address in network byte order. An IPv4 address fills the first four
  // bytes, and the empty initializer leaves the others zero.
  IPAddr a{.family = AF_INET, .bytes = {}};
  ::inet_pton(AF_INET, text, a.bytes.data());
  return a;
}

IPAddr V6(const char* text) {
  IPAddr a{.family = AF_INET6, .bytes = {}};
  ::inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}

// Runs selection, MAC formatting and address formatting on one made-up list, so the expected
// results follow from the table below and the links in the temporary folder, not from the machine.
TEST(Interfaces, SelectionMacAndIPAddresses) {
  testing::support::TempDir dir;
  const std::string net = dir.Mkdir("net");
  // The link targets are not created. A symbolic link may point at nothing, and the text of the
  // link is enough to tell a virtual device from a real one.
  auto link = [&](const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, net + "/" + name);
  };
  link("eth0", "../../devices/pci0000:00/0000:00:03.0/virtio2/net/eth0");
  link("br0", "../../devices/virtual/net/br0");
  link("lo", "../../devices/virtual/net/lo");
  link("tun0", "../../devices/virtual/net/tun0");
  link("eth1", "../../devices/pci0000:00/0000:00:04.0/net/eth1");
  link("wg0", "../../devices/pci0000:00/wg0");
  const std::vector<uint8_t> mac = {0x02, 0x0a, 0xff, 0x00, 0x01, 0xb2};
  // Each entry tests one reason to keep or drop an interface. lo, tun0 and wg0 go because of their
  // flags, and br0 because its link leads through /virtual/. eth1 has a real link and a MAC but no
  // address, and is dropped for that. eth0 and veth-gone remain.
  std::vector<NetInterface> all = {
      {1, "lo", IFF_UP | IFF_LOOPBACK, std::vector<uint8_t>(6, 0), {V4("127.0.0.1"), V6("::1")}},
      {2,
       "eth0",
       IFF_UP,
       mac,
       {V4("192.0.2.2"), V4("127.0.0.5"), V6("fd00::2"), V6("fe80::fc:ff:fe00:1"), V6("::1"),
        V6("::ffff:198.51.100.7"), V6("::ffff:127.0.0.1")}},
      {3, "br0", IFF_UP, mac, {V4("10.0.0.1")}},
      {4, "tun0", IFF_UP | IFF_POINTOPOINT, {}, {V4("10.8.0.1")}},
      {5, "eth1", IFF_UP, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, {}},
      // Point-to-point flagged: left out whatever its link says.
      {6, "wg0", IFF_UP | IFF_POINTOPOINT, {}, {V4("10.9.0.1")}},
      // No link under the folder: it counts as not virtual.
      {7, "veth-gone", IFF_UP, {}, {V6("2001:db8:0:0:1::1")}},
  };
  auto selected = SelectInterfaces(all, net);
  std::vector<std::string> names;
  for (const auto& i : selected) names.push_back(i.name);
  EXPECT_THAT(names, ElementsAre("eth0", "veth-gone"));
  // Bytes print as two lower-case digits, so 0x0a becomes "0a". veth-gone has no hardware address
  // and adds no empty entry, which leaves one MAC for two interfaces.
  EXPECT_THAT(getMACAddresses(selected), ElementsAre("02:0a:ff:00:01:b2"));
  EXPECT_THAT(getIPAddresses(selected), ElementsAre("192.0.2.2", "fd00::2", "fe80::fc:ff:fe00:1",
                                                    "198.51.100.7", "2001:db8::1:0:0:1"));

  EXPECT_TRUE(*isVirtualInterface(net, "br0"));
  EXPECT_FALSE(*isVirtualInterface(net, "eth0"));
  // Asked directly, an unreadable link is an error. It is SelectInterfaces that turns this error
  // into "not virtual", which is why veth-gone was selected above.
  auto gone = isVirtualInterface(net, "veth-gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "cannot readlink " + net + "/veth-gone");
}

// `ip -o addr`: interface name to its addresses, in order.
std::vector<std::pair<std::string, std::vector<std::string>>> IpAddr() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto r = testing::process::Run({"ip", "-o", "addr"});
  // An empty list tells the caller that ip could not run, and the test then skips instead of
  // failing.
  if (!r || r->status != 0) return out;
  std::istringstream in(r->out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string index, name, family, cidr;
    words >> index >> name >> family >> cidr;
    if (name.ends_with(':')) name.pop_back();
    // ip prints a linked interface as "eth0@if5", while its folder under /sys/class/net is plain
    // "eth0".
    if (name.find('@') != std::string::npos) name = name.substr(0, name.find('@'));
    // Each address has a line of its own, so a repeated name continues the last entry. Only
    // neighbouring lines are joined, which keeps the order of ip's output.
    if (out.empty() || out.back().first != name) out.emplace_back(name, std::vector<std::string>{});
    out.back().second.push_back(cidr.substr(0, cidr.find('/')));
  }
  return out;
}

// Applies the selection rules a second time, from the output of ip and the files in sysfs, and
// compares the result with getInterfaces on the live machine.
TEST(Interfaces, TheHostsAgreeWithIpLessLoopbackAndVirtualOnes) {
  auto listed = IpAddr();
  if (listed.empty()) GTEST_SKIP() << "ip cannot run here";
  std::vector<std::string> want_ips, want_macs;
  for (const auto& [name, addrs] : listed) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/sys/class/net/" + name, ec).string();
    // A link that cannot be read counts as not virtual, the same rule SelectInterfaces follows.
    if (!ec && target.find("/virtual/") != std::string::npos) continue;
    std::string flags;
    std::ifstream("/sys/class/net/" + name + "/flags") >> flags;
    // The kernel writes the flags as hexadecimal text, and base 16 accepts the 0x prefix. For
    // 0x1003 the mask gives 0 and the interface stays; for loopback's 0x9 it gives 8 and the
    // interface is left out.
    const unsigned f = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
    if ((f & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    for (const auto& a : addrs) {
      if (a.starts_with("127.") || a == "::1") continue;
      want_ips.push_back(a);
    }
    std::string mac;
    std::ifstream("/sys/class/net/" + name + "/address") >> mac;
    if (!mac.empty()) want_macs.push_back(mac);
  }
  auto got = getInterfaces("/sys/class/net");
  ASSERT_TRUE(got) << got.error().Text();
  // Vectors compare element by element, so the order of the addresses has to agree with ip as
  // well, not only the set.
  EXPECT_EQ(getIPAddresses(*got), want_ips);
  EXPECT_EQ(getMACAddresses(*got), want_macs);
}

// The text describes the first entry, while the length of the list supplies the CPU count.
TEST(GetCPU, TheFirstCPUAndTheCountUnderTheTimeOut) {
  FakeReader fake;
  fake.cpu_info.Set(std::vector<hs::CPUInfoStat>{
      {.cpu = 0,
       .model_name = "AMD EPYC",
       .family = "25",
       .model = "1",
       .cores = 16,
       .mhz = 2445.424},
      {.cpu = 1, .model_name = "other", .family = "1", .model = "2", .cores = 1, .mhz = 1}});
  const auto before = hs::Clock::now();
  // The fields are model name, family, model, number of entries, cores and MHz. The second entry
  // only raises the count to 2, and 2445.424 is printed with two decimals as 2445.42.
  EXPECT_EQ(*getCPU(fake, 5s), "AMD EPYC,25,1,2,16,2445.42");
  const auto deadline = fake.CallsOf(Op::kCPUInfo).at(0).deadline;
  // The deadline was computed somewhere between the two clock readings, so adding 5 s to each of
  // them gives bounds that hold however slowly the test runs.
  EXPECT_GE(deadline, before + 5s);
  EXPECT_LE(deadline, hs::Clock::now() + 5s);

  // A read that succeeds with no entries is still an error, since there is no first CPU to
  // describe.
  fake.cpu_info.Set(std::vector<hs::CPUInfoStat>{});
  EXPECT_EQ(getCPU(fake, 5s).error().Text(), "empty list of cpu");
  fake.cpu_info.Set(Fail("open /proc/cpuinfo: permission denied"));
  EXPECT_EQ(getCPU(fake, 5s).error().Text(),
            "unable to get cpu. Error: open /proc/cpuinfo: permission denied");
}

TEST(GetEC2Info, TheThreeItemsOfTheMetadataService) {
  auto md = FakeMetadata::Start();
  ASSERT_TRUE(md) << md.error().Text();
  auto ec2 = getEC2Info((*md)->URL(), 1s, 1s, 3);
  ASSERT_TRUE(ec2) << ec2.error().Text();
  EXPECT_EQ(ec2->InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(ec2->InstanceType, "t3.micro");
  EXPECT_EQ(ec2->AvailabilityZone, "eu-west-1a");

  (*md)->Remove("instance-type");
  // One missing item fails the whole call, and the message names the item that was being read.
  EXPECT_EQ(getEC2Info((*md)->URL(), 1s, 1s, 3).error().Text(),
            "unable to get EC2 instance-type. Error: metadata item instance-type: status 404");
  (*md)->Set("instance-type", "m5.large");
  (*md)->Remove("placement/availability-zone");
  // instance-type was put back first, so the missing zone is the only thing left to fail.
  EXPECT_EQ(getEC2Info((*md)->URL(), 1s, 1s, 3).error().Text(),
            "unable to get EC2 availability-zone. Error: metadata item "
            "placement/availability-zone: status 404");

  (*md)->Stop();
  // A token is requested before any item is read, so with the service down the error names the PUT
  // for the token. Only the start of the message is compared, because its tail comes from the
  // failed connection.
  auto down = getEC2Info((*md)->URL(), 1s, 1s, 1);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), HasSubstr("unable to get EC2 instance-id. Error: PUT " +
                                             (*md)->URL() + "/latest/api/token: "));
}

// Sources that reach nothing outside the test: no Engine socket, a metadata service that is down.
struct Quiet {
  testing::support::TempDir dir;
  std::unique_ptr<FakeMetadata> md;
  Sources src;
  // Takes the reader from the caller, who may keep a second reference to script it further while
  // src uses it.
  Quiet(std::shared_ptr<hs::Reader> reader) {
    auto started = FakeMetadata::Start();
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // a failed start is thrown.
    if (!started) throw std::runtime_error(started.error().Text());
    md = std::move(*started);
    // Started only to obtain a URL, then stopped, so that requests to it fail and the host looks
    // like one outside EC2.
    md->Stop();
    src.reader = std::move(reader);
    // The root path holds no container identifier, so the Docker step finds none even when the
    // test itself runs in a container.
    src.cgroup_path = dir.Write("cgroup", "0::/\n");
    src.sys_class_net = "/sys/class/net";
    // A path in the temporary folder where nothing is created, so no engine on the machine can be
    // reached by accident.
    src.docker_socket = dir.File("no-engine.sock");
    src.metadata_url = md->URL();
  }
};

// A host on which the identity and CPU steps succeed. Tests overwrite single answers to make one
// step fail.
std::shared_ptr<FakeReader> ScriptedHost() {
  auto fake = std::make_shared<FakeReader>();
  fake->host_info.Set(hs::HostInfoStat{.hostname = "web-1",
                                       .os = "linux",
                                       .platform = "debian",
                                       .platform_version = "12",
                                       .kernel_version = "6.1.0-18-amd64"});
  fake->cpu_info.Set(std::vector<hs::CPUInfoStat>{
      {.cpu = 0, .model_name = "m", .family = "6", .model = "85", .cores = 2, .mhz = 2000}});
  return fake;
}

TEST(HostInfo, FatalStepsGiveNoRecordOthersARecordWithErrors) {
  struct Case {
    std::string name;
    std::function<void(FakeReader&)> script;
    bool record;
    std::vector<std::string> errors;
  };
  // In the "no host name" case the kernel version is empty too, yet only one error is expected:
  // gathering stops at a fatal step. In the last case it goes on, and the three errors arrive in
  // the order of the steps.
  const std::vector<Case> cases = {
      {"all well", [](FakeReader&) {}, true, {}},
      {"identity fails",
       [](FakeReader& f) { f.host_info.Set(Fail("uname: bad address")); },
       false,
       {"Error getting host identification: uname: bad address"}},
      {"no host name",
       [](FakeReader& f) { f.host_info.Set(hs::HostInfoStat{.os = "linux"}); },
       false,
       {"could not read the host name"}},
      {"no system name, kernel or CPU",
       [](FakeReader& f) {
         f.host_info.Set(hs::HostInfoStat{.hostname = "web-1"});
         f.cpu_info.Set(Fail("read failed"));
       },
       true,
       {"could not read the operating-system name", "could not read the kernel version",
        "Error getting CPU: unable to get cpu. Error: read failed"}},
  };
  for (const auto& c : cases) {
    auto fake = ScriptedHost();
    c.script(*fake);
    Quiet q(fake);
    // Without retries, the metadata service that is down does not slow each case.
    Gathered g = hostInfo(q.src, HostInfoOptions{.AWSMaxRetries = 0});
    EXPECT_EQ(g.record.has_value(), c.record) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : g.errors) errors.push_back(e.Text());
    // "all well" expects no errors although Docker and EC2 information are both missing: their
    // absence is normal and is logged, as checked further down, not reported as an error.
    EXPECT_EQ(errors, c.errors) << c.name;
  }

  auto fake = ScriptedHost();
  Quiet q(fake);
  auto sink = pkg::log::CaptureForTest();
  Gathered g = hostInfo(q.src, HostInfoOptions{.AWSMaxRetries = 0, .PsutilTimeout = 7s});
  ASSERT_TRUE(g.record);
  EXPECT_EQ(g.record->HostName, "web-1");
  EXPECT_EQ(g.record->Distro, "debian 12");
  EXPECT_EQ(g.record->CPU, "m,6,85,1,2,2000.00");
  EXPECT_FALSE(g.record->EC2);
  EXPECT_FALSE(g.record->Docker);
  EXPECT_TRUE(g.record->DockerContainerIDs.empty());
  EXPECT_TRUE(sink->Contains(
      "Unable to get Docker information. Agent is not running inside Docker container."));
  EXPECT_TRUE(
      sink->Contains("Unable to get EC2 information. Agent is not running on an EC2 instance."));
  EXPECT_TRUE(sink->Contains(
      "Unable to get Docker containers information. Host is not running any Docker containers."));
  // Each step, and the gathering as a whole, logs its own duration. With a wait of 0ms only
  // records already captured count, which is enough because hostInfo has returned.
  for (const char* step : {"hostInfo", "getMACAddresses", "getIPAddresses", "getEC2Info",
                           "getDockerInfo", "getDockerContainerIDs"}) {
    EXPECT_TRUE(sink->WaitFor(
        [&](const auto& records) {
          for (const auto& r : records) {
            if (r.message.starts_with(std::string(step) + " took ")) return true;
          }
          return false;
        },
        0ms))
        << step;
  }
  // The time-out was set to 7 s. A deadline still more than 6 s away leaves one second for the
  // rest of the gathering and rules out the default of 5 s.
  for (Op op : {Op::kHostInfo, Op::kCPUInfo}) {
    const auto deadline = fake->CallsOf(op).back().deadline;
    EXPECT_GT(deadline, hs::Clock::now() + 6s) << testing::hoststat::OpName(op);
  }

  // Both platform texts empty leave one space.
  fake->host_info.Set(hs::HostInfoStat{.hostname = "h", .os = "linux", .kernel_version = "6"});
  EXPECT_EQ(hostInfo(q.src, HostInfoOptions{.AWSMaxRetries = 0}).record->Distro, " ");
}

TEST(HostInfo, TheRecordOfThisMachine) {
  auto fake_md = FakeMetadata::Start();
  ASSERT_TRUE(fake_md) << fake_md.error().Text();
  // The reader is the real one here, so the host facts come from the machine and are compared with
  // its own commands.
  Quiet q(hs::NewLinuxReader(hs::Roots{}));
  // Replaces the stopped service of Quiet with a running one, so the record must carry an EC2
  // identity.
  q.src.metadata_url = (*fake_md)->URL();
  Gathered g = hostInfo(q.src, HostInfoOptions{});
  ASSERT_TRUE(g.record);
  for (const auto& e : g.errors) ADD_FAILURE() << e.Text();
  const InfoHost& r = *g.record;

  // Gives the first line a command prints, or an empty string when it cannot run or fails. The C
  // locale keeps the output independent of the machine's language.
  auto line = [](const std::vector<std::string>& argv) {
    auto out = testing::process::Run(argv, {.env = {"LC_ALL=C"}});
    return out && out->status == 0 ? out->out.substr(0, out->out.find('\n')) : std::string();
  };
  EXPECT_EQ(r.HostName, line({"hostname"}));
  EXPECT_EQ(r.UnameSysName, "linux");
  EXPECT_EQ(r.UnameVersion, line({"uname", "-r"}));
  // The shell sources the file, so it removes quotes around the values just as os-release intends.
  EXPECT_EQ(r.Distro, line({"sh", "-c", ". /etc/os-release && echo \"$ID $VERSION_ID\""}));

  // The first "processor" block of cpuinfo, read here on its own.
  std::map<std::string, std::string> first;
  int count = 0;
  std::ifstream in("/proc/cpuinfo");
  for (std::string l; std::getline(in, l);) {
    const size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string key = l.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // In "cpu MHz\t\t: 2445.424" the value starts two characters after the colon. A line that ends
    // with the colon, such as "power management:", has no such position and gives an empty value.
    std::string value = colon + 2 <= l.size() ? l.substr(colon + 2) : "";
    if (key == "processor") ++count;
    // Keys are kept only while the first block is read, the first value winning, while count goes
    // on to cover all blocks.
    if (count == 1 && !first.contains(key)) first[key] = value;
  }
  const std::string cores = first.contains("cpu cores") ? first["cpu cores"] : "1";
  const double mhz = first.contains("cpu MHz") ? std::stod(first["cpu MHz"]) : 0;
  // On some architectures cpuinfo has no "cpu MHz" line; the expected text cannot be built from
  // the file there, so the comparison is left out.
  if (first.contains("cpu MHz")) {
    EXPECT_EQ(r.CPU, fmt::format("{},{},{},{},{},{:.2f}", first["model name"], first["cpu family"],
                                 first["model"], count, cores, mhz));
  }
  EXPECT_EQ(r.EC2->InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(r.EC2->AvailabilityZone, "eu-west-1a");
}

// Uses a real engine for the container facts and the scripted host for the rest, and skips when no
// engine is usable.
TEST(HostInfo, TheContainersOfTheEngineAndTheCgroupOfOne) {
  auto* engine = testing::docker::Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto a = engine->Run("zelk-hostinfo-a");
  ASSERT_TRUE(a) << a.error().Text();
  // Started after the first container, so it must come first in the lists below.
  auto b = engine->Run("zelk-hostinfo-b", {"sh", "-c", "sleep 3600"});
  ASSERT_TRUE(b) << b.error().Text();

  Quiet q(ScriptedHost());
  q.src.docker_socket = engine->socket();
  Gathered g = hostInfo(q.src, HostInfoOptions{.AWSMaxRetries = 0});
  ASSERT_TRUE(g.record);
  const InfoHost& r = *g.record;
  // Newest first, as the engine lists them.
  EXPECT_THAT(r.DockerContainerIDs, ElementsAre(*b, *a));
  // The Engine API puts a slash in front of container names; the record holds them without it.
  EXPECT_THAT(r.DockerContainerNames, ElementsAre("zelk-hostinfo-b", "zelk-hostinfo-a"));
  EXPECT_THAT(r.DockerContainerImages,
              ElementsAre(testing::docker::Engine::kImage, testing::docker::Engine::kImage));

  // The agent inside a container finds its own identifier in its cgroup file.
  auto pid = engine->Docker({"inspect", "-f", "{{.State.Pid}}", *a});
  ASSERT_TRUE(pid) << pid.error().Text();
  // Reads the container's cgroup file through its process on the host, which stands in for an
  // agent reading its own.
  auto own = getDockerInfo("/proc/" + *pid + "/cgroup");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->ContainerID, *a);

  // A container that stopped is no longer listed.
  ASSERT_TRUE(engine->Remove(*b));
  auto client = pkg::docker::Client::New({.socket = engine->socket()});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_THAT(*getDockerContainerIDs(**client), ElementsAre(*a));
  // An identifier that is no longer running is passed over without an error, and the names of the
  // others are still returned.
  EXPECT_THAT(*getDockerContainerNames(**client, {*a, *b}), ElementsAre("zelk-hostinfo-a"));
  // No identifiers asked for means no images, not the images of every container.
  EXPECT_TRUE(getDockerContainerImages(**client, {})->empty());
  ASSERT_TRUE(engine->Remove(*a));
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::hostinfo
