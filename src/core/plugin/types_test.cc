#include "core/plugin/types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelk::core::plugin {
namespace {

TEST(PluginTypesTest, WordsAndJSONForms) {
  struct TypeCase {
    int n;
    std::string_view word;
  } types[] = {{0, "collector"}, {1, "processor"}, {2, "publisher"}, {3, "streaming-collector"},
               {-1, "invalid"},  {4, "invalid"},   {99, "invalid"}};
  for (const auto& c : types) {
    auto t = static_cast<PluginType>(c.n);
    EXPECT_EQ(String(t), c.word) << c.n;
    EXPECT_EQ(MarshalJSON(t), "\"" + std::string(c.word) + "\"") << c.n;
    EXPECT_EQ(fmt::format("{}", t), c.word);
  }

  struct KindCase {
    int n;
    std::string_view word;
  } kinds[] = {{0, "local"},    {1, "remote"},  {2, "embedded"},   {-1, "unknown-v1"},
               {-2, "invalid"}, {3, "invalid"}, {-1000, "invalid"}};
  for (const auto& c : kinds) {
    auto k = static_cast<RuntimeKind>(c.n);
    EXPECT_EQ(String(k), c.word) << c.n;
    EXPECT_EQ(MarshalJSON(k), "\"" + std::string(c.word) + "\"") << c.n;
  }

  struct StateCase {
    int n;
    std::string_view word;
  } states[] = {{0, "invalid"},  {1, "initialized"}, {2, "stopped"},
                {3, "stopping"}, {4, "starting"},    {5, "running"},
                {6, "failure"},  {7, "unknown"},     {-1, "unknown"}};
  for (const auto& c : states) {
    auto s = static_cast<PluginState>(c.n);
    EXPECT_EQ(String(s), c.word) << c.n;
    EXPECT_EQ(MarshalJSON(s), "\"" + std::string(c.word) + "\"") << c.n;
  }
  // The written forms are JSON strings a reader takes back as the word.
  EXPECT_EQ(nlohmann::json::parse(MarshalJSON(PluginState(7))), "unknown");

  auto copy = AsPtr(PluginState::kRunning);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, PluginState::kRunning);
}

TEST(PluginTypesTest, ToPluginTypeTakesExactWordsOnly) {
  EXPECT_EQ(ToPluginType("collector").value(), PluginType::kCollector);
  EXPECT_EQ(ToPluginType("streaming-collector").value(), PluginType::kStreamingCollector);
  for (std::string_view bad : {"Collector", " collector", "collector ", "", "invalid", "0"}) {
    auto r = ToPluginType(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid plugin type name given " + std::string(bad));
  }
}

TEST(PluginTypesTest, AsPluginTypeTakesNumbersOrWords) {
  struct Case {
    std::string_view text;
    PluginType want;
    std::string error;
  } cases[] = {
      {"2", PluginType::kPublisher, ""},
      {"0", PluginType::kCollector, ""},
      {"3", PluginType::kStreamingCollector, ""},
      {"+1", PluginType::kProcessor, ""},
      {"007", PluginType::kInvalid, "invalid plugin type id given 7"},
      {"002", PluginType::kPublisher, ""},
      {"7", PluginType::kInvalid, "invalid plugin type id given 7"},
      {"-1", PluginType::kInvalid, "invalid plugin type id given -1"},
      {"4", PluginType::kInvalid, "invalid plugin type id given 4"},
      {"processor", PluginType::kProcessor, ""},
      {"Processor", PluginType::kInvalid, "invalid plugin type name given Processor"},
      {" 2", PluginType::kInvalid, "invalid plugin type name given  2"},
      {"2x", PluginType::kInvalid, "invalid plugin type name given 2x"},
      {"+-2", PluginType::kInvalid, "invalid plugin type name given +-2"},
      {"99999999999999999999", PluginType::kInvalid,
       "invalid plugin type name given 99999999999999999999"},
      {"", PluginType::kInvalid, "invalid plugin type name given "},
  };
  for (const auto& c : cases) {
    auto r = AsPluginType(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(r.value_or(PluginType::kInvalid), PluginType::kInvalid);
    }
  }
}

TEST(PluginTypesTest, ToRuntimeKind) {
  EXPECT_EQ(ToRuntimeKind("local").value(), RuntimeKind::kLocal);
  EXPECT_EQ(ToRuntimeKind("remote").value(), RuntimeKind::kRemote);
  EXPECT_EQ(ToRuntimeKind("embedded").value(), RuntimeKind::kEmbedded);
  EXPECT_EQ(ToRuntimeKind("unknown-v1").value(), RuntimeKind::kUnknownV1);
  for (std::string_view bad : {"Local", "invalid", "", "remote "}) {
    auto r = ToRuntimeKind(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "Cannot parse " + std::string(bad) + " as plugin.RuntimeKind");
  }
}

TEST(PluginTypesTest, RuntimeKindFromJSON) {
  RuntimeKind k = RuntimeKind::kLocal;
  ASSERT_TRUE(UnmarshalJSON(R"("remote")", k).has_value());
  EXPECT_EQ(k, RuntimeKind::kRemote);

  auto r = UnmarshalJSON(R"("Remote")", k);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Cannot unmarshal Remote as plugin.RuntimeKind");
  EXPECT_EQ(static_cast<int>(k), -1000);

  // Not a string, or not JSON at all: the reader's error, and the kind is left alone.
  const std::pair<std::string_view, std::string_view> bad_cases[] = {
      {"1", "json: cannot unmarshal number into Go value of type string"},
      {"null", "json: cannot unmarshal null into Go value of type string"},
      {"[\"local\"]", "json: cannot unmarshal array into Go value of type string"},
      {"{", "unexpected end of JSON input"},
      {"\"local", "unexpected end of JSON input"},
  };
  for (const auto& [bad, text] : bad_cases) {
    k = RuntimeKind::kEmbedded;
    auto e = UnmarshalJSON(bad, k);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().Text(), text) << bad;
    EXPECT_EQ(k, RuntimeKind::kEmbedded) << bad;
  }

  // A record's reader hands over the text of the node it holds.
  auto doc = nlohmann::json::parse(R"({"kind": "unknown-v1", "n": 3})");
  ASSERT_TRUE(UnmarshalJSON(doc["kind"].dump(), k).has_value());
  EXPECT_EQ(k, RuntimeKind::kUnknownV1);
  ASSERT_FALSE(UnmarshalJSON(doc["n"].dump(), k).has_value());
  EXPECT_EQ(k, RuntimeKind::kUnknownV1);

  // What is written reads back.
  for (auto kind : {RuntimeKind::kLocal, RuntimeKind::kRemote, RuntimeKind::kEmbedded,
                    RuntimeKind::kUnknownV1}) {
    RuntimeKind back = RuntimeKind::kInvalid;
    ASSERT_TRUE(UnmarshalJSON(MarshalJSON(kind), back).has_value());
    EXPECT_EQ(back, kind);
  }
}

}  // namespace
}  // namespace zelk::core::plugin
