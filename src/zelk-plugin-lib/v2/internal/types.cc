#include "zelk-plugin-lib/v2/internal/types.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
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

// One allocation per set of elements, as small as a vector's: this header, then either the
// elements themselves (`slots` of them, all constructed) or, for a vector taken over, the vector.
struct NamespaceElements::Block {
  static constexpr uint32_t kVector = std::numeric_limits<uint32_t>::max();

  std::atomic<uint32_t> holders{1};
  uint32_t slots = 0;

  void* After() { return reinterpret_cast<char*>(this) + sizeof(Block); }
  NamespaceElement* Slots() { return static_cast<NamespaceElement*>(After()); }
  std::vector<NamespaceElement>* Vector() {
    return static_cast<std::vector<NamespaceElement>*>(After());
  }

  // A block of `slots` empty elements.
  static Block* New(size_t slots) {
    if (slots >= kVector) throw std::length_error("too many namespace elements");
    void* raw = ::operator new(sizeof(Block) + slots * sizeof(NamespaceElement));
    auto* block = new (raw) Block;
    block->slots = static_cast<uint32_t>(slots);
    std::uninitialized_value_construct_n(block->Slots(), slots);
    return block;
  }
  static Block* Taking(std::vector<NamespaceElement>&& elements) {
    void* raw = ::operator new(sizeof(Block) + sizeof(std::vector<NamespaceElement>));
    auto* block = new (raw) Block;
    block->slots = kVector;
    new (block->After()) std::vector<NamespaceElement>(std::move(elements));
    return block;
  }
  static void Delete(Block* block) {
    static_assert(sizeof(Block) % alignof(NamespaceElement) == 0);
    static_assert(alignof(NamespaceElement) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (block->slots == kVector) {
      std::destroy_at(block->Vector());
    } else {
      std::destroy_n(block->Slots(), block->slots);
    }
    block->~Block();
    ::operator delete(block);
  }
};

NamespaceElements::NamespaceElements(std::vector<NamespaceElement> elements) {
  if (elements.empty()) return;
  size_ = capacity_ = elements.size();
  block_ = Block::Taking(std::move(elements));
  data_ = block_->Vector()->data();
}

NamespaceElements::NamespaceElements(std::initializer_list<NamespaceElement> elements) {
  if (elements.size() == 0) return;
  Reallocate(elements.size());
  std::copy(elements.begin(), elements.end(), data_);
  size_ = elements.size();
}

NamespaceElements::NamespaceElements(const NamespaceElements& other) noexcept
    : block_(other.block_), data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  if (block_ != nullptr) block_->holders.fetch_add(1, std::memory_order_relaxed);
}

NamespaceElements::NamespaceElements(NamespaceElements&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

NamespaceElements& NamespaceElements::operator=(const NamespaceElements& other) noexcept {
  if (this != &other) {
    NamespaceElements copy(other);
    *this = std::move(copy);
  }
  return *this;
}

NamespaceElements& NamespaceElements::operator=(NamespaceElements&& other) noexcept {
  if (this != &other) {
    Release();
    block_ = std::exchange(other.block_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void NamespaceElements::Release() noexcept {
  if (block_ != nullptr && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Block::Delete(block_);
  }
  block_ = nullptr;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool NamespaceElements::unique() const {
  // Acquire: the reads of a holder that let go come before the changes made now.
  return block_ == nullptr || block_->holders.load(std::memory_order_acquire) == 1;
}

NamespaceElement* NamespaceElements::Own() {
  if (!unique()) Reallocate(capacity_);
  return data_;
}

void NamespaceElements::Reallocate(size_t capacity) {
  if (capacity == 0) {
    clear();
    return;
  }
  Block* block = Block::New(capacity);
  NamespaceElement* first = block->Slots();
  if (size_ > 0) {
    if (unique()) {
      std::move(data_, data_ + size_, first);
    } else {
      try {
        std::copy(data_, data_ + size_, first);
      } catch (...) {
        Block::Delete(block);
        throw;
      }
    }
  }
  const size_t size = size_;
  Release();
  block_ = block;
  data_ = first;
  size_ = size;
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
    for (size_t i = size_; i < size; ++i) data_[i] = NamespaceElement();
  }
  size_ = size;
}

NamespaceElement& NamespaceElements::Append() {
  if (size_ == capacity_) {
    Reallocate(std::max<size_t>(4, 2 * capacity_));
  } else {
    Own();
  }
  return data_[size_++];
}

NamespaceElement* NamespaceElements::erase(const NamespaceElement* pos) {
  const size_t index = static_cast<size_t>(pos - std::as_const(*this).begin());
  NamespaceElement* first = Own();
  std::move(first + index + 1, first + size_, first + index);
  --size_;
  return first + index;
}

void NamespaceElements::pop_front() {
  if (size_ == 0) return;
  if (size_ == 1) {
    Release();
    return;
  }
  // The holder goes on from the second slot of the same allocation; the first stays as it is,
  // for the other holders, until the allocation goes.
  ++data_;
  --size_;
  --capacity_;
}

void NamespaceElements::clear() { Release(); }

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
