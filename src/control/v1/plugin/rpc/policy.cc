/*
 * Merges the typed rule maps of a plugin's policy reply into one node per key text and hangs those
 * nodes in a policy tree. AddRules runs once for each of the four kinds and fills the shared Nodes
 * map through NodeFor, so kinds that use the same key text meet in one node. The last loop of
 * ToConfigPolicy then finds a path for each node and adds it to the tree. A node that the tree
 * refuses is logged and left out, and the rest of the policy is still returned.
 */
#include "control/v1/plugin/rpc/policy.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cpolicy/node.h"
#include "core/cpolicy/rule.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v1/plugin/rpc/plugin_v1.pb.h"

namespace zelk::control::v1::plugin::rpc {

namespace {

using core::cpolicy::BoolRule;
using core::cpolicy::ConfigPolicyNode;
using core::cpolicy::FloatRule;
using core::cpolicy::IntRule;
using core::cpolicy::RulePtr;
using core::cpolicy::StringRule;

// Allocated once and never deleted, so the entry can still be used while other static objects are
// destroyed at exit.
const pkg::log::Entry& Logger() {
  static const auto* entry = new pkg::log::Entry(pkg::log::Entry().With("_module", "rpc"));
  return *entry;
}

// The result has at least one part and empty parts are kept: "a..b" gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string> SplitDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // At the last part `dot` is npos. The count npos - start is then longer than what remains, and
    // substr cuts it to the end of the text.
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

using Nodes = std::map<std::string, std::shared_ptr<ConfigPolicyNode>>;

// The reference points into the map and stays valid when later keys are inserted, as std::map does
// not move its elements.
std::shared_ptr<ConfigPolicyNode>& NodeFor(Nodes& nodes, const std::string& key_text) {
  auto& node = nodes[key_text];
  if (node == nullptr) node = ConfigPolicyNode::New();
  return node;
}

// Adds the rules of every policy of one kind; `make` builds the rule of one rule message.
template <typename PolicyMap, typename Make>
void AddRules(Nodes& nodes, const PolicyMap& policies, Make make) {
  for (const auto& [key_text, policy] : policies) {
    // The node is made before the rules are looked at, so a policy with no usable rule still gets
    // an empty node in the tree.
    auto& node = NodeFor(nodes, key_text);
    for (const auto& [rule_key, rule] : policy.rules()) {
      if (rule_key.empty()) {
        Logger().Warnf("Empty key found with value {}", rule.ShortDebugString());
        continue;
      }
      // `make` gives null when the rule could not be built; such a rule is skipped without a log
      // line.
      if (RulePtr made = make(rule_key, rule)) node->Add({made});
    }
  }
}

// The `key` list of the policy stored under `key_text`, when it has a non-empty one.
template <typename PolicyMap>
std::optional<std::vector<std::string>> KeyOf(const PolicyMap& policies,
                                              const std::string& key_text) {
  auto it = policies.find(key_text);
  if (it == policies.end() || it->second.key().empty()) return std::nullopt;
  return std::vector<std::string>(it->second.key().begin(), it->second.key().end());
}

}  // namespace

std::shared_ptr<core::cpolicy::ConfigPolicy> ToConfigPolicy(
    const ::rpc::GetConfigPolicyReply& reply) {
  auto policy = std::make_shared<core::cpolicy::ConfigPolicy>();
  Nodes nodes;

  AddRules(
      nodes, reply.bool_policy(), [](const std::string& key, const ::rpc::BoolRule& r) -> RulePtr {
        // The default counts only when has_default is set: a bare `false` could be either a real
        // default or an unset field.
        auto rule = BoolRule::New(
            key, r.required(), r.has_default() ? std::optional<bool>(r.default_()) : std::nullopt);
        return rule ? RulePtr(*rule) : nullptr;
      });
  AddRules(nodes, reply.string_policy(),
           [](const std::string& key, const ::rpc::StringRule& r) -> RulePtr {
             auto rule = StringRule::New(
                 key, r.required(),
                 r.has_default() ? std::optional<std::string>(r.default_()) : std::nullopt);
             return rule ? RulePtr(*rule) : nullptr;
           });
  AddRules(nodes, reply.integer_policy(),
           [](const std::string& key, const ::rpc::IntegerRule& r) -> RulePtr {
             auto rule = IntRule::New(
                 key, r.required(),
                 r.has_default() ? std::optional<int64_t>(r.default_()) : std::nullopt);
             if (!rule) return nullptr;
             // A bound is set only when its flag is, so a minimum of 0 with has_min differs from
             // no minimum.
             if (r.has_min()) (*rule)->SetMinimum(r.minimum());
             if (r.has_max()) (*rule)->SetMaximum(r.maximum());
             return *rule;
           });
  AddRules(nodes, reply.float_policy(),
           [](const std::string& key, const ::rpc::FloatRule& r) -> RulePtr {
             auto rule = FloatRule::New(
                 key, r.required(),
                 r.has_default() ? std::optional<double>(r.default_()) : std::nullopt);
             if (!rule) return nullptr;
             if (r.has_min()) (*rule)->SetMinimum(r.minimum());
             if (r.has_max()) (*rule)->SetMaximum(r.maximum());
             return *rule;
           });

  for (const auto& [key_text, node] : nodes) {
    // Float is asked before integer here, although integer rules are added first: with key ["a"]
    // on the integer policy and ["q"] on the float policy, the node goes to "q".
    auto key = KeyOf(reply.bool_policy(), key_text);
    if (!key) key = KeyOf(reply.string_policy(), key_text);
    if (!key) key = KeyOf(reply.float_policy(), key_text);
    if (!key) key = KeyOf(reply.integer_policy(), key_text);
    if (auto added = policy->Add(key ? *key : SplitDots(key_text), node); !added) {
      Logger().WithError(added.error()).Warn("cannot add policy node");
    }
  }
  return policy;
}

}  // namespace zelk::control::v1::plugin::rpc
