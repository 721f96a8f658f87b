#include "core/cdata/safe_merge.h"

#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::core::cdata {

namespace json = pkg::json;

namespace {

// The node's JSON text read back as plain numbers; integers are read as integers so that they
// keep all 64 bits through the merge.
Result<nlohmann::json> RoundTrip(const ConfigDataNode* node) {
  std::string text = "{}";
  if (node != nullptr) {
    auto t = node->MarshalJSON();
    if (!t) return Unexpected(t.error());
    text = std::move(*t);
  }
  return json::ParseObject(text, {.numbers = json::Numbers::kNative});
}

// Lays `over` on `under`: members of `over` replace those of `under`, except that two objects
// under one key are merged one level deeper.
Result<void> LayOver(const nlohmann::json& over, nlohmann::json& under, int depth) {
  for (const auto& item : over.items()) {
    auto it = under.find(item.key());
    if (it != under.end() && it->is_object() && item.value().is_object()) {
      if (depth >= kMaxMergeDepth) {
        return Failf("configuration merge: objects nested deeper than {} levels under \"{}\"",
                     kMaxMergeDepth, item.key());
      }
      if (auto r = LayOver(item.value(), *it, depth + 1); !r) return r;
    } else {
      under[item.key()] = item.value();
    }
  }
  return {};
}

}  // namespace

SafeMerged SafeMergeAndMarshal(const std::vector<std::shared_ptr<const ConfigDataNode>>& nodes) {
  SafeMerged out;
  auto first = RoundTrip(nodes.empty() ? nullptr : nodes[0].get());
  if (!first) {
    out.error = first.error();
    return out;
  }
  nlohmann::json acc = std::move(*first);
  for (size_t i = 1; i < nodes.size(); i++) {
    auto next = RoundTrip(nodes[i].get());
    if (!next) {
      out.tree = std::move(acc);
      out.error = next.error();
      return out;
    }
    if (auto r = LayOver(acc, *next, 0); !r) {
      out.tree = std::move(acc);
      out.error = r.error();
      return out;
    }
    acc = std::move(*next);
  }
  auto text = json::Marshal(acc);
  if (!text) {
    out.tree = std::move(acc);
    out.error = text.error();
    return out;
  }
  out.text = std::move(*text);
  out.tree = std::move(acc);
  return out;
}

}  // namespace zelk::core::cdata
