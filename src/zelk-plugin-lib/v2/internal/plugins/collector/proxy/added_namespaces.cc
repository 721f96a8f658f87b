#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/added_namespaces.h"

#include <mutex>
#include <utility>

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {

std::optional<AddedNamespaces::Entry> AddedNamespaces::Find(std::string_view ns) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(ns);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void AddedNamespaces::Put(std::string_view ns, Entry entry) {
  std::unique_lock lock(mu_);
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_) entries_.clear();
  entries_.try_emplace(std::string(ns), std::move(entry));
}

void AddedNamespaces::Clear() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

size_t AddedNamespaces::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
