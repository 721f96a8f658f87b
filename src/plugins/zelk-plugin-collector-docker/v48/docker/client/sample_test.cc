/*
 * Feeds `DecodeSample` literal JSON texts and checks both sides of its contract. One long document
 * checks that known fields land in their places while unknown ones are passed over at several
 * depths. A table of short texts checks that one bad value, or broken JSON, fails the whole text.
 * A last case pins the exact wording of a mismatch error.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/client/sample.h"

#include <gtest/gtest.h>

namespace zelk::plugins::docker::client {
namespace {

// A document as the Engine writes it, cut to one entry per list, with keys the sample does not
// hold (whole objects and lists among them) left in.
constexpr char kSample[] = R"({
  "read": "2026-12-29T08:00:01.5Z", "preread": "2026-12-29T08:00:00.5Z",
  "pids_stats": {"current": 3, "limit": 7},
  "blkio_stats": {"io_service_bytes_recursive": [{"major": 8, "minor": 0, "op": "Read",
                  "value": 4096}], "io_serviced_recursive": null, "unknown_list": [[1, 2], {}]},
  "num_procs": 0,
  "storage_stats": {"read_size_bytes": 11},
  "cpu_stats": {"cpu_usage": {"total_usage": 18446744073709551615, "percpu_usage": [1, 2, null],
                "usage_in_kernelmode": 5, "usage_in_usermode": 6},
                "system_cpu_usage": 1000, "online_cpus": 4,
                "throttling_data": {"periods": 1, "throttled_periods": 2, "throttled_time": 3}},
  "precpu_stats": {"cpu_usage": {"total_usage": 9}, "system_cpu_usage": 900, "online_cpus": 4},
  "memory_stats": {"usage": 1024, "max_usage": 2048, "limit": 67108864, "failcnt": 1,
                   "stats": {"cache": 10, "rss": 20, "weird_new_counter": 30}},
  "name": "/web", "id": "abc",
  "networks": {"eth0": {"rx_bytes": 100, "tx_bytes": 50, "endpoint_id": "e", "future": {"x": 1}}},
  "future_section": {"deep": [{"a": true, "b": 1.5, "c": -1}]}
})";

// The unknown keys in `kSample` sit at the root, inside `blkio_stats` and inside a network. Known
// fields that follow them, such as `num_procs` after `unknown_list`, are read correctly only if
// each skipped object and list pops exactly the frames it pushed.
TEST(DecodeSample, ReadsEveryFieldTheSampleHoldsAndSkipsTheRest) {
  auto s = DecodeSample(kSample);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->read, "2026-12-29T08:00:01.5Z");
  EXPECT_EQ(s->name, "/web");
  EXPECT_EQ(s->id, "abc");
  EXPECT_EQ(s->pids_stats.current, 3u);
  EXPECT_EQ(s->pids_stats.limit, 7u);
  ASSERT_EQ(s->blkio_stats.io_service_bytes_recursive.size(), 1u);
  const auto& e = s->blkio_stats.io_service_bytes_recursive[0];
  EXPECT_EQ(e.major, 8u);
  EXPECT_EQ(e.minor, 0u);
  EXPECT_EQ(e.op, "Read");
  EXPECT_EQ(e.value, 4096u);
  // The document has null for this list, which leaves it as it was: empty.
  EXPECT_TRUE(s->blkio_stats.io_serviced_recursive.empty());
  EXPECT_EQ(s->storage_stats.read_size_bytes, 11u);
  // The largest 64-bit value must come through digit for digit; a detour through a double would
  // round it to 2^64.
  EXPECT_EQ(s->cpu_stats.cpu_usage.total_usage, 18446744073709551615u);
  // The null in third place counts as 0 and is not left out, so the list keeps its length of
  // three.
  EXPECT_EQ(s->cpu_stats.cpu_usage.percpu_usage, (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(s->cpu_stats.cpu_usage.usage_in_kernelmode, 5u);
  EXPECT_EQ(s->cpu_stats.cpu_usage.usage_in_usermode, 6u);
  EXPECT_EQ(s->cpu_stats.system_cpu_usage, 1000u);
  EXPECT_EQ(s->cpu_stats.online_cpus, 4u);
  EXPECT_EQ(s->cpu_stats.throttling_data.throttled_time, 3u);
  EXPECT_EQ(s->precpu_stats.cpu_usage.total_usage, 9u);
  EXPECT_EQ(s->precpu_stats.system_cpu_usage, 900u);
  EXPECT_EQ(s->memory_stats.usage, 1024u);
  EXPECT_EQ(s->memory_stats.max_usage, 2048u);
  EXPECT_EQ(s->memory_stats.limit, 67108864u);
  EXPECT_EQ(s->memory_stats.failcnt, 1u);
  // Memory counters are a free map, so an unfamiliar name is kept here, whereas an unknown key in
  // the fixed records is skipped.
  EXPECT_EQ(s->memory_stats.stats, (std::map<std::string, uint64_t>{
                                       {"cache", 10}, {"rss", 20}, {"weird_new_counter", 30}}));
  ASSERT_EQ(s->networks.count("eth0"), 1u);
  EXPECT_EQ(s->networks.at("eth0").rx_bytes, 100u);
  EXPECT_EQ(s->networks.at("eth0").tx_bytes, 50u);
  EXPECT_EQ(s->networks.at("eth0").endpoint_id, "e");
}

// Each text differs from a valid sample in one respect: a number out of range, a scalar, list or
// object in the wrong place, or a text that is cut short, empty or not an object. 4294967296 is
// the smallest number too large for the 32-bit `online_cpus`, and [1, "2"] shows that a good first
// element does not save the list.
TEST(DecodeSample, ValuesThatDoNotFitTheirFieldsFailTheSample) {
  for (const char* text : {
           R"({"pids_stats": {"current": -1}})",
           R"({"pids_stats": {"current": 1.5}})",
           R"({"pids_stats": {"current": "3"}})",
           R"({"pids_stats": []})",
           R"({"cpu_stats": {"online_cpus": 4294967296}})",
           R"({"cpu_stats": {"cpu_usage": {"percpu_usage": [1, "2"]}}})",
           R"({"cpu_stats": {"cpu_usage": {"percpu_usage": {"a": 1}}}})",
           R"({"memory_stats": {"stats": {"rss": true}}})",
           R"({"networks": {"eth0": 1}})",
           R"({"blkio_stats": {"io_time_recursive": [1]}})",
           R"({"read": 5})",
           R"({"pids_stats": 5})",
           R"({"blkio_stats": {"io_time_recursive": "x"}})",
           R"({"cpu_stats": {"cpu_usage": {"percpu_usage": 1}}})",
           R"({"pids_stats": {"current": 1})",
           "",
           "[]",
       }) {
    // Names the text in a failure message, since all cases share one assertion.
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeSample(text));
  }
  // The error names the record and the JSON key, not the path from the root: `PidsStats.current`,
  // without `pids_stats` before it.
  auto e = DecodeSample(R"({"pids_stats": {"current": "3"}})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(),
            "json: cannot unmarshal string into Go struct field PidsStats.current");
}

}  // namespace
}  // namespace zelk::plugins::docker::client
