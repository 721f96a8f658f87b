// Every reader on a running container of the test program's own dockerd, reading this machine's
// cgroup (version 1) hierarchies, /proc and the Engine's storage folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/stringutils/stringutils.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/cgroupfs/cgroupfs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"
#include "testing/docker/engine.h"
#include "testing/support/eventually.h"

namespace zelk::plugins::docker::collector::statistics::types {
namespace {

using testing::docker::Engine;
using testing::support::Eventually;

// The container's folder under `controller`, found as the statistics refresh finds it.
Result<std::string> GroupFolder(const std::string& controller, const Options& in) {
  auto host = collector::mount::FindCgroupMountpoint("/proc", controller);
  if (!host) return Fail(host.error());
  auto folder =
      collector::mount::FindControllerMountpoint(controller, std::to_string(in.PID), "/proc");
  if (!folder) return Fail(folder.error());
  if (!std::filesystem::exists(*folder)) return pkg::paths::Join(*host, "docker", in.ContainerID);
  return folder;
}

std::string Read(const std::string& path) {
  auto text = collector::fs::StdLib::Shared()->ReadFile(path);
  return text ? std::string(pkg::stringutils::TrimSpace(*text)) : "<" + text.error().Text() + ">";
}

TEST(DockerReadersLiveTest, ReadEveryGroupOfARunningContainer) {
  Engine* engine = Engine::Shared();
  if (!engine->usable()) GTEST_SKIP() << engine->why();
  auto id = engine->Run("zelk-readers-live", {"/bin/busybox", "nc", "-l", "-p", "8080"});
  ASSERT_TRUE(id) << id.error().Text();
  auto pid = engine->Docker({"inspect", "-f", "{{.State.Pid}}", *id});
  ASSERT_TRUE(pid) << pid.error().Text();
  auto driver = engine->Docker({"inspect", "-f", "{{.GraphDriver.Name}}", *id});
  ASSERT_TRUE(driver) << driver.error().Text();
  auto root = engine->Docker({"info", "-f", "{{.DockerRootDir}}"});
  ASSERT_TRUE(root) << root.error().Text();

  Options in;
  in.StorageDriver = *driver;
  in.ContainerID = *id;
  in.PID = std::stoll(*pid);
  in.ProcFS = "/proc";
  in.RootDir = *root;
  Statistics s =
      NewStatistics(collector::fs::StdLib::Shared(), collector::mount::MountLib::Shared());
  StatsJSON sample;
  sample.cpu_stats.throttling_data.periods = 3;

  {
    auto folder = GroupFolder("cpu", in);
    ASSERT_TRUE(folder) << folder.error().Text();
    in.CGroupPath = *folder;
    ASSERT_TRUE(s.CPU.FillStats(in, sample));
    EXPECT_EQ(std::to_string(s.CPU.CPUShares), Read(*folder + "/cpu.shares"));
    EXPECT_EQ(s.CPU.ThrottlingData.NrPeriods, 3u);
  }
  {
    auto folder = GroupFolder("cpuset", in);
    ASSERT_TRUE(folder) << folder.error().Text();
    in.CGroupPath = *folder;
    ASSERT_TRUE(s.CPUSet.FillStats(in, sample));
    EXPECT_FALSE(s.CPUSet.CPUs.empty());
    EXPECT_EQ(s.CPUSet.CPUs, Read(*folder + "/cpuset.cpus"));
    EXPECT_EQ(s.CPUSet.Mems, Read(*folder + "/cpuset.mems"));
  }
  {
    auto folder = GroupFolder("memory", in);
    ASSERT_TRUE(folder) << folder.error().Text();
    in.CGroupPath = *folder;
    auto r = s.Memory.FillStats(in, sample);
    if (std::filesystem::exists(*folder + "/memory.memsw.limit_in_bytes")) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(std::to_string(s.Memory.SwapUsage.Limit),
                Read(*folder + "/memory.memsw.limit_in_bytes"));
      EXPECT_EQ(std::to_string(s.Memory.KernelUsage.Limit),
                Read(*folder + "/memory.kmem.limit_in_bytes"));
    } else {
      // A host without swap accounting.
      ASSERT_FALSE(r);
      EXPECT_TRUE(s.Memory.fileSystem->IsNotExist(r.error())) << r.error().Text();
      EXPECT_EQ(s.Memory.SwapUsage.Limit, 0u);
      EXPECT_EQ(s.Memory.KernelUsage.Limit, 0u);
    }
  }
  {
    auto folder = GroupFolder("hugetlb", in);
    if (folder) {
      in.CGroupPath = *folder;
      ASSERT_TRUE(s.HugeTLB.FillStats(in, sample));
      EXPECT_FALSE(s.HugeTLB.TLBs->empty());
    } else {
      // These machines mount no hugetlb hierarchy: the refresh never reaches the reader.
      EXPECT_EQ(folder.error().Text(), "cgroup {hugetlb} mountpoint not found");
    }
  }
  in.CGroupPath.clear();
  ASSERT_TRUE(s.BlkIO.FillStats(in, sample));
  ASSERT_TRUE(s.Network.FillStats(in, sample));
  ASSERT_EQ(s.Network.Interfaces.size(), 1u);
  EXPECT_EQ(s.Network.Interfaces[0].Name, "total");

  // The container's one listening socket, seen through its own socket tables.
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(s.Connection.FillStats(in, sample));
    return s.Connection.TCP.Listen + s.Connection.TCP6.Listen == 1;
  }));
  EXPECT_EQ(s.Connection.TCP.Established + s.Connection.TCP6.Established, 0u);

  auto sink = pkg::log::CaptureForTest();
  auto fs = s.Filesystem.FillStats(in, sample);
  if (in.StorageDriver == "overlay2" || in.StorageDriver == "overlay" ||
      in.StorageDriver == "aufs") {
    ASSERT_TRUE(fs) << fs.error().Text();
    EXPECT_TRUE(sink->Contains("The user layer id has been read successfully"));
    EXPECT_FALSE(sink->Contains("Could not get user layer id"));
  } else {
    ASSERT_FALSE(fs);
    EXPECT_EQ(fs.error().Text(), "filesystem stats for storage driver " + in.StorageDriver +
                                     " have not been supported yet");
  }
  EXPECT_TRUE(engine->Remove(*id));
}

}  // namespace
}  // namespace zelk::plugins::docker::collector::statistics::types
