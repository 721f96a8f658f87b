#include "zelk-plugin-lib/v2/internal/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelk-plugin-lib/v2/plugin/modifier_tables.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugin_lib::v2::internal {
namespace {

using plugin::MetricType;
using plugin::TagMap;

Namespace HostCpuCore() {
  return Namespace({{"", "host", ""}, {"", "cpu", ""}, {"core", "0", "CPU core"}});
}

TEST(NamespaceTest, TextAndElementQueries) {
  Namespace ns = HostCpuCore();
  EXPECT_EQ(ns.String(), "/host/cpu/[core=0]");
  EXPECT_EQ(ns.Len(), 3u);
  EXPECT_EQ(Namespace().String(), "/");

  EXPECT_TRUE(ns.HasElement("[core=0]"));
  EXPECT_TRUE(ns.HasElement("host"));
  EXPECT_FALSE(ns.HasElement("0"));  // a dynamic element matches only its "[name=value]" form
  EXPECT_FALSE(ns.HasElement("core"));

  EXPECT_TRUE(ns.HasElementOn("cpu", 1));
  EXPECT_FALSE(ns.HasElementOn("cpu", 0));
  EXPECT_FALSE(ns.HasElementOn("cpu", 3));
  EXPECT_FALSE(ns.HasElementOn("host", -1));

  const plugin::NamespaceElement& core = ns.At(2);
  EXPECT_TRUE(core.IsDynamic());
  EXPECT_EQ(core.Name(), "core");
  EXPECT_EQ(core.Value(), "0");
  EXPECT_EQ(core.Description(), "CPU core");
  EXPECT_FALSE(ns.At(0).IsDynamic());
  // At is a view into the namespace, not a copy.
  EXPECT_EQ(&ns.At(1), &ns.elements[1]);
}

TEST(NamespaceTest, SeparatorIsAlwaysSlash) {
  Namespace ns({{"", "a|b", ""}, {"path", "/var/log", ""}});
  EXPECT_EQ(ns.String(), "/a|b/[path=/var/log]");
}

// Applies the modifiers to a fresh metric in their order, as the collect context does.
Metric Modified(const plugin::Modifiers& mods) {
  Metric m;
  for (const auto& mod : mods) mod->UpdateMetric(m);
  return m;
}

TEST(ModifierTest, LaterModifiersWinAndTagsAccumulate) {
  Metric tags =
      Modified({plugin::MetricTag("a", "1"), plugin::MetricTags(TagMap{{"a", "2"}, {"b", "3"}})});
  ASSERT_NE(tags.Tags(), nullptr);
  EXPECT_EQ(*tags.Tags(), (TagMap{{"a", "2"}, {"b", "3"}}));

  EXPECT_EQ(Modified({plugin::MetricUnit("%"), plugin::MetricUnit("ms")}).Unit(), "ms");
  EXPECT_EQ(Modified({plugin::MetricTypeGauge(), plugin::MetricTypeSum()}).Type(),
            MetricType::kSum);
  EXPECT_EQ(Modified({plugin::MetricTypeSum(), plugin::MetricTypeGauge()}).Type(),
            MetricType::kGauge);

  Metric untouched = Modified({});
  EXPECT_EQ(untouched.Type(), MetricType::kUnknown);
  EXPECT_EQ(untouched.Tags(), nullptr);
  EXPECT_EQ(untouched.Unit(), "");
}

TEST(ModifierTest, SharedTableIsReadWhenApplied) {
  auto table = std::make_shared<TagMap>(TagMap{{"a", "1"}});
  plugin::Modifier mod = plugin::MetricTags(table);
  (*table)["a"] = "changed";
  (*table)["b"] = "added";
  Metric m = Modified({mod});
  EXPECT_EQ(*m.Tags(), (TagMap{{"a", "changed"}, {"b", "added"}}));

  // A table of its own is copied.
  TagMap own{{"x", "1"}};
  plugin::Modifier copied = plugin::MetricTags(own);
  own["x"] = "2";
  EXPECT_EQ(*Modified({copied}).Tags(), (TagMap{{"x", "1"}}));
}

TEST(MetricTest, Setters) {
  Metric m;
  m.RemoveTags({"a"});  // no table: nothing happens
  EXPECT_EQ(m.Tags(), nullptr);

  m.AddTags({});  // an empty argument still creates the table
  ASSERT_NE(m.Tags(), nullptr);
  EXPECT_TRUE(m.Tags()->empty());

  m.AddTags({{"a", "1"}, {"b", "2"}});
  m.RemoveTags({"b", "missing"});
  EXPECT_EQ(*m.Tags(), (TagMap{{"a", "1"}}));

  // Tags() is the metric's own table: a publisher may change it in place.
  (*m.Tags())["c"] = "3";
  EXPECT_EQ(m.Tags_.get()->at("c"), "3");

  m.SetUnit("ms");
  m.SetUnit("");
  EXPECT_EQ(m.Unit(), "");
  m.SetDescription("d");
  EXPECT_EQ(m.Description(), "d");
  m.SetType(static_cast<MetricType>(42));
  EXPECT_EQ(static_cast<int>(m.Type()), 42);
  TimePoint t{std::chrono::seconds(1700000000)};
  m.SetTimestamp(t);
  EXPECT_EQ(m.Timestamp(), t);
  m.SetTimestamp(TimePoint{});
  EXPECT_EQ(m.Timestamp(), TimePoint{});
}

// Two records share one table in each of the ways the library shares them; a change of one
// record's tags, in each of the ways plugin code and modifiers change them, reaches that record
// alone and leaves the table it shared as it was.
TEST(TagTableTest, AChangeOfOneSharingRecordNeverReachesTheOther) {
  const TagMap original{{"host", "h1"}, {"dc", "eu"}};
  struct Sharing {
    std::string name;
    std::function<void(const std::shared_ptr<const TagMap>&, Metric&, Metric&)> share;
  };
  const std::vector<Sharing> sharings = {
      {"both take the table",
       [](const auto& t, Metric& a, Metric& b) {
         a.Tags_.Share(t);
         b.Tags_.Share(t);
       }},
      {"both take a tag modifier's table",
       [](const auto& t, Metric& a, Metric& b) {
         a.AddTagTable(t);
         b.AddTagTable(t);
       }},
      {"a copy of a record", [](const auto& t, Metric& a, Metric& b) {
         a.Tags_.Share(t);
         b = a;
       }}};
  struct Change {
    std::string name;
    std::function<void(Metric&)> change;
    TagMap want;
  };
  const std::vector<Change> changes = {
      {"a write through Tags()",
       [](Metric& m) {
         (*m.Tags())["dc"] = "us";
         (*m.Tags())["rack"] = "7";
       },
       {{"host", "h1"}, {"dc", "us"}, {"rack", "7"}}},
      {"AddTags",
       [](Metric& m) {
         m.AddTags({{"dc", "us"}, {"rack", "7"}});
       },
       {{"host", "h1"}, {"dc", "us"}, {"rack", "7"}}},
      {"RemoveTags",
       [](Metric& m) {
         m.RemoveTags({"dc", "missing"});
       },
       {{"host", "h1"}}},
      {"an erase through Tags()", [](Metric& m) { m.Tags()->clear(); }, {}},
  };
  for (const Sharing& s : sharings) {
    for (const Change& c : changes) {
      SCOPED_TRACE(s.name + ", " + c.name);
      auto table = std::make_shared<const TagMap>(original);
      Metric a;
      Metric b;
      s.share(table, a, b);
      ASSERT_EQ(std::as_const(a).Tags(), std::as_const(b).Tags());  // shared, not copied

      c.change(b);
      EXPECT_EQ(*std::as_const(b).Tags(), c.want);
      EXPECT_EQ(*std::as_const(a).Tags(), original);
      EXPECT_EQ(*table, original);
      // The changed record keeps its table: the non-const Tags() gives the same one again.
      EXPECT_EQ(b.Tags(), std::as_const(b).Tags());
      EXPECT_EQ(b.Tags(), b.Tags());
      // And the other record still shares the table, unchanged by reading it.
      EXPECT_EQ(std::as_const(a).Tags(), table.get());
    }
  }
}

// Plugin code may keep the table that the non-const Tags() gave it and write to it later: every
// later change of the record goes to that table, and no copy of the record sees those writes.
TEST(TagTableTest, AKeptTableStaysTheRecordsOwn) {
  auto shared = std::make_shared<const TagMap>(TagMap{{"host", "h1"}});
  Metric m;
  m.AddTagTable(shared);
  TagMap* kept = m.Tags();
  ASSERT_NE(kept, shared.get());
  (*kept)["late"] = "1";
  EXPECT_EQ(*shared, (TagMap{{"host", "h1"}}));

  m.AddTags({{"added", "2"}});
  m.AddTagTable(std::make_shared<const TagMap>(TagMap{{"merged", "3"}}));
  m.RemoveTags({"host"});
  EXPECT_EQ(m.Tags(), kept);
  EXPECT_EQ(std::as_const(m).Tags(), kept);
  EXPECT_EQ(*kept, (TagMap{{"added", "2"}, {"late", "1"}, {"merged", "3"}}));

  Metric copy = m;
  Metric assigned;
  assigned = m;
  (*kept)["after"] = "4";
  for (const Metric* other : {&copy, &assigned}) {
    EXPECT_NE(std::as_const(*other).Tags(), kept);
    EXPECT_EQ(std::as_const(*other).Tags()->count("after"), 0u);
  }

  // An own table emptied by the plugin is still the one it holds: new tags go into it.
  kept->clear();
  m.AddTagTable(shared);
  EXPECT_EQ(m.Tags(), kept);
  EXPECT_EQ(*kept, (TagMap{{"host", "h1"}}));
}

// A tag modifier's own table is shared by the records it tags first; one over a caller's table
// is not, since the caller may change that table before the next metric.
TEST(TagTableTest, OnlyTagModifiersOwnTablesAreFixed) {
  auto callers = std::make_shared<TagMap>(TagMap{{"a", "1"}});
  EXPECT_EQ(plugin::FixedTagTable(*plugin::MetricTags(callers)), nullptr);
  EXPECT_EQ(plugin::FixedTagTable(*plugin::MetricUnit("B")), nullptr);
  for (const plugin::Modifier& own :
       {plugin::MetricTag("a", "1"), plugin::MetricTags(TagMap{{"a", "1"}})}) {
    const auto* table = plugin::FixedTagTable(*own);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(**table, (TagMap{{"a", "1"}}));
    // What AddMetric makes of it, and what applying the modifier makes: the same tags.
    Metric shared;
    shared.AddTagTable(*table);
    EXPECT_EQ(std::as_const(shared).Tags(), table->get());
    EXPECT_EQ(*std::as_const(shared).Tags(), *Modified({own}).Tags());
  }
}

TEST(MetricTest, NamespaceIsACopyAndStringShowsNamespaceValueAndTags) {
  Metric m;
  m.Namespace_ = HostCpuCore().elements;
  m.Value_ = int64_t{10};
  EXPECT_EQ(m.String(), "/host/cpu/[core=0] 10 {map[]}");
  m.AddTags({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(m.String(), "/host/cpu/[core=0] 10 {map[a:1 b:2]}");

  auto ns = m.Namespace();
  auto* copy = dynamic_cast<Namespace*>(ns.get());
  ASSERT_NE(copy, nullptr);
  copy->elements[0].Value_ = "other";
  EXPECT_EQ(m.Namespace_[0].Value_, "host");
  EXPECT_EQ(ns->String(), "/other/cpu/[core=0]");
}

TEST(NamespaceTest, ElementQueriesCompareTheTextForm) {
  // Names and values holding "=" and brackets: the text form is compared whole, so only the
  // exact "[name=value]" of an element matches, wherever its "=" falls.
  const Namespace ns({{"", "host", ""},
                      {"core", "0", "CPU core"},
                      {"a=b", "c", ""},
                      {"a", "b=c", ""},
                      {"", "[x=y]", ""},
                      {"", "", ""},
                      {"k", "", ""}});
  struct Case {
    std::string_view text;
    int64_t index;  // where HasElementOn finds it; -1: nowhere
  };
  const std::vector<Case> cases = {
      {"host", 0},      {"[core=0]", 1},  {"[a=b=c]", 2},    {"[x=y]", 4},     {"", 5},
      {"[k=]", 6},      {"hos", -1},      {"hostt", -1},     {"0", -1},        {"core", -1},
      {"[core=0", -1},  {"core=0]", -1},  {"[core=00]", -1}, {"[cor=e0]", -1}, {"[core=1]", -1},
      {"(core=0)", -1}, {"[core:0]", -1}, {"[=]", -1},       {"[k]", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ns.HasElement(c.text), c.index >= 0);
    for (int64_t i = -2; i <= static_cast<int64_t>(ns.Len()) + 1; ++i) {
      // "[a=b=c]" is the text of two elements.
      const bool want = (c.index >= 0 && i == c.index) || (c.text == "[a=b=c]" && i == 3);
      EXPECT_EQ(ns.HasElementOn(c.text, i), want) << "index " << i;
      if (i >= 0 && static_cast<size_t>(i) < ns.Len()) {
        EXPECT_EQ(ns.HasElementOn(c.text, i), ns.At(static_cast<size_t>(i)).String() == c.text);
      }
    }
  }
  EXPECT_EQ(ns.String(), "/host/[core=0]/[a=b=c]/[a=b=c]/[x=y]//[k=]");
  EXPECT_FALSE(Namespace().HasElement(""));
  EXPECT_FALSE(Namespace().HasElementOn("", 0));
  EXPECT_FALSE(ns.HasElementOn("host", std::numeric_limits<int64_t>::min()));
  EXPECT_FALSE(ns.HasElementOn("host", std::numeric_limits<int64_t>::max()));
}

// A namespace the record handed out reads the elements it was handed, whatever the record's
// elements go through afterwards, and outlives the record.
TEST(MetricTest, AHandedOutNamespaceKeepsItsElements) {
  struct Change {
    std::string name;
    std::function<void(Metric&)> change;
    std::string want;  // the record's namespace after the change
  };
  const std::vector<Change> changes = {
      {"a write through an element", [](Metric& m) { m.Namespace_[0].Value_ = "other"; },
       "/other/cpu/[core=0]"},
      {"a write through iteration",
       [](Metric& m) {
         for (auto& e : m.Namespace_) e.Value_ += "!";
       },
       "/host!/cpu!/[core=0!]"},
      {"the prefix removed", [](Metric& m) { m.Namespace_.erase(m.Namespace_.begin()); },
       "/cpu/[core=0]"},
      {"an element added",
       [](Metric& m) {
         m.Namespace_.push_back({"", "user", ""});
       },
       "/host/cpu/[core=0]/user"},
      {"an element added in place", [](Metric& m) { m.Namespace_.emplace_back("", "user", ""); },
       "/host/cpu/[core=0]/user"},
      {"resized", [](Metric& m) { m.Namespace_.resize(1); }, "/host"},
      {"cleared", [](Metric& m) { m.Namespace_.clear(); }, "/"},
      {"assigned",
       [](Metric& m) {
         m.Namespace_ = {{"", "x", ""}};
       },
       "/x"},
      {"the record moved away, the elements changed where they went",
       [](Metric& m) {
         Metric moved = std::move(m);
         moved.Namespace_[0].Value_.clear();
         m = Metric();
         m.Namespace_ = {{"", "later", ""}};
       },
       "/later"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    auto m = std::make_unique<Metric>();
    m->Namespace_ = HostCpuCore().elements;
    std::unique_ptr<plugin::Namespace> before = m->Namespace();
    const plugin::NamespaceElement* core = &before->At(2);

    c.change(*m);
    EXPECT_EQ(NamespaceText(m->Namespace_), c.want);
    EXPECT_EQ(m->Namespace()->String(), c.want);
    EXPECT_EQ(before->String(), "/host/cpu/[core=0]");
    EXPECT_EQ(before->Len(), 3u);
    EXPECT_TRUE(before->HasElementOn("host", 0));
    EXPECT_EQ(&before->At(2), core);  // the handed-out elements did not move

    // A copy of the record taken now shares its elements; a change to the record after it
    // leaves the copy alone.
    Metric copy = *m;
    m->Namespace_.push_back({"", "late", ""});
    EXPECT_EQ(NamespaceText(copy.Namespace_), c.want);

    m.reset();
    EXPECT_EQ(before->String(), "/host/cpu/[core=0]");
    EXPECT_EQ(core->Description(), "CPU core");
  }
}

TEST(MetricTest, NamespacesShareTheRecordsElements) {
  Metric m;
  m.Namespace_ = HostCpuCore().elements;
  auto a = m.Namespace();
  auto b = m.Namespace();
  // Both read the record's elements: nothing was copied.
  EXPECT_EQ(&a->At(0), &std::as_const(m.Namespace_)[0]);
  EXPECT_EQ(&b->At(0), &a->At(0));
  EXPECT_FALSE(m.Namespace_.unique());
  a.reset();
  b.reset();
  EXPECT_TRUE(m.Namespace_.unique());
  // Alone again, the record changes its elements in place.
  const NamespaceElement* first = &std::as_const(m.Namespace_)[0];
  m.Namespace_[0].Value_ = "h";
  EXPECT_EQ(&m.Namespace_[0], first);
}

TEST(NamespaceElementsTest, BehavesAsAVectorAndCopiesBeforeAChange) {
  std::vector<NamespaceElement> v = {{"", "a", ""}, {"g", "b", "group"}};
  const NamespaceElement* taken = v.data();
  NamespaceElements adopted(std::move(v));
  EXPECT_EQ(adopted.data(), taken);  // the vector's allocation taken over
  EXPECT_EQ(adopted, (std::vector<NamespaceElement>{{"", "a", ""}, {"g", "b", "group"}}));

  NamespaceElements grown;
  EXPECT_TRUE(grown.empty());
  EXPECT_EQ(NamespaceText(grown), "/");
  for (int i = 0; i < 20; ++i) {
    grown.push_back({"", std::to_string(i), ""});
    // An element of its own given back to it while it grows.
    if (i % 5 == 4) grown.emplace_back(grown.front());
  }
  ASSERT_EQ(grown.size(), 24u);
  EXPECT_EQ(grown[0].Value_, "0");
  EXPECT_EQ(grown[5].Value_, "0");
  EXPECT_EQ(grown.back().Value_, "0");
  EXPECT_EQ(grown[23 - 1].Value_, "19");

  NamespaceElements shared = grown;
  EXPECT_EQ(std::as_const(shared).data(), std::as_const(grown).data());
  EXPECT_EQ(shared, grown);
  shared.erase(std::as_const(shared).begin() + 1);
  shared.reserve(100);
  shared.resize(30);
  EXPECT_EQ(grown.size(), 24u);
  EXPECT_EQ(grown[1].Value_, "1");
  EXPECT_EQ(shared.size(), 30u);
  EXPECT_EQ(shared[1].Value_, "2");
  EXPECT_EQ(shared[29], NamespaceElement());
  EXPECT_NE(shared, grown);

  // Growing again after a shrink gives empty elements, not the ones removed.
  NamespaceElements own = {{"", "x", ""}, {"", "y", ""}, {"", "z", ""}};
  own.erase(std::as_const(own).begin());
  own.resize(1);
  own.resize(3);
  EXPECT_EQ(own, (std::vector<NamespaceElement>{{"", "y", ""}, {}, {}}));
  EXPECT_EQ(NamespaceText(own), "/y//");
}

// Dropping the first element keeps the rest where they are, shared or not; the holders that share
// them keep the first, and changes after the drop still copy only where shared.
TEST(NamespaceElementsTest, PopFrontSharesTheRest) {
  for (bool adopted : {false, true}) {
    NamespaceElements full =
        adopted ? NamespaceElements(std::vector<NamespaceElement>{
                      {"", "tol", ""}, {"", "a", ""}, {"g", "b", "group"}})
                : NamespaceElements{{"", "tol", ""}, {"", "a", ""}, {"g", "b", "group"}};
    NamespaceElements out = full;
    out.pop_front();
    EXPECT_EQ(std::as_const(out).data(), std::as_const(full).data() + 1) << adopted;
    EXPECT_EQ(out, (std::vector<NamespaceElement>{{"", "a", ""}, {"g", "b", "group"}}));
    EXPECT_EQ(NamespaceText(full), "/tol/a/[g=b]");
    out.push_back({"", "c", ""});  // shared: copied first
    EXPECT_EQ(NamespaceText(out), "/a/[g=b]/c");
    EXPECT_EQ(NamespaceText(full), "/tol/a/[g=b]");

    NamespaceElements alone = std::move(full);
    alone.pop_front();
    alone.pop_front();
    alone.push_back({"", "d", ""});
    alone[0].Value_ = "x";
    EXPECT_EQ(NamespaceText(alone), "/[g=x]/d");
    alone.pop_front();
    alone.pop_front();
    EXPECT_TRUE(alone.empty());
    alone.pop_front();
    EXPECT_TRUE(alone.empty());
  }
}

// A namespace read on another thread while the record that handed it out changes its elements:
// the reader keeps reading the elements it was handed.
TEST(MetricTest, AHandedOutNamespaceIsReadOnAnotherThreadWhileTheRecordChanges) {
  Metric m;
  m.Namespace_ = HostCpuCore().elements;
  std::vector<std::unique_ptr<plugin::Namespace>> handed;
  for (int i = 0; i < 50; ++i) handed.push_back(m.Namespace());
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    for (auto& ns : handed) {
      if (ns->String() != "/host/cpu/[core=0]" || !ns->HasElement("[core=0]")) ++wrong;
      ns.reset();
    }
  });
  for (int i = 0; i < 50; ++i) {
    m.Namespace_[2].Value_ = std::to_string(i);
    m.Namespace_.push_back({"", "x", ""});
    m.Namespace_.erase(std::as_const(m.Namespace_).end() - 1);
  }
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(NamespaceText(m.Namespace_), "/host/cpu/[core=49]");
}

TEST(PluginTypeTest, Words) {
  EXPECT_EQ(String(PluginType::kCollector), "Collector");
  EXPECT_EQ(String(PluginType::kProcessor), "Processor");
  EXPECT_EQ(String(PluginType::kPublisher), "Publisher");
  EXPECT_EQ(String(PluginType::kStreamingCollector), "Streaming Collector");
  EXPECT_EQ(String(static_cast<PluginType>(7)), "Unknown plugin type");
  EXPECT_EQ(String(static_cast<PluginType>(-1)), "Unknown plugin type");
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal
