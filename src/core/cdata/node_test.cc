/*
 * Checks the configuration node from outside, mostly by reading JSON text into a node, changing it
 * and comparing the text it writes. Members come out in byte order of their keys, so a text
 * already in that order can serve as both input and expectation. Other cases look at the typed
 * table, the binary form, errors, and use from several threads.
 */
#include "core/cdata/node.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::core::cdata {
namespace {

using ctypes::ConfigValue;
using ctypes::ConfigValueBool;
using ctypes::ConfigValueFloat;
using ctypes::ConfigValueInt;
using ctypes::ConfigValueStr;

// Uses EXPECT because ASSERT needs a function returning void. After a failed read the caller still
// gets a node, with an empty table.
std::shared_ptr<ConfigDataNode> Read(std::string_view text) {
  auto n = ConfigDataNode::New();
  auto r = n->UnmarshalJSON(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().Text();
  return n;
}

// A failure becomes text, so a comparison fails and shows the error.
std::string Json(const ConfigDataNode& n) {
  auto t = n.MarshalJSON();
  return t ? *t : "error: " + t.error().Text();
}

TEST(ConfigDataNode, ReadsKindsAndWritesBackByteForByte) {
  const std::string text = R"({"a":1,"b":1.5,"c":"x","d":true,"e":null,"f":[1,2]})";
  auto n = Read(text);
  ctypes::ConfigTable t = n->TableCopy();
  ASSERT_EQ(t.size(), 6u);
  const std::pair<const char*, std::string_view> kinds[] = {
      {"a", "integer"}, {"b", "float"},       {"c", "string"},
      {"d", "bool"},    {"e", "interface{}"}, {"f", "interface{}"}};
  for (const auto& [k, type] : kinds) EXPECT_EQ(t.at(k).Type(), type) << k;
  EXPECT_EQ(t.at("a").Get<ConfigValueInt>()->Value, 1);
  EXPECT_EQ(t.at("b").Get<ConfigValueFloat>()->Value, 1.5);
  EXPECT_EQ(t.at("c").Get<ConfigValueStr>()->Value, "x");
  EXPECT_TRUE(t.at("d").Get<ConfigValueBool>()->Value);
  EXPECT_EQ(Json(*n), text);
}

// The spelling decides, not the value: 10 is an integer but 10.0 and 1e3 are floats.
// 9223372036854775807 is the largest int64, so the literal one above it becomes a float. 1e-400 is
// too small for a double but is still kept as a float, while 1e400 is too large and is dropped.
TEST(ConfigDataNode, NumbersAreClassifiedByTheirLiteral) {
  struct Case {
    const char* literal;
    std::string_view type;  // empty: dropped
  } cases[] = {
      {"10", "integer"},
      {"-3", "integer"},
      {"9223372036854775807", "integer"},
      {"-9223372036854775808", "integer"},
      {"10.0", "float"},
      {"1e3", "float"},
      {"9223372036854775808", "float"},
      {"-0", "integer"},
      {"1e-400", "float"},
      {"1e400", ""},
      {"-1e400", ""},
  };
  for (const auto& c : cases) {
    auto n = Read(std::string(R"({"keep":"k","n":)") + c.literal + "}");
    auto t = n->TableCopy();
    EXPECT_TRUE(t.contains("keep")) << c.literal;
    if (c.type.empty()) {
      EXPECT_FALSE(t.contains("n")) << c.literal;
    } else {
      ASSERT_TRUE(t.contains("n")) << c.literal;
      EXPECT_EQ(t.at("n").Type(), c.type) << c.literal;
    }
  }
  // Nested numbers keep their digits, out-of-range ones included.
  const std::string nested = R"({"o":{"big":1e400,"x":1.50,"y":[10.0,9007199254740993]}})";
  // 9007199254740993 is 2^53+1, which a double cannot hold, and 1.50 would lose its zero, so equal
  // text shows that nested literals are not converted.
  EXPECT_EQ(Json(*Read(nested)), nested);
}

TEST(ConfigDataNode, ReadingReplacesTheTableAndKeepsEmptyKeys) {
  auto n = ConfigDataNode::New();
  n->AddItem("old", ConfigValueInt{1});
  ASSERT_TRUE(n->UnmarshalJSON(R"({"b":1,"a":2,"":3} trailing text is not read)").has_value());
  // The old item is gone, and the empty key is kept because reading fills the table without
  // AddItem.
  EXPECT_EQ(Json(*n), R"({"":3,"a":2,"b":1})");
  // Byte order: a key with a non-ASCII first byte comes after every ASCII one.
  ASSERT_TRUE(n->UnmarshalJSON(R"({"\u00e9":1,"z":2,"Z":3})").has_value());
  // In UTF-8 the last key starts with byte 0xC3, above z (0x7A) and Z (0x5A).
  EXPECT_EQ(Json(*n), "{\"Z\":3,\"z\":2,\"\u00e9\":1}");
  ASSERT_TRUE(n->UnmarshalJSON("null").has_value());
  EXPECT_EQ(Json(*n), "{}");
}

TEST(ConfigDataNode, ReaderErrorsLeaveAnEmptyTable) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {R"({"a":)", "unexpected EOF"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"{x}", "invalid character 'x' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    auto n = ConfigDataNode::New();
    // Without an earlier item, the check for an empty table would prove nothing.
    n->AddItem("old", ConfigValueInt{1});
    auto r = n->UnmarshalJSON(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(n->TableCopy().empty());
  }
}

TEST(ConfigDataNode, ItemsAndLiveTable) {
  auto n = ConfigDataNode::New();
  n->AddItem("", ConfigValueInt{1});
  EXPECT_TRUE(n->TableCopy().empty());
  n->AddItem("x", ConfigValueInt{1});
  n->AddItem("x", ConfigValueStr{"two"});
  n->DeleteItem("missing");
  // The live table is the node's own.
  n->Table().insert_or_assign("y", ConfigValueBool{false});
  EXPECT_EQ(Json(*n), R"({"x":"two","y":false})");
  n->DeleteItem("x");
  EXPECT_EQ(Json(*n), R"({"y":false})");
  EXPECT_EQ(*MarshalJSON(nullptr), "null");
}

TEST(ConfigDataNode, MergesAndDefaults) {
  auto make = [](std::string_view text) { return Read(text); };
  // Both texts hold y with different values, so the result shows which side won: 3 after Merge, 2
  // after either reverse merge.
  const char* a = R"({"x":1,"y":2})";
  const char* b = R"({"y":3,"z":4})";
  {
    auto na = make(a), nb = make(b);
    ConfigDataNode& r = na->Merge(*nb);
    EXPECT_EQ(&r, na.get());
    EXPECT_EQ(Json(*na), R"({"x":1,"y":3,"z":4})");
    EXPECT_EQ(Json(*nb), b);
  }
  {
    auto na = make(a), nb = make(b);
    auto r = na->ReverseMerge(*nb);
    EXPECT_NE(r.get(), na.get());
    EXPECT_EQ(Json(*r), R"({"x":1,"y":2,"z":4})");
    EXPECT_EQ(Json(*na), a);
    EXPECT_EQ(Json(*nb), b);
    r->AddItem("w", ConfigValueInt{0});  // its own table
    EXPECT_EQ(Json(*na), a);
  }
  {
    auto na = make(a), nb = make(b);
    EXPECT_EQ(&na->ReverseMergeInPlace(*nb), na.get());
    EXPECT_EQ(Json(*na), R"({"x":1,"y":2,"z":4})");
    EXPECT_EQ(Json(*nb), b);
  }
  {
    auto na = make(a);
    na->ApplyDefaults(make(R"({"y":9,"w":0})")->TableCopy());
    EXPECT_EQ(Json(*na), R"({"w":0,"x":1,"y":2})");
  }
  {
    // Merge copies with AddItem, which skips an empty key; merging a node into itself is safe.
    auto na = make(a);
    na->Merge(*make(R"({"":1,"q":1})"));
    // The mutex is locked for the copy and again for each item, so this could hang if the copy's
    // lock were still held.
    na->Merge(*na);
    EXPECT_EQ(Json(*na), R"({"q":1,"x":1,"y":2})");
  }
}

TEST(ConfigDataNode, TreeMergeIsInPlaceAndRefusesOtherValues) {
  auto na = Read(R"({"x":1})");
  std::shared_ptr<pkg::ctree::Node> as_tree_value = na;
  auto r = as_tree_value->Merge(Read(R"({"y":2})"));
  EXPECT_EQ(r.get(), na.get());
  EXPECT_EQ(Json(*na), R"({"x":1,"y":2})");

  // A tree value of another type, so the dynamic_cast in Merge gives null and the call throws.
  class Other : public pkg::ctree::Node {
    std::shared_ptr<Node> Merge(const std::shared_ptr<Node>&) override { return nullptr; }
    void WriteJson(pkg::json::Writer&) const override {}
    void EncodeBinary(pkg::ctree::BinaryWriter&) const override {}
  };
  EXPECT_THROW(as_tree_value->Merge(std::make_shared<Other>()), std::logic_error);
}

TEST(ConfigDataNode, MarshalFailsOnFloatsWithoutJsonForm) {
  auto n = ConfigDataNode::New();
  n->AddItem("a", ConfigValueFloat{INFINITY});
  auto r = n->MarshalJSON();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: +Inf");
}

TEST(ConfigDataNode, BinaryRoundTrip) {
  auto n = Read(R"({"":0,"a":-7,"b":0.5,"c":"x","d":false,"e":null,"f":{"g":[1.50]}})");
  std::string bytes = n->EncodeBinary();
  auto back = ConfigDataNode::New();
  ASSERT_TRUE(back->DecodeBinary(bytes).has_value());
  EXPECT_EQ(Json(*back), Json(*n));
  // Equal text does not show the stored types, so the tables are compared too.
  EXPECT_EQ(back->TableCopy(), n->TableCopy());

  // Tries each proper prefix, from no bytes to all but the last. The kept item shows that the
  // table is replaced only after the whole input decodes.
  for (size_t len = 0; len < bytes.size(); len++) {
    auto cut = Read(R"({"keep":1})");
    EXPECT_FALSE(cut->DecodeBinary(std::string_view(bytes).substr(0, len)).has_value()) << len;
    EXPECT_EQ(Json(*cut), R"({"keep":1})");
  }
}

// Run under ThreadSanitizer: every operation but Table() may be used from any thread.
TEST(ConfigDataNode, ConcurrentUse) {
  auto shared = Read(R"({"a":1})");
  auto other = Read(R"({"b":2})");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    // t is captured by value because the loop changes it while threads run; what is captured by
    // reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        // The remainder limits each thread to seven keys, so the same entries are hit again and
        // again; case 4 deletes the k0_ keys that case 0 adds.
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i % 7);
        switch (t % 6) {
          case 0:
            shared->AddItem(key, ConfigValueInt{i});
            break;
          case 1:
            // Merging both ways between the same two nodes could deadlock if a merge held both
            // locks.
            shared->Merge(*other);
            other->Merge(*shared);
            break;
          case 2:
            shared->ReverseMergeInPlace(*other);
            break;
          case 3:
            if (!shared->MarshalJSON()) failures++;
            break;
          case 4:
            shared->DeleteItem("k0_" + std::to_string(i % 7));
            shared->ApplyDefaults({{key, ConfigValueBool{true}}});
            break;
          case 5:
            // The keys a and b are never deleted, so an empty result here would be a failure
            // whatever the other threads are doing.
            if (shared->ReverseMerge(*other)->TableCopy().empty()) failures++;
            if (!shared->EncodeBinary().size()) failures++;
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(shared->TableCopy().contains("a"));
}

}  // namespace
}  // namespace zelk::core::cdata
