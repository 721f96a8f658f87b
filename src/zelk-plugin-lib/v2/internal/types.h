// The library's own records behind the public metric contracts, and the records its collect loop
// and its gRPC service pass each other.
//
//   Metric m;
//   m.Namespace_ = {{"", "host", ""}, {"", "cpu", ""}, {"core", "0", "CPU core"}};
//   m.Value_ = 0.5;
//   m.Timestamp_ = pkg::chrono::Now();
//   for (const auto& mod : modifiers) mod->UpdateMetric(m);   // the metric is its own setter
//   m.String();   // "/host/cpu/[core=0] 0.5 {map[]}"
//
// A Metric belongs to one thread at a time: the collect context builds and modifies it under its
// own lock, and the collect loop hands it on whole. Records may share a tag table (TagTable), which
// then never changes, so records on different threads may share one. A record's elements
// (NamespaceElements) are shared the same way with the namespaces it hands out and with its copies:
// whichever holder changes them first takes a copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugin_lib::v2::internal {

using TimePoint = pkg::timefmt::TimePoint;

struct NamespaceElement final : plugin::NamespaceElement {
  NamespaceElement() = default;
  NamespaceElement(std::string name, std::string value, std::string description)
      : Name_(std::move(name)), Value_(std::move(value)), Description_(std::move(description)) {}
  NamespaceElement(const NamespaceElement&) = default;
  NamespaceElement& operator=(const NamespaceElement&) = default;
  NamespaceElement(NamespaceElement&&) noexcept = default;
  NamespaceElement& operator=(NamespaceElement&&) noexcept = default;

  const std::string& Description() const override { return Description_; }
  bool IsDynamic() const override { return !Name_.empty(); }
  const std::string& Name() const override { return Name_; }
  const std::string& Value() const override { return Value_; }
  // Value_ for a static element, "[Name_=Value_]" for a dynamic one.
  std::string String() const;
  // Whether String() would be exactly `text`, without building it.
  bool TextIs(std::string_view text) const;

  friend bool operator==(const NamespaceElement& a, const NamespaceElement& b) {
    return a.Name_ == b.Name_ && a.Value_ == b.Value_ && a.Description_ == b.Description_;
  }

  // The group of a dynamic element; empty for a static one.
  std::string Name_;
  std::string Value_;
  // For an element a collector adds, the description the plugin gave the element's group.
  std::string Description_;
};

// A metric's elements, as a vector would hold them, in one allocation that holders share. A copy
// shares the elements and costs no allocation; the first change through a holder whose elements
// are shared (a non-const access, reserve, push_back, erase, clear) copies them into an allocation
// of its own first, so no change reaches another holder: a namespace a record handed out keeps the
// elements it was handed, and a change to it never reaches the record. A holder alone with its
// elements changes them in place.
//
//   NamespaceElements a = {{"", "host", ""}, {"core", "0", "CPU core"}};
//   NamespaceElements b = a;      // shares: no allocation, no element copied
//   b[0].Value_ = "other";        // b copies first; a still reads "host"
//
// Holders on different threads may share elements; each holder belongs to one thread at a time.
class NamespaceElements {
 public:
  using value_type = NamespaceElement;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = NamespaceElement&;
  using const_reference = const NamespaceElement&;
  using pointer = NamespaceElement*;
  using const_pointer = const NamespaceElement*;
  using iterator = NamespaceElement*;
  using const_iterator = const NamespaceElement*;

  NamespaceElements() = default;
  // Takes the vector's allocation over: its elements are neither copied nor moved.
  NamespaceElements(std::vector<NamespaceElement> elements);  // NOLINT(google-explicit-constructor)
  NamespaceElements(std::initializer_list<NamespaceElement> elements);
  NamespaceElements& operator=(std::initializer_list<NamespaceElement> elements) {
    return *this = NamespaceElements(elements);
  }
  // A copy shares, a move takes over.
  NamespaceElements(const NamespaceElements& other) noexcept;
  NamespaceElements(NamespaceElements&& other) noexcept;
  NamespaceElements& operator=(const NamespaceElements& other) noexcept;
  NamespaceElements& operator=(NamespaceElements&& other) noexcept;
  ~NamespaceElements() { Release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const NamespaceElement* data() const { return data_; }
  const NamespaceElement* begin() const { return data_; }
  const NamespaceElement* end() const { return data_ + size_; }
  const NamespaceElement& operator[](size_t index) const { return data_[index]; }
  const NamespaceElement& front() const { return data_[0]; }
  const NamespaceElement& back() const { return data_[size_ - 1]; }

  // The changing side: elements shared with another holder are copied first.
  NamespaceElement* data() { return Own(); }
  NamespaceElement* begin() { return Own(); }
  NamespaceElement* end() { return Own() + size_; }
  NamespaceElement& operator[](size_t index) { return Own()[index]; }
  NamespaceElement& front() { return Own()[0]; }
  NamespaceElement& back() { return Own()[size_ - 1]; }
  void reserve(size_t capacity);
  // `size` elements, the new ones empty.
  void resize(size_t size);
  template <typename... Args>
  NamespaceElement& emplace_back(Args&&... args) {
    // Made first: `args` may be read from an element that growing moves.
    NamespaceElement element(std::forward<Args>(args)...);
    NamespaceElement& slot = Append();
    slot = std::move(element);
    return slot;
  }
  void push_back(NamespaceElement element) { Append() = std::move(element); }
  // Removes the element at `pos` (an iterator of this holder) and gives the one after it.
  NamespaceElement* erase(const NamespaceElement* pos);
  // Removes the first element without copying or moving the others: elements shared with other
  // holders stay shared, and those holders keep the first.
  void pop_front();
  void clear();

  // Whether no other holder shares the elements, so that a change needs no copy.
  bool unique() const;

  friend bool operator==(const NamespaceElements& a, const NamespaceElements& b) {
    return Equal(a, b);
  }
  friend bool operator==(const NamespaceElements& a, const std::vector<NamespaceElement>& b) {
    return Equal(a, b);
  }

 private:
  static bool Equal(std::span<const NamespaceElement> a, std::span<const NamespaceElement> b);
  // The elements, alone with this holder (copied first when shared).
  NamespaceElement* Own();
  // Moves (when alone) or copies the elements into a new allocation of `capacity` slots.
  void Reallocate(size_t capacity);
  // A slot past the last element, made the last element.
  NamespaceElement& Append();

  // Drops this holder's share, freeing the elements when it was the last holder.
  void Release() noexcept;

  // The shared allocation: the count of its holders, then the elements (types.cc).
  struct Block;
  Block* block_ = nullptr;
  // The first element: `capacity_` slots in all, those past `size_` empty or moved from.
  NamespaceElement* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class Namespace final : public plugin::Namespace {
 public:
  Namespace() = default;
  explicit Namespace(NamespaceElements elements) : elements(std::move(elements)) {}

  // An index outside the namespace gives an empty static element.
  const NamespaceElement& At(size_t index) const override;
  bool HasElement(std::string_view text) const override;
  bool HasElementOn(std::string_view text, int64_t index) const override;
  size_t Len() const override { return elements.size(); }
  std::string String() const override;

  NamespaceElements elements;
};

// The text form of a list of elements: "/" and the elements joined with "/"; "/" when empty.
std::string NamespaceText(std::span<const NamespaceElement> elements);
// The same; reading a record's elements never copies them.
inline std::string NamespaceText(const NamespaceElements& elements) {
  return NamespaceText(std::span<const NamespaceElement>(elements.data(), elements.size()));
}

// A metric's table of tags: the record's own, or one that records share. A shared table never
// changes: a record that is to change its tags first copies it into a table of its own
// (Mutable), and keeps that one for good, so that a table plugin code was handed to change stays
// the record's, and no change reaches another record. The library's readers reach the table
// through get() and never copy it. The own table lives in the record, so a record with tags of
// its own costs no allocation more than the table's entries.
//
//   TagTable a;
//   a.Share(table);              // read only from now on
//   TagTable b = a;              // b shares it
//   (*b.Mutable())["k"] = "v";   // b copies it first; a is left as it was
class TagTable {
 public:
  TagTable() = default;
  // The record's own table holding `tags`.
  TagTable(plugin::TagMap tags)  // NOLINT(google-explicit-constructor): records are set from maps
      : own_(std::move(tags)), has_own_(true) {}
  // A copy shares a shared table and copies an own one (default copy and move do exactly that).

  // The table, or nullptr when there is none.
  const plugin::TagMap* get() const {
    if (shared_) return shared_.get();
    return has_own_ ? &own_ : nullptr;
  }
  explicit operator bool() const { return shared_ || has_own_; }
  // The table to change, this record's own (a shared one is copied first); nullptr when there is
  // none.
  plugin::TagMap* Mutable() {
    if (shared_) return &Own();
    return has_own_ ? &own_ : nullptr;
  }
  // The same, creating an empty table of its own when there is none.
  plugin::TagMap& Own();
  // Whether the table is this record's own (changed in place).
  bool Owned() const { return has_own_; }
  // The shared table, or nullptr when there is none or the table is this record's own.
  const std::shared_ptr<const plugin::TagMap>* Shared() const {
    return shared_ ? &shared_ : nullptr;
  }
  // Takes `table` to share; nothing may change it any more.
  void Share(std::shared_ptr<const plugin::TagMap> table);
  // Turns the record's own table into a shared one that other records may take, and gives it.
  // Only for a record whose table no one was handed yet, such as one just converted. nullptr when
  // there is no table.
  const std::shared_ptr<const plugin::TagMap>* ShareOwn();
  void reset();

 private:
  std::shared_ptr<const plugin::TagMap> shared_;
  // The record's own table, when has_own_ (and shared_ is empty).
  plugin::TagMap own_;
  bool has_own_ = false;
};

struct Metric final : plugin::Metric, plugin::MetricSetter {
  // plugin::Metric
  const std::string& Description() const override { return Description_; }
  // A namespace sharing the record's elements: one allocation, no element copied.
  std::unique_ptr<plugin::Namespace> Namespace() const override;
  const plugin::TagMap* Tags() const override { return Tags_.get(); }
  // The record's own table: one it shares with other records is copied first.
  plugin::TagMap* Tags() override { return Tags_.Mutable(); }
  TimePoint Timestamp() const override { return Timestamp_; }
  const std::string& Unit() const override { return Unit_; }
  const plugin::MetricValue& Value() const override { return Value_; }

  // plugin::MetricSetter
  void AddTags(const plugin::TagMap& tags) override;
  // AddTags of a table that nothing changes any more: a record without tags shares it.
  void AddTagTable(const std::shared_ptr<const plugin::TagMap>& tags);
  void RemoveTags(const std::vector<std::string>& keys) override;
  void SetDescription(std::string description) override { Description_ = std::move(description); }
  void SetTimestamp(TimePoint timestamp) override { Timestamp_ = timestamp; }
  void SetType(plugin::MetricType type) override { Type_ = type; }
  void SetUnit(std::string unit) override { Unit_ = std::move(unit); }

  plugin::MetricType Type() const { return Type_; }
  // "<namespace> <value> {<tags>}": "/a/b 10 {map[k:v]}".
  std::string String() const;

  NamespaceElements Namespace_;
  plugin::MetricValue Value_;
  // Absent until the first tags are added.
  TagTable Tags_;
  std::string Unit_;
  TimePoint Timestamp_ = pkg::timefmt::kZeroTime;
  std::string Description_;
  plugin::MetricType Type_ = plugin::MetricType::kUnknown;
};

// The library's plugin kinds. Their words are not the daemon's ("collector",
// "streaming-collector").
enum class PluginType : int32_t {
  kCollector = 0,
  kProcessor = 1,
  kPublisher = 2,
  kStreamingCollector = 3,
};
// "Collector", "Processor", "Publisher", "Streaming Collector"; "Unknown plugin type" otherwise.
std::string_view String(PluginType type);

struct Warning {
  std::string Message;
  TimePoint Timestamp = pkg::timefmt::kZeroTime;
  friend bool operator==(const Warning&, const Warning&) = default;
};

// The result of one publish.
struct ProcessingStatus {
  std::optional<::zelk::Error> Error;
  std::vector<Warning> Warnings;
};

// How much a streaming collect may hold that its reader has not taken: a count of metrics and of
// their bytes as the collect context counts them. A zero count does not bound.
struct PendingLimits {
  size_t metrics = 0;
  size_t bytes = 0;
  bool Bounds() const { return metrics != 0 || bytes != 0; }
};

// The defaults. A streaming task costs about three times them: what is pending, the chunk being
// handed over and the chunk its reader is sending on.
inline constexpr size_t kDefaultStreamBufferMetrics = 4096;
inline constexpr size_t kDefaultStreamBufferBytes = size_t{4} << 20;

// One part of a collect's results, as the collect loop hands it to the service.
struct CollectChunk {
  std::vector<std::shared_ptr<Metric>> Metrics;
  std::vector<Warning> Warnings;
  std::optional<::zelk::Error> Err;
};

}  // namespace zelk::plugin_lib::v2::internal
