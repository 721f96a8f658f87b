#include "plugins/zelk-plugin-collector-bridge/inputs/agent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelk::plugins::bridge::inputs {
namespace {

TEST(AgentAddress, HostAndPortOnly) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:8500", "127.0.0.1:8500"},
           {"consul.service_1-a.local:80", "consul.service_1-a.local:80"},
           {"[::1]:8500", "[::1]:8500"},
           {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1"},
           {"127.0.0.1", ""},
           {"127.0.0.1:0", ""},
           {"127.0.0.1:65536", ""},
           {"h:x", ""},
           {":80", ""},
           {"h/x:80", ""},
           {"h?q:80", ""},
           {"h#f:80", ""},
           {"h x:80", ""},
           {"http://h:80", ""},
           {"user:secret@h:80", ""},
       }) {
    auto r = CheckAddress(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.text << " gave " << *r;
      EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(*HostPort("::1", "+80"), "[::1]:80");
}

TEST(AgentFields, ScalarsAndObjectsAtAnyDepth) {
  Fields f;
  AddJSONFields(nlohmann::json::parse(
                    R"({"used": 5, "big": 18446744073709551615, "neg": -3, "rate": 0.5,
                        "on": true, "name": "x", "none": null, "list": [1, 2],
                        "inner": {"a": {"b": 1}}})"),
                "m", "_", f);
  EXPECT_EQ(f.at("m_used").type_name(), "int64");
  EXPECT_EQ(f.at("m_used").AsInt(), 5);
  EXPECT_EQ(f.at("m_big").type_name(), "uint64");
  EXPECT_EQ(f.at("m_neg").AsInt(), -3);
  EXPECT_DOUBLE_EQ(f.at("m_rate").AsFloat(), 0.5);
  EXPECT_TRUE(f.at("m_on").AsBool());
  EXPECT_EQ(f.at("m_name").AsString(), "x");
  EXPECT_EQ(f.at("m_inner_a_b").AsInt(), 1);
  EXPECT_EQ(f.size(), 7u);  // null and the list left out

  Fields keys;
  AddJSONFields(nlohmann::json::parse(R"({"a": 1, "b": {"c": 2}})"), "", ".", keys);
  EXPECT_EQ(keys.at("a").AsInt(), 1);
  EXPECT_EQ(keys.at("b.c").AsInt(), 2);
  Fields scalar;
  AddJSONFields(nlohmann::json(7), "", "_", scalar);
  EXPECT_EQ(scalar.at("value").AsInt(), 7);

  // A document nested deeper than 32 levels stops there instead of running the stack out.
  nlohmann::json deep = 1;
  for (int i = 0; i < 40; ++i) deep = nlohmann::json{{"k", deep}};
  Fields cut;
  AddJSONFields(deep, "d", "_", cut);
  EXPECT_TRUE(cut.empty());
}

TEST(AgentSplit, KeepsEmptyPieces) {
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("a/", '/'), (std::vector<std::string_view>{"a", ""}));
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs
