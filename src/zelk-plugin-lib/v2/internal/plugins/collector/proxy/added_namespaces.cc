/*
 * Keeps accepted texts in a hash table together with a list of pointers to its nodes, so that a
 * cursor can guess the next text before a search is made. The table and the list are filled and
 * emptied under one exclusive lock, which keeps each slot's index equal to its place in the list.
 */
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/added_namespaces.h"

#include <mutex>
#include <utility>

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {

std::optional<AddedNamespaces::Entry> AddedNamespaces::Find(std::string_view ns) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(ns);
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

std::optional<AddedNamespaces::Entry> AddedNamespaces::Find(std::string_view ns,
                                                            Cursor& cursor) const {
  std::shared_lock lock(mu_);
  const uint64_t at = cursor.at_.load(std::memory_order_relaxed);
  if (static_cast<uint32_t>(at >> 32) == generation_) {
    const size_t next = static_cast<uint32_t>(at);
    if (next < order_.size() && order_[next]->first == ns) {
      cursor.at_.store(at + 1, std::memory_order_relaxed);
      return order_[next]->second.entry;
    }
  }
  auto it = entries_.find(ns);
  if (it == entries_.end()) return std::nullopt;
  // A text at place 2 of generation 1 stores 1 in the high half and 3 in the low half.
  cursor.at_.store((uint64_t{generation_} << 32) | (it->second.index + 1),
                   std::memory_order_relaxed);
  return it->second.entry;
}

void AddedNamespaces::Put(std::string_view ns, Entry entry) {
  std::unique_lock lock(mu_);
  if (capacity_ == 0) return;
  // Checked before the insertion, so putting a known text into a full table empties it too.
  if (entries_.size() >= capacity_) {
    entries_.clear();
    order_.clear();
    ++generation_;
  }
  // A text already present keeps its first entry and its place.
  auto [it, added] = entries_.try_emplace(std::string(ns), Slot{std::move(entry), order_.size()});
  if (added) order_.push_back(&*it);
}

void AddedNamespaces::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
  order_.clear();
  ++generation_;
}

size_t AddedNamespaces::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
