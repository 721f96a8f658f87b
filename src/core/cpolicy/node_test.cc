/*
 * Exercises the policy node through its public calls: checking a table, filling in defaults,
 * merging, copying rules, and the JSON and binary forms. The tests build a node, some with AB(),
 * run an operation and compare the result with a literal table, a list of error texts or JSON
 * text. JSON text stands in for equality between nodes, since it shows the key, required flag,
 * default, bounds and type of each rule in key order. The concurrency test shares one node between
 * threads and counts failures in an atomic.
 */
#include "core/cpolicy/node.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/json/writer.h"

namespace zelk::core::cpolicy {
namespace {

using ctypes::ConfigTable;
using ctypes::ConfigValue;
using ctypes::ConfigValueBool;
using ctypes::ConfigValueInt;
using ctypes::ConfigValueStr;

// Reduces the collection to its texts, so that one comparison covers the number, wording and order
// of the errors.
std::vector<std::string> Texts(const ProcessingErrors& e) {
  std::vector<std::string> out;
  for (const auto& x : e.Errors()) out.push_back(x.Text());
  return out;
}

// A required integer a (minimum 1) and an optional string b (default x).
std::shared_ptr<ConfigPolicyNode> AB() {
  auto a = *IntRule::New("a", true);
  // New takes no bounds, so the minimum is set before the rule goes into the node.
  a->SetMinimum(1);
  auto node = ConfigPolicyNode::New();
  node->Add({a, *StringRule::New("b", false, "x")});
  return node;
}

// Each block starts from a fresh table, because Process writes defaults into the table it is given
// even when it reports errors.
TEST(ConfigPolicyNode, Process) {
  auto node = AB();
  {
    ConfigTable t;
    auto [done, errs] = node->Process(t);
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(Texts(*errs), std::vector<std::string>{"required key missing (a)"});
    // The result pointer is null, yet b was still filled in: a null result does not mean an
    // untouched table.
    EXPECT_EQ(t, (ConfigTable{{"b", ConfigValueStr{"x"}}}));
  }
  {
    // Here a is present but one below its minimum of 1, and c has no rule. Only a is reported; c
    // stays in the table without error.
    ConfigTable t{{"a", ConfigValueInt{0}}, {"c", ConfigValueBool{true}}};
    auto [done, errs] = node->Process(t);
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(Texts(*errs), std::vector<std::string>{"value is under minimum (a value 0 < 1)"});
    EXPECT_EQ(t, (ConfigTable{{"a", ConfigValueInt{0}},
                              {"b", ConfigValueStr{"x"}},
                              {"c", ConfigValueBool{true}}}));
  }
  {
    ConfigTable t{{"a", ConfigValueInt{5}}};
    auto [done, errs] = node->Process(t);
    // Success returns the address of the caller's own table, not of a copy.
    EXPECT_EQ(done, &t);
    EXPECT_FALSE(errs->HasErrors());
    EXPECT_EQ(t, (ConfigTable{{"a", ConfigValueInt{5}}, {"b", ConfigValueStr{"x"}}}));
  }
  {
    // Every failing key reports, in key order.
    ConfigTable t{{"b", ConfigValueInt{1}}};
    // b is present with the wrong type, so it is validated and reported; its default does not
    // replace it. The failure on a does not stop the check of b.
    auto [done, errs] = node->Process(t);
    EXPECT_EQ(Texts(*errs),
              (std::vector<std::string>{
                  "required key missing (a)",
                  "type mismatch (b wanted type 'string' but provided type 'integer')"}));
  }
}

TEST(ConfigPolicyNode, AddDefaults) {
  auto node = AB();
  node->Add({*IntRule::New("r", true, 7)});  // required: never contributes its default
  {
    ConfigTable t;
    auto [done, errs] = node->AddDefaults(t);
    EXPECT_EQ(done, &t);
    // Neither a nor r appears, and the missing required keys are no error here: unlike Process,
    // AddDefaults does not check for them.
    EXPECT_EQ(t, (ConfigTable{{"b", ConfigValueStr{"x"}}}));
  }
  {
    ConfigTable t{{"b", ConfigValueStr{"mine"}}};
    auto [done, errs] = node->AddDefaults(t);
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(Texts(*errs), std::vector<std::string>{
                                "The key \"b\" already has a default policy for this plugin"});
    // The value already held wins over the default x; the clash is only reported.
    EXPECT_EQ(t, (ConfigTable{{"b", ConfigValueStr{"mine"}}}));
  }
}

TEST(ConfigPolicyNode, DefaultsAndRows) {
  auto node = AB();
  EXPECT_TRUE(node->HasRules());
  EXPECT_FALSE(ConfigPolicyNode::New()->HasRules());
  // a has no default, so it gives no item at all rather than an empty one.
  EXPECT_EQ(node->Defaults(), (ConfigTable{{"b", ConfigValueStr{"x"}}}));

  auto rows = node->RulesAsTable();
  ASSERT_EQ(rows.size(), 2u);
  // A row has its own member order, with the type right after the name, whereas a rule's JSON form
  // writes the type last.
  EXPECT_EQ(*rows[0].MarshalJSON(), R"({"name":"a","type":"integer","required":true,"minimum":1})");
  EXPECT_EQ(*MarshalJSON(rows), R"([{"name":"a","type":"integer","required":true,"minimum":1},)"
                                R"({"name":"b","type":"string","default":"x","required":false}])");
}

TEST(ConfigPolicyNode, MergeMakesANewNode) {
  auto first = ConfigPolicyNode::New();
  // Both nodes hold a rule for b, of different types, so the type in the merged text shows which
  // one won.
  first->Add({*IntRule::New("a", false), *IntRule::New("b", false)});
  auto second = ConfigPolicyNode::New();
  second->Add({*StringRule::New("b", true)});
  auto merged = first->Merge(*second);
  EXPECT_NE(merged.get(), first.get());
  EXPECT_EQ(*merged->MarshalJSON(),
            R"({"rules":{"a":{"key":"a","required":false,"type":"integer"},)"
            R"("b":{"key":"b","required":true,"type":"string"}}})");
  // Rows come in key order, so index 1 is b. It is still an integer rule, which shows that merging
  // left the first node alone.
  EXPECT_EQ(first->RulesAsTable()[1].Type, "integer");
  EXPECT_EQ(second->RulesAsTable().size(), 1u);

  // Calling through the base pointer reaches the tree's virtual Merge instead of the overload that
  // takes a policy node by reference.
  std::shared_ptr<pkg::ctree::Node> as_tree_value = first;
  EXPECT_NE(as_tree_value->Merge(second).get(), first.get());
  // A tree node of a foreign type with just enough overrides to be created. Merge is called on the
  // policy node, so this class's own Merge does not run.
  class Other : public pkg::ctree::Node {
    std::shared_ptr<Node> Merge(const std::shared_ptr<Node>&) override { return nullptr; }
    void WriteJson(pkg::json::Writer&) const override {}
    void EncodeBinary(pkg::ctree::BinaryWriter&) const override {}
  };
  EXPECT_THROW(as_tree_value->Merge(std::make_shared<Other>()), std::logic_error);
}

// A rule kind of someone else's, to see that copying refuses it.
class ListRule : public Rule {
 public:
  ListRule() : Rule("l", false) {}
  std::optional<ConfigValue> Default() const override { return std::nullopt; }
  std::string_view Type() const override { return "list"; }
  Result<void> Validate(const ConfigValue&) const override { return {}; }
};

TEST(ConfigPolicyNode, CopyRules) {
  auto port = *IntRule::New("port", true, 80);
  port->SetMinimum(1);
  port->SetMaximum(65535);
  auto node = ConfigPolicyNode::New();
  // The rules go in as port, on, f, but the copies come out as f, on, port, because the node keeps
  // its rules in a map ordered by key.
  node->Add({port, *BoolRule::New("on", false, true), *FloatRule::New("f", false, 0.5)});
  auto copies = node->CopyRules();
  ASSERT_TRUE(copies.has_value());
  ASSERT_EQ(copies->size(), 3u);
  std::vector<std::string> texts;
  for (const auto& r : *copies) texts.push_back(*r->MarshalJSON());
  // The copy of port keeps its default of 80 but shows neither 1 nor 65535, since bounds are not
  // copied.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"key":"f","required":false,"default":0.5,"type":"float"})",
                       R"({"key":"on","required":false,"default":true,"type":"bool"})",
                       R"({"key":"port","required":true,"default":80,"type":"integer"})"}));
  // Index 2 is port; a different address proves that the copy is a rule object of its own.
  EXPECT_NE((*copies)[2].get(), port.get());

  // One rule of an unknown kind fails the whole call; the three that could be copied are not
  // returned.
  node->Add({std::make_shared<ListRule>()});
  EXPECT_EQ(node->CopyRules().error().Text(), "unknown rule type");
}

TEST(ConfigPolicyNode, JsonRoundTrip) {
  auto port = *IntRule::New("port", true, 80);
  port->SetMinimum(1);
  port->SetMaximum(65535);
  auto ratio = *FloatRule::New("ratio", false, 0.5);
  ratio->SetMaximum(1.5);
  auto node = ConfigPolicyNode::New();
  // The default of false on the bool rule matters: it must survive as a default and not be taken
  // for an absent one.
  node->Add({port, ratio, *StringRule::New("host", false, "localhost"),
             *BoolRule::New("on", false, false)});
  auto text = node->MarshalJSON();
  ASSERT_TRUE(text.has_value());
  auto back = ConfigPolicyNode::New();
  ASSERT_TRUE(back->UnmarshalJSON(*text).has_value());
  EXPECT_EQ(*back->MarshalJSON(), *text);
}

TEST(ConfigPolicyNode, JsonReading) {
  // Both texts are the bare value of "rules"; the loop wraps them in the outer object. Fractions
  // are cut toward zero, so 2.7 gives 2 and -3.9 gives -3, not -4. The minimum of -1e30 is held at
  // the lowest int64 value.
  struct Case {
    const char* rules;
    const char* want;  // the node's JSON form after reading
    const char* error = "";
  } cases[] = {
      // Integers drop their fraction; members that are no numbers count as 0.
      {R"({"n":{"type":"integer","default":2.7,"minimum":"x","maximum":-3.9,"required":"yes"}})",
       R"({"n":{"key":"n","required":false,"default":2,"minimum":0,"maximum":-3,"type":"integer"}})"},
      {R"({"n":{"type":"integer","maximum":9223372036854775807,"minimum":-1e30}})",
       R"({"n":{"key":"n","required":false,"minimum":-9223372036854775808,)"
       R"("maximum":9223372036854775807,"type":"integer"}})"},
      {R"({"f":{"type":"float","default":3,"minimum":null,"required":true}})",
       R"({"f":{"key":"f","required":true,"default":3,"minimum":0,"type":"float"}})"},
      // An empty text is no string default; a non-boolean bool default reads false.
      {R"({"s":{"type":"string","default":""},"t":{"type":"string","default":5}})",
       R"({"s":{"key":"s","required":false,"type":"string"},)"
       R"("t":{"key":"t","required":false,"type":"string"}})"},
      {R"({"b":{"type":"bool","default":"yes"}})",
       R"({"b":{"key":"b","required":false,"default":false,"type":"bool"}})"},
      // Members that are no objects, and empty names, give no rule.
      {R"({"x":5,"":{"type":"bool"},"y":null})", R"({})"},
      // An unknown type stops the reading; rules read before it stay.
      {R"({"a":{"type":"bool"},"m":{"type":"list"},"z":{"type":"bool"}})",
       R"({"a":{"key":"a","required":false,"type":"bool"}})", "unknown type"},
      {R"({"a":{"required":true}})", R"({})", "unknown type"},
      {R"({"f":{"type":"float","default":1e400}})", R"({})",
       "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto node = ConfigPolicyNode::New();
    auto r = node->UnmarshalJSON(std::string(R"({"rules":)") + c.rules + "}");
    // An empty error text marks a case that must succeed.
    if (*c.error) {
      ASSERT_FALSE(r.has_value()) << c.rules;
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << c.rules << ": " << r.error().Text();
    }
    // Checked after failures too, since a stopped reading must leave exactly the rules read before
    // it.
    EXPECT_EQ(*node->MarshalJSON(), std::string(R"({"rules":)") + c.want + "}") << c.rules;
  }
  auto node = ConfigPolicyNode::New();
  // A document without "rules" is accepted and adds nothing, while text that is not valid JSON is
  // an error.
  EXPECT_TRUE(node->UnmarshalJSON(R"({"other":1})").has_value());
  EXPECT_FALSE(node->UnmarshalJSON("[").has_value());
}

TEST(ConfigPolicyNode, BinaryRoundTrip) {
  auto node = AB();
  node->Add({*FloatRule::New("f", false, 0.5), *BoolRule::New("on", true)});
  auto back = ConfigPolicyNode::New();
  ASSERT_TRUE(back->DecodeBinary(node->EncodeBinary()).has_value());
  EXPECT_EQ(*back->MarshalJSON(), *node->MarshalJSON());
  EXPECT_FALSE(back->DecodeBinary("m").has_value());
  // The failed decoding left the rules from the earlier successful one in place.
  EXPECT_EQ(*back->MarshalJSON(), *node->MarshalJSON());
}

// Run under ThreadSanitizer: checks and additions may run on several threads at once.
TEST(ConfigPolicyNode, ConcurrentUse) {
  auto node = AB();
  ProcessingErrors shared;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is copied because the loop goes on changing it; everything else is captured by reference
    // and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        if (t == 0) {
          // Replaces the rules k0 to k4 over and over. They are optional, so they can add defaults
          // to the other threads' tables but cannot make a check fail.
          node->Add({*IntRule::New("k" + std::to_string(i % 5), false, i)});
        } else {
          // t is 1, 2 or 3 here, so a meets its minimum of 1 and Process must succeed.
          ConfigTable table{{"a", ConfigValueInt{t}}};
          auto [done, errs] = node->Process(table);
          if (done == nullptr) bad++;
          shared.AddError(Error("e"));
          if (node->RulesAsTable().empty() || !node->MarshalJSON()) bad++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Three checking threads with 200 rounds each add one error per round, giving 600; a smaller
  // number would mean lost additions.
  EXPECT_EQ(shared.Errors().size(), 600u);
}

}  // namespace
}  // namespace zelk::core::cpolicy
