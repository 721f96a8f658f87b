#include "zelk-plugin-lib/v2/pluginrpc/spare_replies.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>

namespace zelk::plugin_lib::v2::pluginrpc {
namespace {

using ::pluginrpc::CollectResponse;

// A reply whose metrics set every field, texts long enough to live on the heap.
void FillFull(CollectResponse& r, int n) {
  for (int i = 0; i < n; ++i) {
    auto* m = r.add_metric_set();
    auto* e = m->add_namespace_();
    e->set_name("group-name-of-some-length");
    e->set_value("value-" + std::to_string(i) + "-of-some-length");
    e->set_description("a description long enough for the heap");
    m->add_namespace_()->set_value("static");
    m->mutable_value()->set_v_string("a text value long enough for the heap");
    m->mutable_timestamp()->set_sec(1700000000 + i);
    (*m->mutable_tags())["plugin_running_on"] = "host";
    m->set_unit("unit-of-some-length-here");
    m->set_description("metric description long enough");
    m->set_type(::pluginrpc::GAUGE);
  }
  r.add_warnings()->set_message("a warning");
}

// A reply of one bare metric, as the plugin library builds one into a spare reply: the value and
// the time are always set.
// As every conversion to the protocol fills a metric: the tags always set, here to none.
void FillBareMetric(::pluginrpc::Metric* m) {
  std::map<std::string, std::string> no_tags;
  SetTags<false>(*m->mutable_tags(), no_tags);
  m->add_namespace_()->set_value("a");
  m->add_namespace_()->set_value("b");
  m->mutable_value()->set_v_double(0.5);
  m->mutable_timestamp()->set_sec(7);
}

void FillBare(CollectResponse& r) { FillBareMetric(r.add_metric_set()); }

// Takes every reply other tests of this process may have kept, so that the next one kept is the
// next one taken.
std::vector<std::unique_ptr<CollectResponse>> DrainSpareCollectResponses() {
  std::vector<std::unique_ptr<CollectResponse>> drained;
  for (size_t i = 0; i < kSpareCollectResponses; ++i) drained.push_back(TakeSpareCollectResponse());
  return drained;
}

TEST(SpareRepliesTest, AKeptReplyComesBackEmptyAndRefillsToTheSameBytes) {
  const auto drained = DrainSpareCollectResponses();

  CollectResponse spent;
  FillFull(spent, 50);
  KeepSpareCollectResponse(std::move(spent));
  auto reused = TakeSpareCollectResponse();
  EXPECT_EQ(reused->ByteSizeLong(), 0u);
  EXPECT_EQ(reused->metric_set_size(), 0);
  EXPECT_EQ(reused->warnings_size(), 0);

  FillBare(*reused);
  CollectResponse fresh;
  FillBare(fresh);
  EXPECT_EQ(reused->SerializeAsString(), fresh.SerializeAsString());
  EXPECT_EQ(reused->metric_set(0).timestamp().nsec(), 0);
  EXPECT_EQ(reused->metric_set(0).type(), 0);
  EXPECT_TRUE(reused->metric_set(0).unit().empty());
  EXPECT_TRUE(reused->metric_set(0).tags().empty());
  EXPECT_EQ(reused->metric_set(0).namespace_(0).name(), "");
  EXPECT_EQ(reused->metric_set(0).namespace_(0).description(), "");
}

TEST(SpareRepliesTest, APublishRequestComesBackClearedAndRefillsToTheSameBytes) {
  std::vector<std::unique_ptr<::pluginrpc::PublishRequest>> drained;
  for (size_t i = 0; i < kSpareCollectResponses; ++i) drained.push_back(TakeSparePublishRequest());

  // Filled as the daemon's client fills one, with every field of a metric set.
  CollectResponse full;
  FillFull(full, 20);
  ::pluginrpc::PublishRequest spent;
  spent.set_task_id("task-of-some-length-for-the-heap");
  *spent.mutable_metric_set() = full.metric_set();
  KeepSparePublishRequest(std::move(spent));

  auto reused = TakeSparePublishRequest();
  EXPECT_EQ(reused->ByteSizeLong(), 0u);
  EXPECT_TRUE(reused->task_id().empty());
  EXPECT_EQ(reused->mutable_metric_set()->ClearedCount(), 20);

  reused->set_task_id("t");
  FillBareMetric(reused->add_metric_set());
  ::pluginrpc::PublishRequest fresh;
  fresh.set_task_id("t");
  FillBareMetric(fresh.add_metric_set());
  EXPECT_EQ(reused->SerializeAsString(), fresh.SerializeAsString());
  EXPECT_TRUE(reused->metric_set(0).tags().empty());
  EXPECT_TRUE(reused->metric_set(0).unit().empty());
}

TEST(SetTagsTest, ReusesTheEntriesOfTheSameKeysAndOtherwiseFillsAnew) {
  using Tags = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Tags held;
    Tags given;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same keys",
       {{"host", "h1"}, {"plugin_running_on", "h1"}},
       {{"host", "h2"}, {"plugin_running_on", "h2"}},
       true},
      {"another key", {{"host", "h1"}, {"dc", "x"}}, {{"host", "h2"}, {"rack", "7"}}, false},
      {"fewer", {{"host", "h1"}, {"dc", "x"}}, {{"host", "h2"}}, false},
      {"more", {{"host", "h1"}}, {{"host", "h2"}, {"dc", "y"}}, false},
      {"none given", {{"host", "h1"}}, {}, false},
      {"none held", {}, {{"host", "h2"}}, false},
  };
  for (bool move : {false, true}) {
    for (const Case& c : cases) {
      ::pluginrpc::Metric m;
      for (const auto& [k, v] : c.held) (*m.mutable_tags())[k] = v;
      const std::string* first = c.held.empty() ? nullptr : &m.tags().begin()->second;
      Tags given = c.given;
      if (move) {
        SetTags<true>(*m.mutable_tags(), given);
      } else {
        SetTags<false>(*m.mutable_tags(), given);
      }
      EXPECT_EQ(Tags(m.tags().begin(), m.tags().end()), c.given) << c.name << " move=" << move;
      if (c.reused) {
        // The entry is the one held before, its value set in place.
        EXPECT_EQ(&m.tags().find(m.tags().begin()->first)->second, first) << c.name;
      }
      // Copying leaves `given` as it was; moving leaves its keys when the entries are reused and
      // nothing when the table is filled anew.
      if (!move) {
        EXPECT_EQ(given, c.given) << c.name;
      } else {
        EXPECT_EQ(given.size(), c.reused ? c.given.size() : 0u) << c.name;
      }
    }
  }
}

// Small tables are matched by walking them, larger ones by lookups: both reuse the entries only
// for the same keys and end holding exactly the given pairs.
TEST(SetTagsTest, TablesOfEverySizeAreSetAlike) {
  using Tags = std::map<std::string, std::string>;
  auto table = [](size_t n, const std::string& value, const std::string& last_key) {
    Tags t;
    for (size_t i = 0; i + 1 < n; ++i) t["tag-" + std::to_string(i)] = value;
    t[last_key] = value;
    return t;
  };
  for (size_t n : {kWalkedTags, kWalkedTags + 1, 3 * kWalkedTags}) {
    for (bool same_keys : {true, false}) {
      ::pluginrpc::Metric m;
      for (const auto& [k, v] : table(n, "old", "last")) (*m.mutable_tags())[k] = v;
      const std::string* entry = &m.tags().at("tag-0");
      const Tags given = table(n, "new", same_keys ? "last" : "other");
      SetTags<false>(*m.mutable_tags(), given);
      EXPECT_EQ(Tags(m.tags().begin(), m.tags().end()), given) << n << " " << same_keys;
      if (same_keys) {
        EXPECT_EQ(&m.tags().at("tag-0"), entry) << n;
      }
    }
  }
}

TEST(SpareRepliesTest, AKeptMetricKeepsItsTagEntriesForTheNextFill) {
  const auto drained = DrainSpareCollectResponses();
  CollectResponse spent;
  FillFull(spent, 1);
  KeepSpareCollectResponse(std::move(spent));
  auto reused = TakeSpareCollectResponse();
  auto* m = reused->add_metric_set();
  ASSERT_EQ(m->tags().size(), 1u);
  const std::string* entry = &m->tags().at("plugin_running_on");
  std::map<std::string, std::string> tags{{"plugin_running_on", "other-host"}};
  SetTags<false>(*m->mutable_tags(), tags);
  EXPECT_EQ(&m->tags().at("plugin_running_on"), entry);
  EXPECT_EQ(m->tags().at("plugin_running_on"), "other-host");
}

// A reply read from the network may carry fields of a newer peer: a kept metric holds none.
TEST(SpareRepliesTest, AKeptMetricDropsTheFieldsOfANewerPeer) {
  const auto drained = DrainSpareCollectResponses();
  ::pluginrpc::Metric bare;
  FillBareMetric(&bare);
  // Field 15 as a varint, which a metric does not have.
  const std::string bytes = bare.SerializeAsString() + std::string("\x78\x01", 2);
  CollectResponse spent;
  auto* received = spent.add_metric_set();
  ASSERT_TRUE(received->ParseFromString(bytes));
  ASSERT_FALSE(received->GetReflection()->GetUnknownFields(*received).empty());
  KeepSpareCollectResponse(std::move(spent));

  auto reused = TakeSpareCollectResponse();
  ASSERT_EQ(reused->mutable_metric_set()->ClearedCount(), 1);
  FillBare(*reused);
  CollectResponse fresh;
  FillBare(fresh);
  EXPECT_EQ(reused->SerializeAsString(), fresh.SerializeAsString());
}

TEST(SpareRepliesTest, ArenaRepliesAndLargeRepliesAreNotKept) {
  const auto drained = DrainSpareCollectResponses();
  google::protobuf::Arena arena;
  auto* on_arena = google::protobuf::Arena::CreateMessage<CollectResponse>(&arena);
  // A warning and no metric: under ThreadSanitizer protobuf's headers give a map field two more
  // members than the prebuilt library knows, and the library's clean-up of a metric (which has a
  // tag map) on an arena then frees the arena's own pointer. Only the reply's arena decides.
  on_arena->add_warnings()->set_message("a warning");
  KeepSpareCollectResponse(std::move(*on_arena));
  CollectResponse large;
  FillFull(large, kSpareCollectResponseMetrics + 1);
  KeepSpareCollectResponse(std::move(large));
  // Nothing was kept, so both of these are new and hold nothing.
  auto a = TakeSpareCollectResponse();
  auto b = TakeSpareCollectResponse();
  // A kept reply still holds the objects of what it held, cleared; a new one holds none.
  for (const auto* r : {a.get(), b.get()}) {
    EXPECT_EQ(r->metric_set_size(), 0);
    EXPECT_EQ(r->metric_set().Capacity(), 0);
    EXPECT_EQ(r->warnings().Capacity(), 0);
    EXPECT_EQ(r->GetArena(), nullptr);
  }
  // The arena's reply is untouched by the refusal.
  ASSERT_EQ(on_arena->warnings_size(), 1);
  EXPECT_EQ(on_arena->warnings(0).message(), "a warning");
}

TEST(SpareRepliesTest, KeepsAtMostItsBound) {
  const auto drained = DrainSpareCollectResponses();
  for (size_t i = 0; i < kSpareCollectResponses + 4; ++i) {
    CollectResponse r;
    FillBare(r);
    KeepSpareCollectResponse(std::move(r));
  }
  std::vector<std::unique_ptr<CollectResponse>> kept;
  for (size_t i = 0; i < kSpareCollectResponses + 4; ++i)
    kept.push_back(TakeSpareCollectResponse());
  // Kept replies held a metric once, so their cleared metric set still holds that object; new
  // ones hold none.
  size_t reused = 0;
  for (auto& k : kept) {
    if (k->mutable_metric_set()->ClearedCount() > 0) ++reused;
  }
  EXPECT_EQ(reused, kSpareCollectResponses);
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::pluginrpc
