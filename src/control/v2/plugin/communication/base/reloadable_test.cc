/*
 * Tests both stores by copying their contents into plain maps and comparing those with what was
 * stored, replaced and removed. The last test has four threads store, remove, copy and walk one
 * store at once.
 */
#include "control/v2/plugin/communication/base/reloadable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::control::v2::plugin::communication::base {
namespace {

using Selectors = std::vector<std::string>;
using CollectorEntries = std::map<std::string, std::pair<std::string, Selectors>>;

// Gathers what the walk reports into a map, so that whole stores can be compared with one
// EXPECT_EQ.
CollectorEntries All(const ReloadableCollector& s) {
  CollectorEntries got;
  s.ForEachLoadParameters(
      [&](const std::string& task, const std::string& config, const Selectors& selectors) {
        got[task] = {config, selectors};
      });
  return got;
}

std::map<std::string, std::string> All(const ReloadablePublisher& s) {
  std::map<std::string, std::string> got;
  s.ForEachLoadParameters(
      [&](const std::string& task, const std::string& config) { got[task] = config; });
  return got;
}

TEST(ReloadableCollectorTest, StoreReplaceRemoveAndCopy) {
  ReloadableCollector s;
  EXPECT_TRUE(All(s).empty());  // nothing is called on an empty store
  s.StoreLoadParameters("t1", R"({"a":1})", {"/x/*"});
  s.StoreLoadParameters("t1", R"({"a":2})", {"/y"});
  s.StoreLoadParameters("t2", "{}", {});
  s.RemoveLoadParameters("unknown");
  EXPECT_EQ(All(s), (CollectorEntries{{"t1", {R"({"a":2})", {"/y"}}}, {"t2", {"{}", {}}}}));

  ReloadableCollector next(&s);
  EXPECT_EQ(All(next), All(s));
  // From here each store changes alone: the copy loses t1 and never sees t3, while the source ends
  // with t1, t2 and t3.
  next.RemoveLoadParameters("t1");
  s.StoreLoadParameters("t3", "{}", {});
  EXPECT_EQ(All(next), (CollectorEntries{{"t2", {"{}", {}}}}));
  EXPECT_EQ(All(s).size(), 3u);
}

TEST(ReloadablePublisherTest, StoreReplaceRemoveAndCopy) {
  ReloadablePublisher s;
  EXPECT_TRUE(All(s).empty());
  s.StoreLoadParameters("t1", "a");
  s.StoreLoadParameters("t1", "b");
  s.StoreLoadParameters("t2", "c");
  s.RemoveLoadParameters("t2");
  // The second removal finds nothing and must change nothing.
  s.RemoveLoadParameters("t2");
  EXPECT_EQ(All(s), (std::map<std::string, std::string>{{"t1", "b"}}));
  ReloadablePublisher next(&s);
  s.RemoveLoadParameters("t1");
  EXPECT_EQ(All(next), (std::map<std::string, std::string>{{"t1", "b"}}));
}

TEST(ReloadableCollectorTest, TasksOfSeveralThreadsAtOnce) {
  ReloadableCollector s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread has ten ids of its own, such as "t0-0" to "t0-9", so threads share the map
        // but never an entry.
        const std::string task = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        s.StoreLoadParameters(task, "{}", {"/a"});
        // An id removed in one round returns ten rounds later. Of the last ten rounds, 192, 195
        // and 198 remove theirs, so seven tasks per thread remain.
        if (i % 3 == 0) s.RemoveLoadParameters(task);
        // Copying while other threads write exercises the constructor's read lock on the source.
        ReloadableCollector copy(&s);
        All(copy);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& [task, params] : All(s)) EXPECT_EQ(params.second, Selectors{"/a"}) << task;
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::base
