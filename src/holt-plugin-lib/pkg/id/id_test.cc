#include "holt-plugin-lib/pkg/id/id.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::holt_plugin_lib::pkg::id {
namespace {

TEST(ID, PatternsOfBothKinds) {
  struct Case {
    std::string text;
    bool component, instance;
  } cases[] = {
      {"a", true, true},     {"a.b-c_1", true, true}, {"A-._z9", true, true}, {"a_", true, true},
      {"1a", false, true},   {"1", false, true},      {"1-a", false, true},   {"", false, true},
      {"a.", false, false},  {"-a", false, false},    {".a", false, false},   {"a b", false, false},
      {"a/b", false, false}, {"é", false, false},     {"a\n", false, false},
  };
  for (const Case& c : cases) {
    auto comp = NewComponentID(c.text);
    EXPECT_EQ(comp.has_value(), c.component) << '"' << c.text << '"';
    if (comp) {
      EXPECT_EQ(comp->String(), c.text);
    } else {
      EXPECT_EQ(comp.error().Text(), "invalid ID");
      EXPECT_TRUE(comp.error().Is(ErrInvalidID()));
    }
    auto inst = NewInstanceID(c.text);
    EXPECT_EQ(inst.has_value(), c.instance) << '"' << c.text << '"';
    if (inst) {
      EXPECT_EQ(inst->String(), c.text);
    }
  }
}

TEST(ID, JSONAndYAMLForms) {
  auto comp = NewComponentID("kct.metrics");
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->MarshalJSON().dump(), R"("kct.metrics")");
  EXPECT_EQ(comp->MarshalYAML(), "kct.metrics");

  ComponentID c;
  ASSERT_TRUE(c.UnmarshalJSON(R"("a.b")"));
  EXPECT_EQ(c.String(), "a.b");
  ASSERT_TRUE(c.UnmarshalYAML("b-c"));
  EXPECT_EQ(c.String(), "b-c");

  // The words YAML reads as null are valid identifiers and read back as themselves.
  for (const char* word : {"null", "Null", "NULL"}) {
    auto w = NewComponentID(word);
    ASSERT_TRUE(w) << word;
    ComponentID back;
    ASSERT_TRUE(back.UnmarshalYAML(w->MarshalYAML())) << word;
    EXPECT_EQ(back, *w);
    auto i = NewInstanceID(word);
    ASSERT_TRUE(i) << word;
    InstanceID iback;
    ASSERT_TRUE(iback.UnmarshalYAML(i->MarshalYAML())) << word;
    EXPECT_EQ(iback, *i);
  }

  struct Case {
    std::string text;
    bool yaml;
    std::string component_error, instance_error;
  } cases[] = {
      {R"("x.")", false, "invalid component id x.: invalid ID",
       "invalid instance id x.: invalid ID"},
      {"x.", true, "invalid id x.: invalid ID", "invalid id x.: invalid ID"},
      {"\"\"", false, "invalid component id : invalid ID", ""},
      {"~", true, "invalid id : invalid ID", ""},
      {"5", false, "json: cannot unmarshal number into Go value of type string",
       "json: cannot unmarshal number into Go value of type string"},
      {"[a]", true, "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  };
  for (const Case& k : cases) {
    ComponentID cid = *NewComponentID("keep");
    auto r = k.yaml ? cid.UnmarshalYAML(k.text) : cid.UnmarshalJSON(k.text);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().Text(), k.component_error);
    EXPECT_EQ(cid.String(), "keep");  // a failed read changes nothing
    if (k.component_error.ends_with("invalid ID")) {
      EXPECT_TRUE(r.error().Is(ErrInvalidID()));
    }

    InstanceID iid = *NewInstanceID("keep");
    auto ir = k.yaml ? iid.UnmarshalYAML(k.text) : iid.UnmarshalJSON(k.text);
    if (k.instance_error.empty()) {
      ASSERT_TRUE(ir) << k.text;
      EXPECT_EQ(iid.String(), "");
    } else {
      ASSERT_FALSE(ir) << k.text;
      EXPECT_EQ(ir.error().Text(), k.instance_error);
      EXPECT_EQ(iid.String(), "keep");
    }
  }
}

TEST(ID, ValidatesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> valid = 0;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; j++) valid += NewComponentID("a" + std::to_string(j)).has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(valid, 800);
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::id
