/*
 * Keeps one process-wide, mutex-guarded map from input name to creator, which Add fills and Lookup
 * and Names read.
 */
#include <mutex>

#include "plugins/zelk-plugin-collector-bridge/inputs/input.h"

namespace zelk::plugins::bridge::inputs {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Creator, std::less<>> creators;
};

Registry& TheRegistry() {
  // Never deleted, so it stays usable while other static objects are built or destroyed.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void Add(std::string name, Creator creator) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  // A repeated name replaces the earlier creator in the same map node.
  r.creators.insert_or_assign(std::move(name), std::move(creator));
}

const Creator* Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.creators.find(name);
  // Entries are never removed, so the creator outlives the lock.
  return it == r.creators.end() ? nullptr : &it->second;
}

std::vector<std::string> Names() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [name, c] : r.creators) names.push_back(name);
  return names;
}

}  // namespace zelk::plugins::bridge::inputs
