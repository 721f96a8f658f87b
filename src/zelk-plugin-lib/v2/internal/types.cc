#include "zelk-plugin-lib/v2/internal/types.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "pkg/value/value.h"

namespace zelk::plugin_lib::v2::internal {

namespace {

void AppendText(const NamespaceElement& e, std::string& out) {
  if (e.Name_.empty()) {
    out += e.Value_;
    return;
  }
  out += '[';
  out += e.Name_;
  out += '=';
  out += e.Value_;
  out += ']';
}

size_t TextSize(const NamespaceElement& e) {
  return e.Name_.empty() ? e.Value_.size() : e.Name_.size() + e.Value_.size() + 3;
}

}  // namespace

std::string NamespaceElement::String() const {
  if (Name_.empty()) return Value_;
  std::string out;
  out.reserve(TextSize(*this));
  AppendText(*this, out);
  return out;
}

bool NamespaceElement::TextIs(std::string_view text) const {
  if (Name_.empty()) return text == Value_;
  // "[" Name_ "=" Value_ "]", compared piece by piece at the places the lengths give, which is
  // the same as comparing the whole text even when Name_ or Value_ hold "=" or brackets.
  const size_t n = Name_.size();
  return text.size() == TextSize(*this) && text.front() == '[' && text[n + 1] == '=' &&
         text.back() == ']' && text.substr(1, n) == Name_ &&
         text.substr(n + 2, Value_.size()) == Value_;
}

NamespaceElements::NamespaceElements(std::vector<NamespaceElement> elements) {
  if (elements.empty()) return;
  size_ = capacity_ = elements.size();
  auto owner = std::make_shared<std::vector<NamespaceElement>>(std::move(elements));
  NamespaceElement* first = owner->data();
  data_ = std::shared_ptr<NamespaceElement>(std::move(owner), first);
}

NamespaceElements::NamespaceElements(std::initializer_list<NamespaceElement> elements) {
  if (elements.size() == 0) return;
  Reallocate(elements.size());
  std::copy(elements.begin(), elements.end(), data_.get());
  size_ = elements.size();
}

bool NamespaceElements::unique() const {
  if (!data_) return true;
  if (data_.use_count() != 1) return false;
  // Pairs with the release of the last other holder, whose reads then come before our writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

NamespaceElement* NamespaceElements::Own() {
  if (!unique()) Reallocate(capacity_);
  return data_.get();
}

void NamespaceElements::Reallocate(size_t capacity) {
  if (capacity == 0) {
    clear();
    return;
  }
  std::shared_ptr<NamespaceElement[]> owner = std::make_shared<NamespaceElement[]>(capacity);
  NamespaceElement* first = owner.get();
  if (size_ > 0) {
    if (unique()) {
      std::move(data_.get(), data_.get() + size_, first);
    } else {
      std::copy(data_.get(), data_.get() + size_, first);
    }
  }
  data_ = std::shared_ptr<NamespaceElement>(std::move(owner), first);
  capacity_ = capacity;
}

void NamespaceElements::reserve(size_t capacity) {
  if (capacity > capacity_) Reallocate(capacity);
}

void NamespaceElements::resize(size_t size) {
  if (size > capacity_) {
    Reallocate(size);
  } else {
    Own();
    // Slots past the end may hold moved-from elements.
    for (size_t i = size_; i < size; ++i) data_.get()[i] = NamespaceElement();
  }
  size_ = size;
}

NamespaceElement& NamespaceElements::Append() {
  if (size_ == capacity_) {
    Reallocate(std::max<size_t>(4, 2 * capacity_));
  } else {
    Own();
  }
  return data_.get()[size_++];
}

NamespaceElement* NamespaceElements::erase(const NamespaceElement* pos) {
  const size_t index = static_cast<size_t>(pos - std::as_const(*this).begin());
  NamespaceElement* first = Own();
  std::move(first + index + 1, first + size_, first + index);
  --size_;
  return first + index;
}

void NamespaceElements::clear() {
  data_.reset();
  size_ = capacity_ = 0;
}

bool NamespaceElements::Equal(std::span<const NamespaceElement> a,
                              std::span<const NamespaceElement> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

const NamespaceElement& Namespace::At(size_t index) const {
  static const NamespaceElement kNone;
  return index < elements.size() ? elements[index] : kNone;
}

bool Namespace::HasElement(std::string_view text) const {
  for (const auto& e : elements) {
    if (e.TextIs(text)) return true;
  }
  return false;
}

bool Namespace::HasElementOn(std::string_view text, int64_t index) const {
  if (index < 0 || static_cast<uint64_t>(index) >= elements.size()) return false;
  return elements[static_cast<size_t>(index)].TextIs(text);
}

std::string Namespace::String() const { return NamespaceText(elements); }

std::string NamespaceText(std::span<const NamespaceElement> elements) {
  if (elements.empty()) return "/";
  size_t size = 0;
  for (const auto& e : elements) size += 1 + TextSize(e);
  std::string out;
  out.reserve(size);
  for (const auto& e : elements) {
    out += '/';
    AppendText(e, out);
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
