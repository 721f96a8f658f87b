// The load parameters a data client remembers per task: a plugin of API v2 keeps each attached
// task's configuration only in its own memory, so after a restart the daemon loads every
// remembered task into the new process again.
//
//   ReloadableCollector store;                            // one per client
//   store.StoreLoadParameters("task-1", config, {"/zelk/*"});    // after Load succeeded
//   ReloadableCollector next(&store);                     // the client of a restarted plugin
//   next.ForEachLoadParameters([&](const std::string& task, const std::string& config,
//                                  const std::vector<std::string>& selectors) { ... });
//
// Every operation takes the store's own lock. The function given to ForEachLoadParameters runs
// under the read lock and must not change the same store.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zelk::control::v2::plugin::communication::base {

using CollectorLoadParamsFn =
    std::function<void(const std::string& task_id, const std::string& json_config,
                       const std::vector<std::string>& selectors)>;
using PublisherLoadParamsFn =
    std::function<void(const std::string& task_id, const std::string& json_config)>;

// The store of a collector or streaming-collector client.
class ReloadableCollector {
 public:
  // An empty store, or a copy of `previous` (taken under its read lock); the two never share
  // changes afterwards.
  explicit ReloadableCollector(const ReloadableCollector* previous = nullptr);
  ReloadableCollector(const ReloadableCollector&) = delete;
  ReloadableCollector& operator=(const ReloadableCollector&) = delete;

  // Keeps the parameters of `task_id`, replacing earlier ones.
  void StoreLoadParameters(const std::string& task_id, std::string json_config,
                           std::vector<std::string> selectors);
  // Forgets `task_id`; an unknown id changes nothing.
  void RemoveLoadParameters(const std::string& task_id);
  // Calls `fn` once per remembered task, in no fixed order.
  void ForEachLoadParameters(const CollectorLoadParamsFn& fn) const;

 private:
  struct loadParameters {
    std::string config;
    std::vector<std::string> selectors;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, loadParameters, std::less<>> loadParamsMemory_;
};

// The store of a publisher client: the configuration per task.
class ReloadablePublisher {
 public:
  explicit ReloadablePublisher(const ReloadablePublisher* previous = nullptr);
  ReloadablePublisher(const ReloadablePublisher&) = delete;
  ReloadablePublisher& operator=(const ReloadablePublisher&) = delete;

  void StoreLoadParameters(const std::string& task_id, std::string json_config);
  void RemoveLoadParameters(const std::string& task_id);
  void ForEachLoadParameters(const PublisherLoadParamsFn& fn) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> loadParamsMemory_;
};

}  // namespace zelk::control::v2::plugin::communication::base
