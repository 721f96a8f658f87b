/*
 * Feeds ToConfigPolicy with replies written as JSON and compares the resulting tree as text. Reply
 * parses the JSON into the message, and Nodes prints each stored node as its path and its rules,
 * so one string comparison covers placement, merging and rule content. The last test also captures
 * the default log, to see the warning for a rule that is dropped.
 */
#include "control/v1/plugin/rpc/policy.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include "core/cpolicy/node.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace zelk::control::v1::plugin::rpc {
namespace {

namespace log = pkg::log;

::rpc::GetConfigPolicyReply Reply(const std::string& json) {
  ::rpc::GetConfigPolicyReply reply;
  // The map fields of the message are written as plain JSON objects, so a case can be read at a
  // glance. Field names are accepted as spelled in the message definition.
  auto status = google::protobuf::util::JsonStringToMessage(json, &reply);
  // A parse failure marks the test as failed but does not stop it; the comparison that follows
  // then runs on whatever was parsed.
  EXPECT_TRUE(status.ok()) << status.ToString();
  return reply;
}

// The stored nodes as "a/b: <rules JSON>", in tree order.
std::vector<std::string> Nodes(const core::cpolicy::ConfigPolicy& policy) {
  std::vector<std::string> out;
  for (const auto& kn : policy.GetAll()) {
    std::string path;
    // The slash goes in only once the path has text, so {"intel", "cpu"} becomes "intel/cpu" with
    // no leading slash.
    for (const auto& k : kn.Key) path += (path.empty() ? "" : "/") + k;
    // A node that cannot be marshalled shows as "?", which turns up as a readable mismatch instead
    // of ending the test with an exception.
    out.push_back(path + ": " + kn.node->MarshalJSON().value_or("?"));
  }
  return out;
}

// Checks the presence flags along with the values. "off" carries default true but no has_default,
// and "n" carries 5 and 6 but neither has_min nor has_max, so none of these values may appear in
// the output. The reply's error text is set too, and must have no effect.
TEST(ToConfigPolicyTest, EveryRuleKindWithDefaultsAndBounds) {
  auto policy = ToConfigPolicy(Reply(R"({
    "error": "ignored here",
    "bool_policy": {"intel.cpu": {"rules": {"on": {"required": true, "default": true,
                                                    "has_default": true},
                                             "off": {"default": true}}}},
    "string_policy": {"intel.cpu": {"rules": {"name": {"default": "x", "has_default": true}}}},
    "integer_policy": {"intel.cpu": {"rules": {"port": {"required": true, "minimum": 1,
        "maximum": 65535, "default": 80, "has_default": true, "has_min": true,
        "has_max": true}, "n": {"minimum": 5, "maximum": 6}}}},
    "float_policy": {"intel.cpu": {"rules": {"ratio": {"minimum": 0.5, "has_min": true}}}}
  })"));
  // The rules are expected in the order of their keys (n, name, off, on, port, ratio), not in the
  // order in which the kinds were added.
  EXPECT_EQ(Nodes(*policy),
            std::vector<std::string>{
                R"(intel/cpu: {"rules":{)"
                R"("n":{"key":"n","required":false,"type":"integer"},)"
                R"("name":{"key":"name","required":false,"default":"x","type":"string"},)"
                R"("off":{"key":"off","required":false,"type":"bool"},)"
                R"("on":{"key":"on","required":true,"default":true,"type":"bool"},)"
                R"("port":{"key":"port","required":true,"default":80,"minimum":1,)"
                R"("maximum":65535,"type":"integer"},)"
                R"("ratio":{"key":"ratio","required":false,"minimum":0.5,"type":"float"}}})"});
}

// Each case is a whole reply with the nodes it must give, so new placement or precedence rules can
// be covered by adding a row.
TEST(ToConfigPolicyTest, KeyListsSplittingAndReplacement) {
  struct Case {
    const char* name;
    const char* reply;
    std::vector<std::string> nodes;
  };
  // The rows on replacement use the same rule key "k" under several kinds and expect a single rule
  // of the last kind added. In the row with two roots, "a" is added before "b" because key texts
  // are visited in sorted order, so "a" stays although the reply lists "b" first.
  const Case cases[] = {
      {"no key list: the key text split at dots",
       R"({"string_policy": {"cpu.load": {"rules": {"a": {}}}}})",
       {R"(cpu/load: {"rules":{"a":{"key":"a","required":false,"type":"string"}}})"}},
      {"a key list of a later kind names the namespace of one merged node",
       R"({"bool_policy": {"x": {"rules": {"b": {}}}},
           "integer_policy": {"x": {"rules": {"i": {}}, "key": ["a", "b"]}}})",
       {R"(a/b: {"rules":{"b":{"key":"b","required":false,"type":"bool"},)"
        R"("i":{"key":"i","required":false,"type":"integer"}}})"}},
      {"the bool key list wins over the others",
       R"({"bool_policy": {"x": {"rules": {"b": {}}, "key": ["p"]}},
           "float_policy": {"x": {"rules": {"f": {}}, "key": ["q"]}}})",
       {R"(p: {"rules":{"b":{"key":"b","required":false,"type":"bool"},)"
        R"("f":{"key":"f","required":false,"type":"float"}}})"}},
      {"float replaces integer replaces string replaces bool for one rule key",
       R"({"bool_policy": {"x": {"rules": {"k": {}}}},
           "string_policy": {"x": {"rules": {"k": {}}}},
           "integer_policy": {"x": {"rules": {"k": {}}}},
           "float_policy": {"x": {"rules": {"k": {"required": true}}}}})",
       {R"(x: {"rules":{"k":{"key":"k","required":true,"type":"float"}}})"}},
      {"integer replaces string",
       R"({"string_policy": {"x": {"rules": {"k": {}}}},
           "integer_policy": {"x": {"rules": {"k": {}}}}})",
       {R"(x: {"rules":{"k":{"key":"k","required":false,"type":"integer"}}})"}},
      {"several key texts below one root",
       R"({"string_policy": {"a.b": {"rules": {"s": {}}}, "a": {"rules": {"t": {}}}}})",
       {R"(a: {"rules":{"t":{"key":"t","required":false,"type":"string"}}})",
        R"(a/b: {"rules":{"s":{"key":"s","required":false,"type":"string"}}})"}},
      {"a second root cannot be placed in the tree",
       R"({"string_policy": {"b": {"rules": {"s": {}}}, "a": {"rules": {"t": {}}}}})",
       {R"(a: {"rules":{"t":{"key":"t","required":false,"type":"string"}}})"}},
      {"an empty reply", "{}", {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on a mismatch, since the line number is the same for every row.
    EXPECT_EQ(Nodes(*ToConfigPolicy(Reply(c.reply))), c.nodes) << c.name;
  }
}

TEST(ToConfigPolicyTest, AnEmptyRuleKeyIsDroppedWithAWarning) {
  // The capture has to be in place before the conversion runs, because the warning is logged
  // during it.
  auto sink = log::CaptureForTest(log::Default());
  auto policy = ToConfigPolicy(Reply(R"({
    "integer_policy": {"x": {"rules": {"": {"required": true, "default": 3,
                                            "has_default": true}, "k": {}}}}})"));
  // The good rule "k" of the same policy must survive: the empty key skips one rule, not the whole
  // policy.
  EXPECT_EQ(Nodes(*policy),
            std::vector<std::string>{R"(x: {"rules":{"k":{"key":"k","required":false,)"
                                     R"("type":"integer"}}})"});
  // The message is matched as a whole, so it pins the text of the rule as well as the fixed words
  // before it.
  auto warnings = sink->WithMessage(
      "Empty key found with value required: true default: 3 "
      "has_default: true");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarning);
  // The module field comes from the log entry that the conversion code shares between its
  // warnings.
  EXPECT_EQ(pkg::value::Sprint(warnings[0].fields.at("_module")), "rpc");
}

}  // namespace
}  // namespace zelk::control::v1::plugin::rpc
