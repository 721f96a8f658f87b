#include "zelk-plugin-lib/v2/internal/types.h"

#include <fmt/core.h>

#include "pkg/value/value.h"

namespace zelk::plugin_lib::v2::internal {

std::string NamespaceElement::String() const {
  if (Name_.empty()) return Value_;
  return fmt::format("[{}={}]", Name_, Value_);
}

const NamespaceElement& Namespace::At(size_t index) const {
  static const NamespaceElement kNone;
  return index < elements.size() ? elements[index] : kNone;
}

bool Namespace::HasElement(std::string_view text) const {
  for (const auto& e : elements) {
    if (e.String() == text) return true;
  }
  return false;
}

bool Namespace::HasElementOn(std::string_view text, int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= elements.size()) return false;
  return elements[static_cast<size_t>(index)].String() == text;
}

std::string Namespace::String() const { return NamespaceText(elements); }

std::string NamespaceText(const std::vector<NamespaceElement>& elements) {
  if (elements.empty()) return "/";
  std::string out;
  for (const auto& e : elements) {
    out += '/';
    out += e.String();
  }
  return out;
}

std::unique_ptr<plugin::Namespace> Metric::Namespace() const {
  return std::make_unique<internal::Namespace>(Namespace_);
}

plugin::TagMap& TagTable::Own() {
  if (shared_) {
    own_ = *shared_;
    shared_.reset();
  }
  has_own_ = true;
  return own_;
}

void TagTable::Share(std::shared_ptr<const plugin::TagMap> table) {
  shared_ = std::move(table);
  own_.clear();
  has_own_ = false;
}

const std::shared_ptr<const plugin::TagMap>* TagTable::ShareOwn() {
  if (has_own_) {
    shared_ = std::make_shared<const plugin::TagMap>(std::move(own_));
    own_.clear();
    has_own_ = false;
  }
  return Shared();
}

void TagTable::reset() {
  shared_.reset();
  own_.clear();
  has_own_ = false;
}

void Metric::AddTags(const plugin::TagMap& tags) {
  // `tags` may be the shared table this record is about to leave.
  const std::shared_ptr<const plugin::TagMap> left = Tags_.Shared() ? *Tags_.Shared() : nullptr;
  // The first tags of a metric copy the table whole, which costs no search per key.
  if (!Tags_ || Tags_.get()->empty()) {
    plugin::TagMap& own = Tags_.Own();
    if (!tags.empty()) own = tags;
    return;
  }
  plugin::TagMap& own = Tags_.Own();
  for (const auto& [k, v] : tags) own[k] = v;
}

void Metric::AddTagTable(const std::shared_ptr<const plugin::TagMap>& tags) {
  // A table of its own may be held by plugin code already: it takes the tags in place.
  if (!Tags_ || (!Tags_.Owned() && Tags_.get()->empty())) {
    Tags_.Share(tags);
    return;
  }
  AddTags(*tags);
}

void Metric::RemoveTags(const std::vector<std::string>& keys) {
  if (!Tags_) return;
  plugin::TagMap* own = nullptr;
  for (const auto& k : keys) {
    // A shared table is copied only when a key is really removed.
    if (own == nullptr) {
      if (!Tags_.get()->contains(k)) continue;
      own = Tags_.Mutable();
    }
    own->erase(k);
  }
}

std::string Metric::String() const {
  pkg::value::Map tags;
  if (const plugin::TagMap* own = Tags_.get()) {
    for (const auto& [k, v] : *own) tags.emplace_back(k, v);
  }
  return fmt::format("{} {} {{{}}}", NamespaceText(Namespace_), plugin::ValueText(Value_),
                     pkg::value::Sprint(pkg::value::Value(std::move(tags))));
}

std::string_view String(PluginType type) {
  switch (type) {
    case PluginType::kCollector:
      return "Collector";
    case PluginType::kProcessor:
      return "Processor";
    case PluginType::kPublisher:
      return "Publisher";
    case PluginType::kStreamingCollector:
      return "Streaming Collector";
  }
  return "Unknown plugin type";
}

}  // namespace zelk::plugin_lib::v2::internal
