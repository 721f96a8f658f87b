// The shape every metric tree of the v1 collectors shares: a tree of metric-path nodes that a
// collector keeps as its catalogue, as the template of one collect call (the requested metrics,
// matched against the catalogue) and as the results of that call (the readings, matched against
// the template). Variants differ only in how a path element becomes a node, how a node is
// written back as a path element and which walk elements are wildcards; each variant is a small
// policy type, see metric_tree.h for the general one.
//
//   struct MyPolicy { ... };  // the four static members below
//   class MyTree : public BasicMetricTree<MyPolicy> { ... };  // its own AddMetric over
//   AddMetricImpl
//
// The tree has no lock: build it on one thread, then only read it from several.
#pragma once

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::nvutils::metrictree {

namespace plugin = ::zelk::plugin_lib::v1::plugin;
using Tags = std::map<std::string, std::string>;
using Path = std::vector<std::string>;

struct node {
  std::string Name;
  std::string DynamicName;
  std::string Description;
  node* Parent = nullptr;
  std::vector<std::unique_ptr<node>> Children;
  plugin::Data Data;
  std::map<std::string, std::string> Tags;
  plugin::TimePoint Timestamp;

  bool IsLeaf() const { return Children.empty(); }
};

// What a walk calls on every node it visits; an error stops the walk.
class TreeAction {
 public:
  virtual ~TreeAction() = default;
  virtual Result<void> Action(node& n) = 0;
};

struct stackElement {
  size_t pathIndex;
  node* n;
};

// Tags every visited leaf.
class setTagsTreeAction : public TreeAction {
 public:
  explicit setTagsTreeAction(const Tags& tags) : tags_(tags) {}
  Result<void> Action(node& n) override {
    if (!n.IsLeaf()) return {};
    for (const auto& [k, v] : tags_) n.Tags[k] = v;
    return {};
  }

 private:
  const Tags& tags_;
};

// Turns every visited leaf (with a value only, when asked) into a plugin metric.
class GetZelkMetricsTreeAction : public TreeAction {
 public:
  explicit GetZelkMetricsTreeAction(bool with_data) : withData(with_data) {}
  Result<void> Action(node& n) override {
    if (!n.IsLeaf() || (withData && n.Data.IsNone())) return {};
    std::vector<const node*> chain;
    for (const node* p = &n; p != nullptr; p = p->Parent) chain.push_back(p);
    plugin::Metric m;
    m.Namespace.reserve(chain.size());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      m.Namespace.push_back({.Value = (*it)->Name, .Description = {}, .Name = (*it)->DynamicName});
    }
    m.Data = n.Data;
    m.Tags = n.Tags;
    m.Timestamp = n.Timestamp;
    m.Description = n.Description;
    metrics.push_back(std::move(m));
    return {};
  }

  std::vector<plugin::Metric> metrics;
  bool withData;
};

// Policy: a type with these static members
//   std::pair<std::string, std::string> ParseElement(std::string_view e)  // name, dynamic name
//   std::string NodePathElement(const node&)
//   bool IsWildcard(std::string_view walk_element)
//   bool PathMatches(const Path& node_path, const Path& asked)
template <typename Policy>
class BasicMetricTree {
 public:
  explicit BasicMetricTree(std::string name)
      : name_(name), rootNode_(newNode(nullptr, std::move(name), "", "", {}, nullptr)) {}

  const std::string& name() const { return name_; }
  node& root() { return *rootNode_; }
  const node& root() const { return *rootNode_; }

  // Every leaf visited by a walk of `path` gets all entries of `tags`; null fails.
  Result<void> SetMetricTags(const Path& path, const Tags* tags) {
    if (tags == nullptr) return Fail("no tags requested");
    setTagsTreeAction a(*tags);
    return treeWalk(path, a);
  }

  // Whether a node whose path matches `path` exists.
  Result<bool> CheckPath(const Path& path) {
    checkPathExistsTreeAction a(path);
    auto r = treeWalk(path, a);
    if (!r) return std::unexpected(r.error());
    return a.result;
  }

  Result<std::vector<plugin::Metric>> GetZelkMetrics(const Path& path, bool with_data) {
    GetZelkMetricsTreeAction a(with_data);
    auto r = treeWalk(path, a);
    if (!r) return std::unexpected(r.error());
    return std::move(a.metrics);
  }

  // The node path of `n`: one element per node from the root down, written so that adding it
  // again reaches the same nodes.
  static Path nodePath(const node& n) {
    Path p;
    for (const node* c = &n; c != nullptr; c = c->Parent) p.push_back(Policy::NodePathElement(*c));
    return {p.rbegin(), p.rend()};
  }

  // Depth first over the nodes `path` selects, each node before its children, children in
  // insertion order; `action` sees every visited node, inner ones included.
  Result<void> treeWalk(const Path& asked, TreeAction& action) {
    if (asked.empty()) return Fail("invalid path");
    if (asked[0] != rootNode_->Name) {
      return Unexpected(Errorf("root node [{}] does not match path [{}]", rootNode_->Name,
                               fmt::join(asked, " ")));
    }
    Path path = asked;
    std::vector<stackElement> stack{{0, rootNode_.get()}};
    while (!stack.empty()) {
      const stackElement top = stack.back();
      stack.pop_back();
      node& n = *top.n;
      const size_t i = top.pathIndex;
      if (i + 1 < path.size()) {
        const std::string x = path[i + 1];
        const int index = BracketIndex(x, n.Children.size());
        if (index >= 0) {
          stack.push_back({i + 1, n.Children[index].get()});
        } else if (Policy::IsWildcard(x)) {
          // A trailing wildcard reaches every node below, at any depth.
          if (i + 1 == path.size() - 1) path.push_back("*");
          for (auto it = n.Children.rbegin(); it != n.Children.rend(); ++it) {
            stack.push_back({i + 1, it->get()});
          }
        } else {
          for (auto it = n.Children.rbegin(); it != n.Children.rend(); ++it) {
            if ((*it)->Name == x) stack.push_back({i + 1, it->get()});
          }
        }
      }
      if (auto r = action.Action(n); !r) return r;
    }
    return {};
  }

  // Creates the missing nodes of `path` (each checked against `pattern` when one is given), then
  // sets `value` on its last node and merges `tags` into that node's table.
  Result<void> AddMetricImpl(const Path& path, plugin::Data value, const Tags& tags,
                             const std::string& description, const BasicMetricTree* pattern) {
    if (path.empty()) return Fail("invalid path");
    if (path[0] != rootNode_->Name) return Fail("invalid root node");
    const node* p = nullptr;
    if (pattern != nullptr) {
      if (pattern->rootNode_->Name != rootNode_->Name) {
        return Fail("invalid pattern, root nodes do not match");
      }
      p = pattern->rootNode_.get();
    }
    node* current = rootNode_.get();
    for (size_t k = 1; k < path.size(); ++k) {
      const std::string& e = path[k];
      std::string dynamic;
      if (p != nullptr && !p->Children.empty()) {
        const node* match = nullptr;
        for (const auto& c : p->Children) {
          if (!c->DynamicName.empty() && (c->Name == "*" || c->Name == "#" || c->Name == e)) {
            dynamic = c->DynamicName;
          } else if (c->Name != e && c->Name != "#") {
            continue;
          }
          match = c.get();
          break;
        }
        if (match == nullptr) {
          return Unexpected(Errorf("metric does not match pattern, p = {}, pn = {}", e, p->Name));
        }
        p = match;
      }
      std::string name = e;
      if (e.starts_with('*')) std::tie(name, dynamic) = Policy::ParseElement(e);
      node* child = nullptr;
      for (const auto& c : current->Children) {
        if (c->Name == name) {
          child = c.get();
          break;
        }
      }
      if (child == nullptr) {
        current->Children.push_back(newNode(current, name, dynamic, description, {}, nullptr));
        child = current->Children.back().get();
      }
      current = child;
    }
    if (!current->IsLeaf()) return Fail("cannot set value for not a leaf");
    current->Data = std::move(value);
    for (const auto& [k, v] : tags) current->Tags[k] = v;
    return {};
  }

  // The index of the first child of `n` named `name`, or -1.
  static int childIndex(const node& n, std::string_view name) {
    for (size_t i = 0; i < n.Children.size(); ++i) {
      if (n.Children[i]->Name == name) return static_cast<int>(i);
    }
    return -1;
  }

 protected:
  class checkPathExistsTreeAction : public TreeAction {
   public:
    explicit checkPathExistsTreeAction(Path p) : path(std::move(p)) {}
    Result<void> Action(node& n) override {
      if (!result && Policy::PathMatches(nodePath(n), path)) result = true;
      return {};
    }
    Path path;
    bool result = false;
  };

  static std::unique_ptr<node> newNode(node* parent, std::string name, std::string dynamic_name,
                                       std::string description, plugin::Data data,
                                       const Tags* tags) {
    auto n = std::make_unique<node>();
    n->Name = std::move(name);
    n->DynamicName = std::move(dynamic_name);
    n->Description = std::move(description);
    n->Parent = parent;
    n->Data = std::move(data);
    if (tags != nullptr) n->Tags = *tags;
    n->Timestamp = plugin::TimePoint::clock::now();
    return n;
  }

 private:
  // k for an element "[k]" with 0 <= k < children, else -1.
  static int BracketIndex(std::string_view x, size_t children) {
    if (x.size() < 2 || x.front() != '[' || x.back() != ']') return -1;
    std::string_view digits = x.substr(1, x.size() - 2);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int32_t k = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    if (k < 0 || static_cast<size_t>(k) >= children) return -1;
    return k;
  }

  std::string name_;
  std::unique_ptr<node> rootNode_;
};

// The path of a plugin namespace: a static element is its value; a dynamic element is "*" and its
// name, followed by "|" and its value unless that value is empty or "*".
Path NamespaceToPath(const plugin::Namespace& ns);

}  // namespace zelk::nvutils::metrictree
