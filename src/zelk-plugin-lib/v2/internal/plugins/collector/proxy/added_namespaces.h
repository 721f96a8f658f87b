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
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

  // At most this many texts (32768 unless changed).
  explicit AddedNamespaces(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::optional<Entry> Find(std::string_view ns) const;
  void Put(std::string_view ns, Entry entry);
  void Clear();
  size_t Size() const;

  static constexpr size_t kDefaultCapacity = size_t{1} << 15;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const size_t capacity_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
