// The sub-collector registry and the program's version.
#include "plugins/zelk-plugin-collector-tol/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-tol/version.h"

namespace zelk::plugins::tol {
namespace {

using ::testing::HasSubstr;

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
    return std::make_shared<countedCollector>(++made_);
  }
  std::shared_ptr<plugin::DefinableCollector> Definitor() override {
    if (!makes_) return nullptr;
    return std::make_shared<countedCollector>(0);
  }

 private:
  const bool makes_;
  int made_ = 0;
};

int Serial(const std::shared_ptr<plugin::Collector>& c) {
  auto counted = std::dynamic_pointer_cast<countedCollector>(c);
  return counted ? counted->serial : -1;
}

// Expects `count` entries `message` at `level`, the first of them for the sub-collector `name`.
void ExpectLogged(const pkg::log::MemorySink& sink, std::string_view message, pkg::log::Level level,
                  std::string_view name, size_t count) {
  auto logged = sink.WithMessage(message);
  ASSERT_EQ(logged.size(), count) << message;
  EXPECT_EQ(logged[0].level, level) << message;
  EXPECT_EQ(pkg::value::Sprint(logged[0].fields.at("plugin-name")), name) << message;
}

TEST(Registry, RegisteredNamesGiveFreshInstancesAndOthersAnError) {
  auto sink = pkg::log::CaptureForTest();
  sink->Clear();
  registerCollector("reg-counted", std::make_shared<countingCreator>(true));
  registerCollector("reg-none", std::make_shared<countingCreator>(false));
  ExpectLogged(*sink, "Registered collector sub-plugin", pkg::log::Level::kInfo, "reg-counted", 2);
  EXPECT_TRUE(sink->Contains("Registering sub-plugin"));

  auto a = CreateCollector("reg-counted");
  auto b = CreateCollector("reg-counted");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Serial(*a), 1);
  EXPECT_EQ(Serial(*b), 2);
  auto made = sink->WithMessage("Instantiating sub-plugin");
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made[0].level, pkg::log::Level::kDebug);
  EXPECT_EQ(pkg::value::Sprint(made[0].fields.at("function")), "CreateCollector");
  EXPECT_THAT(pkg::value::Sprint(made[0].fields.at("plugin-creator")),
              HasSubstr("countingCreator{}"));

  struct refusal {
    std::string name;
    std::string error;
  };
  for (const refusal& r : {refusal{"Reg-counted", "subplugin not available: Reg-counted"},
                           refusal{"nosuch", "subplugin not available: nosuch"},
                           refusal{"reg-none", "failed to instantiate sub-plugin: reg-none"}}) {
    auto c = CreateCollector(r.name);
    ASSERT_FALSE(c) << r.name;
    EXPECT_EQ(c.error().Text(), r.error);
  }
  // The streaming table stays empty.
  auto s = CreateStreamer("reg-counted");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "subplugin not available: reg-counted");

  // A creator without a definer gives none.
  bool counted = false;
  for (const Definable& d : Definables()) {
    EXPECT_NE(d.name, "reg-none");
    EXPECT_NE(d.collector, nullptr);
    if (d.name == "reg-counted") counted = true;
  }
  EXPECT_TRUE(counted);
}

TEST(Registry, ASecondRegistrationIsLoggedAndTheFirstStays) {
  auto sink = pkg::log::CaptureForTest();
  registerCollector("reg-twice", std::make_shared<countingCreator>(true));
  sink->Clear();
  registerCollector("reg-twice", std::make_shared<countingCreator>(false));
  ExpectLogged(*sink, "Sub-plugin already registered", pkg::log::Level::kError, "reg-twice", 1);
  EXPECT_FALSE(sink->Contains("Registered collector sub-plugin"));
  auto c = CreateCollector("reg-twice");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Serial(*c), 1);
}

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
    EXPECT_EQ(SafeParseVersion(text).String(), want) << text;
  }
}

}  // namespace
}  // namespace zelk::plugins::tol
