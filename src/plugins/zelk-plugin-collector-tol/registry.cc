/*
 * Keeps process-wide tables of creators and makes instances from them by name. The public
 * functions take the registry's mutex before they touch a table, and both Create functions hand
 * their table to one shared helper, which expects the lock to be held already. Registration fills
 * only the collector table, whose pointer stays null until the first registration that has a
 * creator.
 */
#include "plugins/zelk-plugin-collector-tol/registry.h"

#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include <boost/core/demangle.hpp>

#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::plugins::tol {

namespace {

struct registry {
  std::mutex mu;
  // Made at the first registration.
  std::unique_ptr<std::unordered_map<std::string, std::shared_ptr<CollectorCreator>>> collectors;
  // Never filled in this program.
  std::unordered_map<std::string, std::shared_ptr<StreamerCreator>> streamers;
};

registry& Registry() {
  // Allocated once and never deleted, so the tables stay usable by code that runs during static
  // destruction.
  static registry* r = new registry();
  return *r;
}

// The creator as the log shows it: its type and its (empty) contents.
template <typename C>
std::string CreatorText(const C& creator) {
  return pkg::value::SprintSharp(
      pkg::value::Record{.type_name = boost::core::demangle(typeid(creator).name()), .fields = {}});
}

// Looks `name` up in `table` and makes an instance with its creator, under the registry's lock.
template <typename Instance, typename Table>
Result<std::shared_ptr<Instance>> Instantiate(const Table* table, std::string_view function,
                                              std::string_view name) {
  const pkg::log::Entry lg = pkg::log::Entry().With("function", function);
  // A null table means nothing has been registered yet; the caller gets the same error as for an
  // unknown name.
  if (table == nullptr) return Failf("subplugin not available: {}", name);
  const auto found = table->find(std::string(name));
  if (found == table->end()) return Failf("subplugin not available: {}", name);
  lg.With("plugin-name", name)
      .With("plugin-creator", CreatorText(*found->second))
      .Debug("Instantiating sub-plugin");
  std::shared_ptr<Instance> instance = found->second->Create();
  if (instance == nullptr) return Failf("failed to instantiate sub-plugin: {}", name);
  return instance;
}

}  // namespace

void registerCollector(std::string name, std::shared_ptr<CollectorCreator> creator) {
  const pkg::log::Entry lg =
      pkg::log::Entry().With("function", "registerCollector").With("plugin-name", name);
  lg.Trace("Registering sub-plugin");
  // Refused before the table is touched, so Instantiate and Definables can call a stored creator
  // without a null check.
  if (creator == nullptr) {
    lg.Error("Sub-plugin has no creator");
    return;
  }
  registry& r = Registry();
  std::lock_guard lock(r.mu);
  if (!r.collectors) r.collectors = std::make_unique<decltype(r.collectors)::element_type>();
  // Since emplace alone would keep the first entry without a word, the explicit check is what lets
  // a duplicate be logged.
  if (r.collectors->contains(name)) {
    lg.Error("Sub-plugin already registered");
    return;
  }
  r.collectors->emplace(std::move(name), std::move(creator));
  lg.Info("Registered collector sub-plugin");
}

Result<std::shared_ptr<plugin::Collector>> CreateCollector(std::string_view name) {
  registry& r = Registry();
  std::lock_guard lock(r.mu);
  return Instantiate<plugin::Collector>(r.collectors.get(), "CreateCollector", name);
}

Result<std::shared_ptr<plugin::StreamingCollector>> CreateStreamer(std::string_view name) {
  registry& r = Registry();
  std::lock_guard lock(r.mu);
  return Instantiate<plugin::StreamingCollector>(&r.streamers, "CreateStreamer", name);
}

std::vector<Definable> Definables() {
  registry& r = Registry();
  std::lock_guard lock(r.mu);
  std::vector<Definable> out;
  if (!r.collectors) return out;
  for (const auto& [name, creator] : *r.collectors) {
    // Definitor runs under the lock too. The mutex is not recursive, so a definer that called back
    // into the registry would lock it twice on one thread.
    if (auto d = creator->Definitor(); d != nullptr) out.push_back({name, std::move(d)});
  }
  return out;
}

}  // namespace zelk::plugins::tol
