#include "control/v2/metric/metric.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace zelk::control::v2::metric {
namespace {

TEST(MetricTest, ViewGivesTheFieldsAndTheFixedParts) {
  Metric m;
  m.Namespace_ = core::metric::Namespace()
                     .AddStaticElements({"zelk", "cpu"})
                     .AddDynamicElement("core", "the core");
  m.Timestamp_ = pkg::timefmt::TimePoint(std::chrono::seconds(10));
  m.Data_ = pkg::value::Value(int64_t{42});
  m.Tags_ = {{"host", "a"}};
  m.Description_ = "load";
  m.Unit_ = "%";

  const core::metric::Metric& view = m;
  EXPECT_EQ(view.Namespace().StringFull(), "/zelk/cpu/[core=*]");
  EXPECT_EQ(view.Timestamp(), m.Timestamp_);
  EXPECT_EQ(view.Data().AsInt(), 42);
  EXPECT_EQ(view.Tags(), m.Tags_.get());
  EXPECT_EQ(view.Description(), "load");
  EXPECT_EQ(view.Unit(), "%");
  EXPECT_EQ(view.Config(), nullptr);
  EXPECT_EQ(view.Version().String(), "0.0.0");
  EXPECT_TRUE(pkg::timefmt::IsZero(view.LastAdvertisedTime()));
}

namespace plib = plugin_lib::v2::internal;

// The library's elements of /zelk/[core=3]/load and the daemon's namespace of the same.
plib::NamespaceElements LibraryElements() {
  return {{"", "zelk", ""}, {"core", "3", "the core"}, {"", "load", ""}};
}
core::metric::Namespace SameNamespace() {
  auto ns =
      core::metric::Namespace().AddStaticElement("zelk").AddDynamicElement("core", "the core");
  ns[1].Value = "3";
  return ns.AddStaticElement("load");
}

TEST(MetricTest, SharedLibraryElementsReadAsTheDaemonsNamespace) {
  Metric m;
  m.ShareElements(LibraryElements());
  EXPECT_TRUE(m.Namespace_.empty());
  const core::metric::Metric& view = m;
  EXPECT_EQ(view.Namespace(), SameNamespace());
  ASSERT_NE(view.HeldNamespace(), nullptr);
  EXPECT_EQ(*view.HeldNamespace(), SameNamespace());
  // Built once and kept with the metric.
  EXPECT_EQ(view.HeldNamespace(), view.HeldNamespace());
  EXPECT_EQ(view.Namespace().StringFull(), "/zelk/[core=3]/load");

  // Copies and moves carry the namespace; the one moved from has none left.
  Metric copy = m;
  EXPECT_EQ(copy.Namespace(), SameNamespace());
  EXPECT_NE(copy.HeldNamespace(), m.HeldNamespace());
  Metric moved = std::move(copy);
  EXPECT_EQ(*moved.HeldNamespace(), SameNamespace());
  EXPECT_TRUE(copy.Namespace().empty());  // NOLINT(bugprone-use-after-move): moved from is empty
  Metric assigned;
  assigned.Namespace_ = core::metric::Namespace().AddStaticElement("old");
  assigned = moved;
  EXPECT_EQ(assigned.Namespace(), SameNamespace());

  // The daemon's own namespace, once set, is the metric's; letting the shared elements go gives
  // the own namespace back too.
  m.Namespace_ = core::metric::Namespace().AddStaticElements({"own", "name"});
  EXPECT_EQ(view.Namespace().String(), "/own/name");
  EXPECT_EQ(view.HeldNamespace(), &m.Namespace_);
  EXPECT_TRUE(m.SharedElements().empty());
  Metric back;
  back.ShareElements(LibraryElements());
  back.ShareElements({});
  EXPECT_TRUE(back.Namespace().empty());
  EXPECT_EQ(back.HeldNamespace(), &back.Namespace_);
}

TEST(MetricTest, AChangeOfTheLibraryRecordsElementsNeverReachesTheMetric) {
  plib::NamespaceElements record = LibraryElements();
  Metric m;
  m.ShareElements(record);
  record[1].Value_ = "4";
  record.push_back({"", "more", ""});
  EXPECT_EQ(m.Namespace(), SameNamespace());
  EXPECT_EQ(m.SharedElements().size(), 3u);
}

TEST(MetricTest, ReadersOnSeveralThreadsGetOneHeldNamespace) {
  for (int round = 0; round < 20; ++round) {
    Metric m;
    m.ShareElements(LibraryElements());
    std::vector<const core::metric::Namespace*> seen(8);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < seen.size(); ++i) {
      readers.emplace_back([&, i] { seen[i] = m.HeldNamespace(); });
    }
    for (auto& t : readers) t.join();
    for (const auto* ns : seen) {
      ASSERT_EQ(ns, seen[0]);
      EXPECT_EQ(*ns, SameNamespace());
    }
  }
}

}  // namespace
}  // namespace zelk::control::v2::metric
