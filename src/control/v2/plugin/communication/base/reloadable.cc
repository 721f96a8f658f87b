/*
 * Keeps each task's load parameters in a map behind a shared mutex. Storing and removing take the
 * lock exclusively, while walking the map or copying it into a new store takes it shared, so
 * readers do not hold each other up.
 */
#include "control/v2/plugin/communication/base/reloadable.h"

#include <mutex>
#include <utility>

namespace zelk::control::v2::plugin::communication::base {

ReloadableCollector::ReloadableCollector(const ReloadableCollector* previous) {
  if (previous == nullptr) return;
  // Only the source needs locking, since no other thread can reach the store under construction
  // yet.
  std::shared_lock lock(previous->mu_);
  loadParamsMemory_ = previous->loadParamsMemory_;
}

void ReloadableCollector::StoreLoadParameters(const std::string& task_id, std::string json_config,
                                              std::vector<std::string> selectors) {
  std::unique_lock lock(mu_);
  // A plain insert would keep the old entry of a task that is loaded again.
  loadParamsMemory_.insert_or_assign(
      task_id, loadParameters{.config = std::move(json_config), .selectors = std::move(selectors)});
}

void ReloadableCollector::RemoveLoadParameters(const std::string& task_id) {
  std::unique_lock lock(mu_);
  loadParamsMemory_.erase(task_id);
}

void ReloadableCollector::ForEachLoadParameters(const CollectorLoadParamsFn& fn) const {
  std::shared_lock lock(mu_);
  // The lock is held across every call, so a slow function delays writers, and one that stores or
  // removes here would wait for its own thread's lock.
  for (const auto& [task_id, params] : loadParamsMemory_)
    fn(task_id, params.config, params.selectors);
}

ReloadablePublisher::ReloadablePublisher(const ReloadablePublisher* previous) {
  if (previous == nullptr) return;
  std::shared_lock lock(previous->mu_);
  loadParamsMemory_ = previous->loadParamsMemory_;
}

void ReloadablePublisher::StoreLoadParameters(const std::string& task_id, std::string json_config) {
  std::unique_lock lock(mu_);
  loadParamsMemory_.insert_or_assign(task_id, std::move(json_config));
}

void ReloadablePublisher::RemoveLoadParameters(const std::string& task_id) {
  std::unique_lock lock(mu_);
  loadParamsMemory_.erase(task_id);
}

void ReloadablePublisher::ForEachLoadParameters(const PublisherLoadParamsFn& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [task_id, config] : loadParamsMemory_) fn(task_id, config);
}

}  // namespace zelk::control::v2::plugin::communication::base
