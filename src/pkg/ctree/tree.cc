/*
 * Keeps values in a tree of nodes, each holding its part of the path, its children and an optional
 * value. Add walks down by path element and creates the nodes it lacks; Gather walks down again
 * collecting values, and Get folds them into one. The JSON, binary and print forms are recursive
 * walks over the same nodes. The binary encoder and decoder must agree on the field order:
 * children, keys, key bytes, value. Decoding builds a separate root and installs it only after
 * success.
 */
#include "pkg/ctree/tree.h"

#include <fmt/core.h>

#include "pkg/json/writer.h"

namespace zelk::pkg::ctree {
namespace {

// Trees read from bytes are walked recursively; this bounds the stack that takes.
constexpr int kMaxDecodeDepth = 1000;

// Standard base64 with padding: three bytes make four characters, and a rest of one or two bytes
// is filled up with "=". So "a" gives "YQ==" and "bc" gives "YmM=".
std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte above 0x7f would otherwise be sign-extended
    // and spoil the neighbouring bits.
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string Bracketed(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) out += ' ';
    out += keys[i];
  }
  out += ']';
  return out;
}

// The node type is a template parameter because ConfigTree's node struct is private and can't be
// named here. The finished line is passed down as the parent text, so each child's line starts
// with its parent's whole line.
void PrintNode(std::FILE* out, const auto& n, const std::string& parent) {
  std::string line = fmt::format("{}/{}({})", parent, Bracketed(n.keys), n.node != nullptr);
  fmt::print(out, "{}\n", line);
  for (const auto& c : n.nodes) PrintNode(out, c, line);
}

}  // namespace

Result<void> ConfigTree::Add(const Path& path, std::shared_ptr<Node> value) {
  if (path.empty()) return {};
  // A root without keys (as a decoded empty tree has) names no namespace yet.
  if (!root_.has_value() || root_->keys.empty()) {
    root_.emplace();
    root_->keys = {path[0]};
    root_->keys_bytes = path[0];
    if (path.size() == 1) {
      root_->node = std::move(value);
      return {};
    }
  } else if (root_->keys[0] != path[0]) {
    return Fail("Can't add a new root namespace");
  }
  // Stays valid through the loop: a push_back only moves the children of the current node, not the
  // node itself.
  TreeNode* cur = &*root_;
  for (size_t i = 1; i < path.size(); i++) {
    TreeNode* next = nullptr;
    for (auto& c : cur->nodes) {
      if (!c.keys.empty() && c.keys[0] == path[i]) {
        next = &c;
        break;
      }
    }
    if (next == nullptr) {
      TreeNode child;
      child.keys = {path[i]};
      child.keys_bytes = path[i];
      cur->nodes.push_back(std::move(child));
      // Taken after the push_back, which may have moved the older children.
      next = &cur->nodes.back();
    }
    cur = next;
  }
  // Nodes created on the way down keep a null value until a later Add names their path.
  cur->node = std::move(value);
  return {};
}

// Tells whether the front of `rest` spells this node's keys. Each element is cut off the front of
// the joined key bytes, and nothing may remain: for the key "bc", the element "b" leaves "c" and
// fails, while "bcd" fails the comparison at once.
bool ConfigTree::Matches(const TreeNode& n, std::span<const std::string> rest) {
  if (rest.size() < n.keys.size()) return false;
  std::string_view want = n.keys_bytes;
  for (size_t i = 0; i < n.keys.size(); i++) {
    const std::string& e = rest[i];
    if (want.substr(0, e.size()) != e) return false;
    want.remove_prefix(e.size());
  }
  return want.empty();
}

void ConfigTree::GatherFrom(const TreeNode& n, std::span<const std::string> rest,
                            std::vector<std::shared_ptr<Node>>& out) {
  if (!Matches(n, rest)) return;
  // The node's value goes in before its children are visited, which gives the root-first order Get
  // relies on.
  if (n.node) out.push_back(n.node);
  // Matches has made sure that `rest` has at least this many elements.
  auto below = rest.subspan(n.keys.size());
  for (const auto& c : n.nodes) GatherFrom(c, below, out);
}

std::vector<std::shared_ptr<Node>> ConfigTree::Gather(const Path& path) const {
  std::vector<std::shared_ptr<Node>> out;
  // A root without keys comes from decoding an empty tree; it would match any path.
  if (!root_.has_value() || root_->keys.empty()) return out;
  GatherFrom(*root_, path, out);
  return out;
}

std::shared_ptr<Node> ConfigTree::Get(const Path& path) const {
  auto values = Gather(path);
  if (values.empty()) return nullptr;
  std::shared_ptr<Node> acc = values[0];
  // Folds from the left: values v0, v1, v2 give v0->Merge(v1), then that result's Merge(v2), so
  // the deeper value is always the argument.
  for (size_t i = 1; i < values.size(); i++) acc = acc->Merge(values[i]);
  return acc;
}

std::vector<KeyNode> ConfigTree::GetAll() const {
  std::vector<KeyNode> out;
  if (!root_.has_value()) return out;
  std::vector<std::string> path;
  // The lambda takes itself as a parameter in order to recurse. One path vector is shared by the
  // whole walk: each node pushes its key and pops it again after its children, and each result
  // gets a copy.
  auto walk = [&](auto&& self, const TreeNode& n) -> void {
    bool pushed = !n.keys.empty();
    if (pushed) path.push_back(n.keys[0]);
    if (n.node) out.push_back(KeyNode{path, n.node});
    for (const auto& c : n.nodes) self(self, c);
    if (pushed) path.pop_back();
  };
  walk(walk, *root_);
  return out;
}

void ConfigTree::WriteNode(const TreeNode& n, json::Writer& w) {
  w.BeginObject().Key("nodes");
  if (n.nodes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : n.nodes) WriteNode(c, w);
    w.EndArray();
  }
  w.Field("keys", n.keys);
  // Key bytes are written as base64 since they may not be valid text.
  w.Field("keysbytes", Base64(n.keys_bytes));
  w.Key("node");
  if (n.node) {
    n.node->WriteJson(w);
  } else {
    w.Null();
  }
  w.EndObject();
}

void ConfigTree::WriteJson(json::Writer& w) const {
  w.BeginObject().Key("root");
  if (root_.has_value()) {
    WriteNode(*root_, w);
  } else {
    w.Null();
  }
  w.EndObject();
}

Result<std::string> ConfigTree::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

void ConfigTree::EncodeNode(const TreeNode& n, BinaryWriter& w) {
  w.List(n.nodes.size());
  for (const auto& c : n.nodes) EncodeNode(c, w);
  w.List(n.keys.size());
  for (const auto& k : n.keys) w.String(k);
  w.Bytes(n.keys_bytes);
  if (n.node) {
    n.node->EncodeBinary(w);
  } else {
    // Marks a missing value. DecodeNode takes this tag to mean "no value", so a value's own
    // encoding must not begin with it.
    w.Nil();
  }
}

void ConfigTree::EncodeBinary(BinaryWriter& w) const {
  if (root_.has_value()) {
    EncodeNode(*root_, w);
  } else {
    // Writes two empty lists, empty bytes and nil, seven bytes in all. Decoding them gives a root
    // without keys, which Add and Gather test for.
    EncodeNode(TreeNode{}, w);
  }
}

std::string ConfigTree::EncodeBinary() const {
  BinaryWriter w;
  EncodeBinary(w);
  return std::move(w).Take();
}

Result<void> ConfigTree::DecodeNode(BinaryReader& r, const ValueDecoder& decode, TreeNode& n,
                                    int depth) {
  // The root is at depth 0, so a node at depth 1000 is still read and one at 1001 is refused.
  if (depth > kMaxDecodeDepth) return Fail("binary: configuration tree nested too deeply");
  auto children = r.List();
  if (!children) return Unexpected(children.error());
  // Sized once before the recursion, so the references to the children stay valid.
  n.nodes.resize(*children);
  for (auto& c : n.nodes) {
    if (auto rc = DecodeNode(r, decode, c, depth + 1); !rc) return rc;
  }
  auto keys = r.List();
  if (!keys) return Unexpected(keys.error());
  n.keys.reserve(*keys);
  for (size_t i = 0; i < *keys; i++) {
    auto k = r.String();
    if (!k) return Unexpected(k.error());
    n.keys.push_back(std::move(*k));
  }
  auto bytes = r.Bytes();
  if (!bytes) return Unexpected(bytes.error());
  n.keys_bytes = std::move(*bytes);
  if (!r.TakeNil()) {
    auto v = decode(r);
    if (!v) return Unexpected(v.error());
    n.node = std::move(*v);
  }
  return {};
}

// Leaves the reader just behind the tree, so that more values may follow in the same data.
Result<void> ConfigTree::DecodeBinary(BinaryReader& r, const ValueDecoder& decode) {
  TreeNode root;
  if (auto rc = DecodeNode(r, decode, root, 0); !rc) return rc;
  root_ = std::move(root);
  return {};
}

Result<void> ConfigTree::DecodeBinary(std::string_view data, const ValueDecoder& decode) {
  BinaryReader r(data);
  TreeNode root;
  if (auto rc = DecodeNode(r, decode, root, 0); !rc) return rc;
  // Checked before the new root is installed, so leftover bytes also leave the old tree in place.
  if (auto rc = r.Finish(); !rc) return rc;
  root_ = std::move(root);
  return {};
}

void ConfigTree::Print(std::FILE* out) const {
  if (root_.has_value()) PrintNode(out, *root_, "");
}

}  // namespace zelk::pkg::ctree
