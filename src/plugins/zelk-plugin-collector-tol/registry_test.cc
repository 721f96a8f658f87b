// The sub-collector registry and the program's version.
#include "plugins/zelk-plugin-collector-tol/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-tol/version.h"

namespace zelk::plugins::tol {
namespace {

using ::testing::HasSubstr;

// Carries a serial number so that a test can tell which creator call made it; it collects and
// defines nothing.
class countedCollector final : public plugin::Collector, public plugin::DefinableCollector {
 public:
  explicit countedCollector(int serial) : serial(serial) {}
  Result<void> Collect(plugin::CollectContext&) override { return {}; }
  Result<void> PluginDefinition(plugin::CollectorDefinition&) override { return {}; }
  const int serial;
};

// Makes numbered instances, or none at all.
class countingCreator final : public CollectorCreator {
 public:
  explicit countingCreator(bool makes) : makes_(makes) {}
  std::shared_ptr<plugin::Collector> Create() override {
    if (!makes_) return nullptr;
    // Incremented before use, so the first instance has serial 1 and the second 2.
    return std::make_shared<countedCollector>(++made_);
  }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override {
    if (!makes_) return nullptr;
    // Definers take serial 0 and leave made_ alone, so a call to Definables does not shift the
    // numbers Create hands out.
    return std::make_shared<countedCollector>(0);
  }

 private:
  const bool makes_;
  int made_ = 0;
};

// A name no earlier run of a test in this process registered: the registry is process-wide and
// keeps every registration.
std::string Fresh(std::string_view name) {
  // One counter serves all names: in a new process, Fresh("a") and then Fresh("b") give "a-1" and
  // "b-2".
  static int runs = 0;
  return fmt::format("{}-{}", name, ++runs);
}

// Gives -1 for a null pointer or an instance of another type, which can't be mistaken for a
// serial, as those start at 0.
int Serial(const std::shared_ptr<plugin::Collector>& c) {
  auto counted = std::dynamic_pointer_cast<countedCollector>(c);
  return counted ? counted->serial : -1;
}

// Expects `count` entries `message` at `level`, the first of them for the sub-collector `name`.
void ExpectLogged(const pkg::log::MemorySink& sink, std::string_view message, pkg::log::Level level,
                  std::string_view name, size_t count) {
  auto logged = sink.WithMessage(message);
  // A wrong count returns here, before logged[0] is read, but leaves only this helper and not the
  // calling test. Callers must pass a count of at least 1, since an expected count of 0 would go
  // on to read an empty list.
  ASSERT_EQ(logged.size(), count) << message;
  EXPECT_EQ(logged[0].level, level) << message;
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("plugin-name")), name) << message;
}

TEST(Registry, RegisteredNamesGiveFreshInstancesAndOthersAnError) {
  const std::string counted_name = Fresh("reg-counted");
  const std::string none_name = Fresh("reg-none");
  auto sink = pkg::log::CaptureForTest();
  sink->Clear();
  registerCollector(counted_name, std::make_shared<countingCreator>(true));
  registerCollector(none_name, std::make_shared<countingCreator>(false));
  // Registration never calls Create, so the creator that makes nothing registers as well as the
  // other: two entries, the first for counted_name.
  ExpectLogged(*sink, "Registered collector sub-plugin", pkg::log::Level::kInfo, counted_name, 2);
  EXPECT_TRUE(sink->Contains("Registering sub-plugin"));

  auto a = CreateCollector(counted_name);
  auto b = CreateCollector(counted_name);
  ASSERT_TRUE(a && b);
  // Serials 1 and 2 show that each call ran the creator again instead of handing back an earlier
  // instance.
  EXPECT_EQ(Serial(*a), 1);
  EXPECT_EQ(Serial(*b), 2);
  auto made = sink->WithMessage("Instantiating sub-plugin");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made[0].level, pkg::log::Level::kDebug);
  EXPECT_EQ(pkg::value::Sprint(made[0].fields.at("function")), "CreateCollector");
  // The demangled type name comes with its namespaces in front, so only its end and the empty
  // contents are matched.
  EXPECT_THAT(pkg::value::Sprint(made[0].fields.at("plugin-creator")),
              HasSubstr("countingCreator{}"));

  struct refusal {
    std::string name;
    std::string error;
  };
  // Letter case counts.
  const std::string capital = "R" + counted_name.substr(1);
  // The first two names fail at the table lookup. The third is found, but its creator returns
  // null, which gives the other error.
  for (const refusal& r : {refusal{capital, "subplugin not available: " + capital},
                           refusal{"nosuch", "subplugin not available: nosuch"},
                           refusal{none_name, "failed to instantiate sub-plugin: " + none_name}}) {
    auto c = CreateCollector(r.name);
    ASSERT_FALSE(c) << r.name;
    EXPECT_EQ(c.error().Text(), r.error);
  }
  // The streaming table stays empty.
  auto s = CreateStreamer(counted_name);
  // The name is registered, but only as a collector, and CreateStreamer looks in the streamer
  // table alone.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "subplugin not available: " + counted_name);

  // A creator without a definer gives none.
  bool counted = false;
  // The registry may also hold names from other tests, in any order, so the loop looks for its own
  // names instead of comparing the whole list.
  for (const Definable& d : Definables()) {
    EXPECT_NE(d.name, none_name);
    EXPECT_NE(d.collector, nullptr);
    if (d.name == counted_name) counted = true;
  }
  EXPECT_TRUE(counted);
}

// The first creator makes instances and the second makes none, so the CreateCollector call at the
// end tells which was kept: serial 1 means the first, an error the second.
TEST(Registry, ASecondRegistrationIsLoggedAndTheFirstStays) {
  const std::string name = Fresh("reg-twice");
  auto sink = pkg::log::CaptureForTest();
  registerCollector(name, std::make_shared<countingCreator>(true));
  // Drops the first registration's success entry, which would otherwise fail the check that no
  // such message was logged.
  sink->Clear();
  registerCollector(name, std::make_shared<countingCreator>(false));
  ExpectLogged(*sink, "Sub-plugin already registered", pkg::log::Level::kError, name, 1);
  EXPECT_FALSE(sink->Contains("Registered collector sub-plugin"));
  auto c = CreateCollector(name);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Serial(*c), 1);
}

// The first two checks hold for a build whose version text is "0.0.0", the default when
// ZELK_TOL_VERSION is not defined.
TEST(Version, TheBuildsTextReadTolerantly) {
  EXPECT_EQ(BuildVersionText(), "0.0.0");
  EXPECT_EQ(ProgramVersion().String(), "0.0.0");
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"v1.2", "1.2.0"},
           {" 2 ", "2.0.0"},
           {"1.2.3-rc.1+b7", "1.2.3-rc.1+b7"},
           {"not a version", "0.0.0"},
           {"", "0.0.0"},
           {"1.2-rc1", "0.0.0"},
       }) {
    // Missing numbers count as 0 and outer spaces are ignored, but "1.2-rc1", a pre-release after
    // only two numbers, does not read and falls back to 0.0.0.
    EXPECT_EQ(SafeParseVersion(text).String(), want) << text;
  }
}

}  // namespace
}  // namespace zelk::plugins::tol
