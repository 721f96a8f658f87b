// What AddMetric made of the namespace texts it accepted, so that a text added again (a collector
// adds the same names every collection) is neither split, parsed nor searched in the definitions
// again, and its records share one copy of their elements instead of each copying every name,
// value and description.
//
//   if (auto hit = added.Find(ns)) record->Namespace_ = hit->elements;   // shared, no copy
//   else { ...check and build...; added.Put(ns, {elements, meta}); }
//
// The answer for a text depends only on the plugin's definitions, which are complete before any
// task runs; a change to them empties the table. The table is bounded, since namespaces from
// outside (names of containers, files, processes) reach it: when full it starts again empty.
// Lookups from several threads share a lock.
//
// A collector mostly adds its texts in the same order every collection. A lookup with a Cursor
// (one per task) first compares the text after the one the cursor found last, in the order the
// texts were put, and searches the table only when that is not it: a collection of many texts then
// walks the table in order instead of reaching into it at random.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {

struct metricMetadata;

class AddedNamespaces {
 public:
  struct Entry {
    // The record's elements, with the global prefix; holders share them.
    NamespaceElements elements;
    // The definition's unit and description, when the text found them; it points into the
    // manager's table of definitions, which only grows.
    const metricMetadata* meta = nullptr;
  };

  // Where the last lookup of one caller found its text. Safe to share between threads: a guess
  // that another thread moved on only costs a search.
  class Cursor {
   public:
    Cursor() = default;

   private:
    friend class AddedNamespaces;
    // The table's generation (high half) and the place after the text found last (low half).
    std::atomic<uint64_t> at_{0};
  };

  // At most this many texts (32768 unless changed).
  explicit AddedNamespaces(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::optional<Entry> Find(std::string_view ns) const;
  // The same, trying the text after `cursor`'s first and moving `cursor` to what was found.
  std::optional<Entry> Find(std::string_view ns, Cursor& cursor) const;
  void Put(std::string_view ns, Entry entry);
  void Clear();
  size_t Size() const;

  static constexpr size_t kDefaultCapacity = size_t{1} << 15;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  struct Slot {
    Entry entry;
    // The place of the text in `order_`.
    size_t index = 0;
  };
  using Table = std::unordered_map<std::string, Slot, TextHash, std::equal_to<>>;

  const size_t capacity_;
  mutable std::shared_mutex mu_;
  Table entries_;
  // The table's texts in the order they were put (the table's nodes stay where they are).
  std::vector<const Table::value_type*> order_;
  // Counts the times the table was emptied, so that no cursor reads a place of an earlier fill.
  uint32_t generation_ = 0;
};

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
