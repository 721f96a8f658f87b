/*
 * Keeps a table of typed configuration values behind one mutex and moves it between nodes, JSON
 * text and a binary form. Work on two nodes starts from a copy of the other table, so one lock is
 * released before the next is taken. The JSON and binary readers build a separate table without
 * the lock and install it in one step at the end. The mutex is not recursive, so code that holds
 * it must not call a method that takes it.
 */
#include "core/cdata/node.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "pkg/ctree/binary.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"

namespace zelk::core::cdata {

namespace json = pkg::json;
using ctypes::ConfigTable;
using ctypes::ConfigValue;

void ConfigDataNode::AddItem(std::string_view key, ConfigValue value) {
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  table_.insert_or_assign(std::string(key), std::move(value));
}

ConfigTable& ConfigDataNode::Table() {
  std::lock_guard lock(mutex_);
  return table_;
}

ConfigTable ConfigDataNode::TableCopy() const {
  std::lock_guard lock(mutex_);
  return table_;
}

void ConfigDataNode::DeleteItem(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(key);
  if (it != table_.end()) table_.erase(it);
}

// Each AddItem takes the lock for itself, so another thread can see the table with only part of
// the items merged.
ConfigDataNode& ConfigDataNode::Merge(const ConfigDataNode& other) {
  for (auto& [k, v] : other.TableCopy()) AddItem(k, std::move(v));
  return *this;
}

ConfigDataNode& ConfigDataNode::ReverseMergeInPlace(const ConfigDataNode& other) {
  // Copy before locking: with both locks held, two nodes merging each other could deadlock, and
  // merging a node with itself would lock its mutex twice.
  ConfigTable merged = other.TableCopy();
  std::lock_guard lock(mutex_);
  for (const auto& [k, v] : table_) merged.insert_or_assign(k, v);
  table_ = std::move(merged);
  return *this;
}

std::shared_ptr<ConfigDataNode> ConfigDataNode::ReverseMerge(const ConfigDataNode& other) const {
  ConfigTable merged = other.TableCopy();
  for (auto& [k, v] : TableCopy()) merged.insert_or_assign(k, std::move(v));
  return New(std::move(merged));
}

void ConfigDataNode::ApplyDefaults(const ConfigTable& defaults) {
  std::lock_guard lock(mutex_);
  // try_emplace leaves a present key alone: {x:1, y:2} with defaults {y:9, w:0} becomes {w:0, x:1,
  // y:2}. Unlike AddItem, this stores an empty key.
  for (const auto& [k, v] : defaults) table_.try_emplace(k, v);
}

void ConfigDataNode::WriteJson(json::Writer& w) const {
  std::lock_guard lock(mutex_);
  ctypes::WriteTable(w, table_);
}

Result<std::string> ConfigDataNode::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

Result<void> ConfigDataNode::UnmarshalJSON(std::string_view text) {
  {
    // Clearing before parsing is what leaves the table empty when the reader fails. The lock is
    // not held while parsing, so other threads can meet the empty table, and items they add
    // meanwhile are replaced on success.
    std::lock_guard lock(mutex_);
    table_.clear();
  }
  // Raw numbers keep their literal, which lets 10 become an integer and 10.0 a float below.
  auto doc = json::ParseObject(text, {.numbers = json::Numbers::kRaw, .first_value_only = true});
  if (!doc) return Unexpected(doc.error());
  ConfigTable table;
  for (auto& item : doc->items()) {
    const std::string& key = item.key();
    nlohmann::json& v = item.value();
    if (v.is_string()) {
      table.insert_or_assign(key, ctypes::ConfigValueStr{v.get<std::string>()});
    } else if (json::IsRawNumber(v)) {
      auto n = json::ClassifyNumber(json::RawNumberText(v));
      switch (n.kind) {
        case json::NumberLiteral::Kind::kInt:
          table.insert_or_assign(key, ctypes::ConfigValueInt{n.i});
          break;
        case json::NumberLiteral::Kind::kFloat:
          table.insert_or_assign(key, ctypes::ConfigValueFloat{n.f});
          break;
        case json::NumberLiteral::Kind::kNone:
          break;  // out of every range (1e400): dropped
      }
    } else if (v.is_boolean()) {
      table.insert_or_assign(key, ctypes::ConfigValueBool{v.get<bool>()});
    } else {
      table.insert_or_assign(key, ConfigValue::Interface(std::move(v)));
    }
  }
  std::lock_guard lock(mutex_);
  table_ = std::move(table);
  return {};
}

void ConfigDataNode::EncodeBinary(pkg::ctree::BinaryWriter& w) const {
  // The count is written before the pairs, so both must come from one copy; a concurrent change
  // could otherwise make them disagree.
  ConfigTable table = TableCopy();
  w.Map(table.size());
  for (const auto& [k, v] : table) {
    w.String(k);
    v.EncodeBinary(w);
  }
}

std::string ConfigDataNode::EncodeBinary() const {
  pkg::ctree::BinaryWriter w;
  EncodeBinary(w);
  return std::move(w).Take();
}

namespace {

// Stops after the last counted pair without checking for the end of input, so Decode can read a
// node that is followed by other data; DecodeBinary calls Finish itself. A repeated key keeps its
// last value.
Result<ConfigTable> ReadTable(pkg::ctree::BinaryReader& r) {
  auto n = r.Map();
  if (!n) return Unexpected(n.error());
  ConfigTable table;
  for (size_t i = 0; i < *n; i++) {
    auto k = r.String();
    if (!k) return Unexpected(k.error());
    auto v = ConfigValue::DecodeBinary(r);
    if (!v) return Unexpected(v.error());
    table.insert_or_assign(std::move(*k), std::move(*v));
  }
  return table;
}

}  // namespace

Result<void> ConfigDataNode::DecodeBinary(std::string_view data) {
  pkg::ctree::BinaryReader r(data);
  auto table = ReadTable(r);
  if (!table) return Unexpected(table.error());
  if (auto f = r.Finish(); !f) return f;
  std::lock_guard lock(mutex_);
  table_ = std::move(*table);
  return {};
}

Result<std::shared_ptr<ConfigDataNode>> ConfigDataNode::Decode(pkg::ctree::BinaryReader& r) {
  auto table = ReadTable(r);
  if (!table) return Unexpected(table.error());
  return New(std::move(*table));
}

std::shared_ptr<pkg::ctree::Node> ConfigDataNode::Merge(
    const std::shared_ptr<pkg::ctree::Node>& other) {
  // The cast also gives null for a null `other`, so that throws too.
  const auto* node = dynamic_cast<const ConfigDataNode*>(other.get());
  if (node == nullptr) {
    throw std::logic_error("a configuration node can only merge another configuration node");
  }
  Merge(*node);
  // Without an owning shared_ptr this throws std::bad_weak_ptr, after the items have already been
  // merged.
  return shared_from_this();
}

Result<std::string> MarshalJSON(const std::shared_ptr<const ConfigDataNode>& node) {
  if (!node) return std::string("null");
  return node->MarshalJSON();
}

}  // namespace zelk::core::cdata
