/*
 * Tests the client against a local fake server and the record codecs against literal JSON. The
 * client tests go through FetchSnapshot, which covers creating the client, the request, the checks
 * on the answer and the decoding. The record tests skip HTTP: they decode a text and compare what
 * Encode writes back, which shows the members that survive and how absent ones appear.
 */
#include "plugins/zelk-plugin-collector-mesos/mesos/client/client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/support/free_port.h"

namespace zelk::plugins::mesos::client {
namespace {

namespace fakehttp = ::zelk::testing::fakehttp;
using Snapshot = std::map<std::string, double>;

std::string HostOf(const fakehttp::Server& s) { return s.URL().substr(7); }

TEST(MesosClient, FetchFailuresNameTheirCause) {
  struct Case {
    std::string name;
    fakehttp::Response answer;
    std::string want;  // the error's beginning
  };
  // Only the beginning of each error is compared, which leaves the decoder free in the rest of its
  // wording. The status case has a valid JSON body, so it fails on the code alone.
  const std::vector<Case> cases = {
      {"status", {.status = 503, .body = "{}"}, "fetch error: 503"},
      {"text value", {.body = R"({"a":"x"})"}, R"(unmarshal error: {"a":"x"}: json: )"},
      {"object value", {.body = R"({"a":{"b":1}})"}, R"(unmarshal error: {"a":{"b":1}}: json: )"},
      {"not JSON", {.body = "<html>"}, "unmarshal error: <html>: invalid character '<'"},
  };
  for (const Case& c : cases) {
    auto server = fakehttp::Server::Start([&](const fakehttp::Request&) { return c.answer; });
    ASSERT_TRUE(server) << server.error().Text();
    // The capture starts before the fetch, otherwise the entry written during it would be missed.
    auto sink = pkg::log::CaptureForTest();
    auto got = FetchSnapshot(HostOf(**server), std::chrono::seconds(5));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << c.name << ": " << got.error().Text();
    // Logged where it arose, once.
    EXPECT_EQ(sink->WithMessage(got.error().Text()).size(), 1u) << c.name;
    // Exactly one request arrived, so a failed fetch is not repeated.
    ASSERT_EQ((*server)->Requests().size(), 1u);
    EXPECT_EQ((*server)->Requests()[0].method, "GET");
    EXPECT_EQ((*server)->Requests()[0].target, "/metrics/snapshot");
  }
  // Nothing listens: the transport's failure, unchanged.
  auto refused = FetchSnapshot("127.0.0.1:" + std::to_string(testing::support::FreePort()),
                               std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().Text().starts_with("fetch error")) << refused.error().Text();
  EXPECT_FALSE(refused.error().Text().empty());
}

// The server accepts the request and never answers, so only the 200 ms limit can end the call. The
// test checks that it fails, not how long it took or what the error says.
TEST(MesosClient, SilentPeerIsBoundedByTheTimeout) {
  auto server = fakehttp::Server::Start(
      [](const fakehttp::Request&) { return fakehttp::Response{.silent = true}; });
  ASSERT_TRUE(server) << server.error().Text();
  auto got = FetchSnapshot(HostOf(**server), std::chrono::milliseconds(200));
  ASSERT_FALSE(got);
}

TEST(MesosClient, SnapshotNumbers) {
  auto server = fakehttp::Server::Start([](const fakehttp::Request&) {
    return fakehttp::Response{.body = R"({"master/cpus_total":4,"master/uptime_secs":12.5})"};
  });
  ASSERT_TRUE(server) << server.error().Text();
  auto got = FetchSnapshot(HostOf(**server), std::chrono::seconds(5));
  ASSERT_TRUE(got) << got.error().Text();
  // The integer 4 in the document is read into a double just like 12.5.
  EXPECT_EQ(*got, (Snapshot{{"master/cpus_total", 4}, {"master/uptime_secs", 12.5}}));
}

// Decodes without a client, and on failure returns the error in place of whatever records were
// already filled in.
Result<std::vector<Executor>> Executors(std::string_view text) {
  std::vector<Executor> out;
  if (auto r = pkg::json::Decode(text, out, ExecutorsCodec()); !r) return Unexpected(r.error());
  return out;
}

// The input mixes known members with "bogus" ones at several depths, and adds a "container_id".
// None of these may come back from Encode, while the nested perf, traffic control and SNMP groups
// must.
TEST(MesosRecords, StatisticsKeepExactlyTheirMembers) {
  auto got = Executors(R"([{"executor_id":"e1","executor_name":"n","framework_id":"f",
      "source":"s","container_id":"c","statistics":{"timestamp":1.5,"cpus_limit":2,
      "mem_rss_bytes":1073741824,"processes":3,"bogus":true,
      "perf":{"timestamp":1,"duration":2,"cycles":7,"bogus":1},
      "net_traffic_control_statistics":[{"id":"bw","bytes":10,"bogus":1}],
      "net_snmp_statistics":{"ip_stats":{"InReceives":5},"udp_stats":{"NoPorts":-1}}}},
      {"executor_id":"e2"}])");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  const Executor& e = (*got)[0];
  EXPECT_EQ(e.ID, "e1");
  ASSERT_TRUE(e.Statistics);
  EXPECT_EQ(e.Statistics->mem_rss_bytes, uint64_t{1} << 30);
  // A statistic missing from the document stays unset instead of becoming 0, which is why Encode
  // can leave it out.
  EXPECT_FALSE(e.Statistics->cpus_user_time_secs);
  const nlohmann::json want = nlohmann::json::parse(R"({"executor_id":"e1","executor_name":"n",
      "framework_id":"f","source":"s","statistics":{"timestamp":1.5,"cpus_limit":2.0,
      "mem_rss_bytes":1073741824,"processes":3,"perf":{"timestamp":1.0,"duration":2.0,"cycles":7},
      "net_traffic_control_statistics":[{"id":"bw","bytes":10}],
      "net_snmp_statistics":{"ip_stats":{"InReceives":5},"udp_stats":{"NoPorts":-1}}}})");
  EXPECT_EQ(Encode(e), want) << Encode(e).dump();
  // No statistics: nothing written for them.
  EXPECT_EQ(Encode((*got)[1]), nlohmann::json::parse(R"({"executor_id":"e2","executor_name":"",
      "framework_id":"","source":""})"));
}

// Covers a fraction and a negative number for a byte count, text for a number, and bad values
// inside nested groups. The process count 4294967296 is 2 to the power of 32, one more than 32
// unsigned bits can hold.
TEST(MesosRecords, MembersOfTheWrongTypeSpoilTheDocument) {
  for (const char* stats : {R"({"mem_rss_bytes":1.5})", R"({"mem_rss_bytes":-1})",
                            R"({"processes":4294967296})", R"({"cpus_limit":"2"})",
                            R"({"perf":{"cycles":-2}})", R"({"net_snmp_statistics":{"tcp_stats":
                            {"CurrEstab":0.5}}})"}) {
    // A valid record stands in front of the bad one, which shows that a single wrong member
    // rejects the entire list and not just its own executor.
    auto got = Executors(std::string(R"([{"executor_id":"ok"},{"executor_id":"e","statistics":)") +
                         stats + "}]");
    EXPECT_FALSE(got) << stats;
  }
}

// Unlike the executor's statistics, a framework's members are written even when the document lacks
// them. The missing "offered_resources" and the null "resources" both come out as null.
TEST(MesosRecords, FrameworksWriteEveryMember) {
  Frameworks f;
  ASSERT_TRUE(pkg::json::Decode(R"({"frameworks":[{"id":"f1","name":"m","active":true,
      "hostname":"h","resources":null,"used_resources":{"cpus":0.5,"gpus":1,"extra":2}}],
      "completed_frameworks":[{"id":"old"}]})",
                                f, FrameworksCodec()));
  // The entry under "completed_frameworks" is not counted among the active ones. As an assertion
  // this also guards the index that follows.
  ASSERT_EQ(f.ActiveFrameworks.size(), 1u);
  // Resources that are present are filled up with zeros: "disk" and "mem" were not given and
  // appear as 0.0, while the unknown "extra" disappears.
  EXPECT_EQ(Encode(f.ActiveFrameworks[0]), nlohmann::json::parse(R"({"id":"f1","name":"m",
      "active":true,"offered_resources":null,"resources":null,
      "used_resources":{"cpus":0.5,"disk":0.0,"mem":0.0,"gpus":1.0}})"));
}

}  // namespace
}  // namespace zelk::plugins::mesos::client
