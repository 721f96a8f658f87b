// The cache: the refresher's first gathering and its refreshes, Info's wait, and the refresher's
// end with the cache.
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/hostinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "pkg/hoststat/hoststat.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "testing/hoststat/fake_reader.h"
#include "testing/instancemeta/fake_metadata.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::nuvalto::hostinfo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace hs = pkg::hoststat;
using testing::hoststat::FakeReader;
using testing::hoststat::Op;
using testing::instancemeta::FakeMetadata;
using testing::support::Eventually;

// A host whose identity and CPU reads succeed; the name tells records apart as tests change it.
std::shared_ptr<FakeReader> ScriptedHost(std::string name = "web-1") {
  auto fake = std::make_shared<FakeReader>();
  fake->host_info.Set(hs::HostInfoStat{.hostname = std::move(name),
                                       .os = "linux",
                                       .platform = "debian",
                                       .platform_version = "12",
                                       .kernel_version = "6.1.0-18-amd64"});
  fake->cpu_info.Set(std::vector<hs::CPUInfoStat>{
      {.cpu = 0, .model_name = "m", .family = "6", .model = "85", .cores = 2, .mhz = 2000}});
  return fake;
}

// A cache on a scripted host, with the fake metadata service and no Engine.
struct Fixture {
  testing::support::TempDir dir;
  std::shared_ptr<FakeReader> fake = ScriptedHost();
  std::unique_ptr<FakeMetadata> md;

  // A failed start is thrown because GoogleTest's ASSERT macros cannot be used in a constructor.
  Fixture() {
    auto started = FakeMetadata::Start();
    if (!started) throw std::runtime_error(started.error().Text());
    md = std::move(*started);
  }

  // The default of one hour means that no refresh happens during a test. The poll of 20 ms lets a
  // failing Info give up after about 11 × 20 = 220 ms.
  CacheSettings Settings(std::chrono::nanoseconds refresh = 1h) {
    CacheSettings s;
    s.refresh_interval = refresh;
    s.info_poll = 20ms;
    // Shared with the cache, so a test can change the answers and count the calls while the
    // refresher runs.
    s.reader = fake;
    s.cgroup_path = dir.Write("cgroup", "0::/\n");
    s.sys_class_net = "/sys/class/net";
    s.docker_socket = dir.File("no-engine.sock");
    s.metadata_url = md->URL();
    return s;
  }
};

TEST(CachedHostInfo, InfoWithoutARecordFailsAfterElevenChecks) {
  // The default poll: 11 checks 250 ms apart.
  Fixture f;
  // Start is not called, so no record can appear and Info has to use up its checks.
  auto idle = NewCachedHostInfo(f.Settings());
  const auto start = std::chrono::steady_clock::now();
  auto info = idle->Info();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "Host information not gathered yet");
  // Default settings but for the sources: the poll is 250 ms.
  CacheSettings defaults = f.Settings();
  defaults.info_poll = CacheSettings{}.info_poll;
  auto slow = NewCachedHostInfo(defaults);
  const auto slow_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->Info());
  const auto slow_waited = std::chrono::steady_clock::now() - slow_start;
  // sleep_for blocks for at least the time given and a sleep follows each of the 11 checks, so
  // 2750 ms is a firm lower bound. The upper one leaves room for a slow machine.
  EXPECT_GE(slow_waited, 2750ms);
  EXPECT_LT(slow_waited, 5s);
  EXPECT_GE(waited, 220ms);

  // A first gathering that gives no record (the host name cannot be read) leaves Info failing.
  f.fake->host_info.Set(hs::HostInfoStat{});
  auto nameless = NewCachedHostInfo(f.Settings());
  nameless->Start(1s, 0, 5s);
  // Makes sure the refresher has reached the host before Info is asked, so the failure is not just
  // that of an idle cache.
  ASSERT_TRUE(Eventually([&] { return f.fake->Calls(Op::kHostInfo) >= 1; }, 10s));
  EXPECT_EQ(nameless->Info().error().Text(), "Host information not gathered yet");
}

TEST(CachedHostInfo, StartGathersAndInfoWaitsForTheFirstRecord) {
  Fixture f;
  auto sink = pkg::log::CaptureForTest();
  // Holds the first gathering inside its host read until ReleaseAll, so Info certainly starts with
  // no record.
  f.fake->Stall(Op::kHostInfo);
  auto cache = NewCachedHostInfo(f.Settings());
  cache->Start(1s, 0, 7s);
  cache->Start(1s, 0, 7s);  // one refresher only
  ASSERT_TRUE(f.fake->WaitStalled(Op::kHostInfo, 1, 10s));
  // Released after 50 ms, well within the 220 ms Info is ready to wait, so Info must pick the
  // record up at one of its later checks.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    f.fake->ReleaseAll();
  });
  auto info = cache->Info();
  release.join();
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ((*info)->HostName, "web-1");
  EXPECT_EQ((*info)->EC2->InstanceID, "i-0123456789abcdef0");
  // A second refresher would have made a second read. The one-hour interval rules out a refresh as
  // its source.
  EXPECT_EQ(f.fake->Calls(Op::kHostInfo), 1u);
  // Start asked for 7 s. More than 5 s remaining leaves two seconds for the test so far and could
  // not come from the default time-out of 5 s.
  EXPECT_GT(f.fake->CallsOf(Op::kHostInfo)[0].deadline, hs::Clock::now() + 5s);
  // The message is logged after the record is stored, so Info can return before it appears.
  ASSERT_TRUE(sink->WaitForMessage("initialized host information", 10s));
  auto init = sink->WithMessage("initialized host information");
  EXPECT_EQ(pkg::value::Sprint(init[0].fields.at("_module")), "host_info");
  EXPECT_EQ(pkg::value::Sprint(init[0].fields.at("block")), "MonitorHostInfo");
  EXPECT_THAT(pkg::value::Sprint(init[0].fields.at("host_info")),
              HasSubstr("Host Information: \nHostname: web-1\n"));
  EXPECT_TRUE(sink->WaitFor(
      [](const auto& records) {
        for (const auto& r : records) {
          if (r.message.starts_with("Info took ")) return true;
        }
        return false;
      },
      0ms));
}

TEST(CachedHostInfo, RefreshesKeepTheCloudIdentityAndDropRecordsWithErrors) {
  Fixture f;
  auto sink = pkg::log::CaptureForTest();
  auto cache = NewCachedHostInfo(f.Settings(30ms));
  cache->Start(1s, 0, 5s);
  auto first = cache->Info();
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE((*first)->EC2);

  // The metadata service goes away: the next records are new, the cloud identity the old one.
  f.md->Stop();
  f.fake->host_info.Set(
      hs::HostInfoStat{.hostname = "web-2", .os = "linux", .kernel_version = "6.1.0"});
  // The change shows only after a later refresh. Until then Info returns the older record, so the
  // result can be dereferenced on each try.
  ASSERT_TRUE(Eventually([&] { return (*cache->Info())->HostName == "web-2"; }, 10s));
  auto second = *cache->Info();
  // This refresh could not read the metadata, so the EC2 data here was carried over from the first
  // record.
  ASSERT_TRUE(second->EC2);
  EXPECT_EQ(second->EC2->InstanceID, "i-0123456789abcdef0");
  EXPECT_EQ(second->EC2->InstanceType, "t3.micro");
  ASSERT_TRUE(sink->WaitForMessage("refreshed host information", 10s));
  // ... and the request bodies keep their ec2_* members.
  HostMetadata md;
  ASSERT_TRUE(SetHostInformation(md, "", second.get()));
  pkg::json::Writer w;
  WriteHostMetadata(w, md);
  EXPECT_THAT(*std::move(w).Finish(),
              HasSubstr(R"({"ec2_instance_id":"i-0123456789abcdef0","ec2_instance_type":)"
                        R"("t3.micro","ec2_availability_zone":"eu-west-1a","host_hostname":)"
                        R"("web-2",)"));

  // A refresh with any error keeps the whole old record.
  f.fake->host_info.Set(hs::HostInfoStat{.hostname = "web-3", .os = "linux"});
  // The kernel version is missing, which is not fatal: gathering still gives a record for web-3,
  // but its error is enough for the refresh to discard it.
  ASSERT_TRUE(sink->WaitForMessage("unable to refresh host information.", 10s));
  auto kept = sink->WithMessage("unable to refresh host information.");
  // Info level, because the web-2 record can still be served.
  EXPECT_EQ(kept[0].level, pkg::log::Level::kInfo);
  EXPECT_EQ(pkg::value::Sprint(kept[0].fields.at("err")), "[could not read the kernel version]");
  EXPECT_EQ((*cache->Info())->HostName, "web-2");

  // The service is back with another identity: the new one is taken.
  f.md->Set("instance-id", "i-0fedcba");
  // The cache took the URL when it was built, so the service has to return at the same address.
  // The new identity is set beforehand, so no refresh can read the old one from it.
  ASSERT_TRUE(f.md->Restart());
  f.fake->host_info.Set(
      hs::HostInfoStat{.hostname = "web-4", .os = "linux", .kernel_version = "6.1.0"});
  ASSERT_TRUE(Eventually([&] { return (*cache->Info())->HostName == "web-4"; }, 10s));
  // Waited for separately, since a refresh whose metadata read fails still carries the old
  // identity over.
  ASSERT_TRUE(Eventually([&] { return (*cache->Info())->EC2->InstanceID == "i-0fedcba"; }, 10s));
}

TEST(CachedHostInfo, AFirstRecordWithErrorsIsKeptUntilARefreshSucceeds) {
  Fixture f;
  auto sink = pkg::log::CaptureForTest();
  // A failed CPU read is not fatal, so the first gathering gives a record with an empty CPU text.
  // MonitorHostInfo stores it, whereas a refresh would have dropped it.
  f.fake->cpu_info.Set(Fail("read failed"));
  auto cache = NewCachedHostInfo(f.Settings(30ms));
  cache->Start(1s, 0, 5s);
  auto first = cache->Info();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ((*first)->CPU, "");
  f.fake->cpu_info.Set(std::vector<hs::CPUInfoStat>{{.cpu = 0, .model_name = "m", .cores = 1}});
  // Family and model were not set and stay empty between the commas; then come one entry, one core
  // and 0 MHz with two decimals.
  ASSERT_TRUE(Eventually([&] { return (*cache->Info())->CPU == "m,,,1,1,0.00"; }, 10s));
}

TEST(CachedHostInfo, ARefreshWithoutAnyRecordLogsAtErrorLevel) {
  Fixture f;
  auto sink = pkg::log::CaptureForTest();
  f.fake->host_info.Set(Fail("uname: bad address"));
  auto cache = NewCachedHostInfo(f.Settings(30ms));
  cache->Start(1s, 0, 5s);
  // This message comes from a refresh, not from the first gathering, so the short interval is
  // needed to see it.
  ASSERT_TRUE(sink->WaitForMessage("unable to refresh host information.", 10s));
  auto failed = sink->WithMessage("unable to refresh host information.");
  // No record has ever been stored, so there is nothing older to serve and the level is error.
  EXPECT_EQ(failed[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(failed[0].fields.at("err")),
            "[Error getting host identification: uname: bad address]");
}

TEST(CachedHostInfo, TheRefresherEndsWithTheCache) {
  Fixture f;
  // Asleep for an hour between refreshes.
  {
    auto cache = NewCachedHostInfo(f.Settings(1h));
    cache->Start(1s, 0, 5s);
    // Waits until the first gathering has stored its record, so the refresher is at or near its
    // hour-long sleep.
    ASSERT_TRUE(cache->Info());
    const auto start = std::chrono::steady_clock::now();
    // Drops the only reference, so the destructor runs here, and the time measured includes
    // joining the thread.
    cache.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // Inside a gathering that retries a metadata service that is down: the retries end too.
  f.md->Stop();
  {
    auto cache = NewCachedHostInfo(f.Settings(1h));
    // With a million retries the gathering could not end by itself within the limit below, so a
    // quick end must come from the stop request.
    cache->Start(200ms, 1000000, 5s);
    // Gives the refresher time to get into the metadata retries before the cache goes away.
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    cache.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // No thread of the caches reads the host any more.
  const size_t calls = f.fake->TotalCalls();
  std::this_thread::sleep_for(100ms);
  // Destruction joins the threads, so the count has to stay where it was; a refresher left behind
  // could raise it.
  EXPECT_EQ(f.fake->TotalCalls(), calls);
}

TEST(CachedHostInfo, LaterStartsChangeTheOptionsOfTheNextGathering) {
  Fixture f;
  auto cache = NewCachedHostInfo(f.Settings(30ms));
  cache->Start(1s, 0, 5s);
  ASSERT_TRUE(cache->Info());
  // The refresher already runs, so this call only replaces the options.
  cache->Start(1s, 0, 60s);
  // The first options allow at most 5 s, so a deadline more than 50 s ahead can only come from a
  // gathering that used the new 60 s. The latest call is looked at again on each try.
  ASSERT_TRUE(Eventually(
      [&] { return f.fake->CallsOf(Op::kHostInfo).back().deadline > hs::Clock::now() + 50s; },
      10s));
}

}  // namespace
}  // namespace zelk::plugins::nuvalto::hostinfo
