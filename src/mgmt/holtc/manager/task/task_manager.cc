#include "mgmt/holtc/manager/task/task_manager.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "core/task_manifest/manifest.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::mgmt::holtc::manager::task {
namespace {

namespace value = ::zelk::pkg::value;

::zelk::pkg::log::Entry Logger(std::string_view function) {
  return ::zelk::pkg::log::Entry().With("module", "holtc-task-manager").With("function", function);
}

value::Value IDList(const std::vector<std::string>& ids) {
  value::List list;
  list.reserve(ids.size());
  for (const auto& id : ids) list.emplace_back(id);
  return value::Value(std::move(list));
}

class taskLoader final : public TaskLoader {
 public:
  explicit taskLoader(std::shared_ptr<::zelk::core::task::TaskCreator> creator)
      : creator_(std::move(creator)) {}

  Result<std::vector<std::string>> LoadTask(std::string_view manifest) override {
    Logger("LoadTask").Debug("Creating task(s)");
    std::istringstream body{std::string(manifest)};
    auto tasks =
        ::zelk::core::task_manifest::CreateTasksFromContent(body, std::nullopt, creator_.get());
    if (!tasks) return Unexpected(tasks.error());
    std::vector<std::string> ids;
    ids.reserve(tasks->size());
    for (const auto& t : *tasks) {
      const std::string id = t->ID();
      t->SetName(::zelk::core::task_manifest::CustomizedDefaultTaskName(id, t->GetName(),
                                                                        kTaskNamePrefix));
      ids.push_back(id);
    }
    return ids;
  }

  Result<void> UnloadTask(const std::vector<std::string>& ids) override {
    auto log = Logger("UnloadTask");
    if (log.Enabled(::zelk::pkg::log::Level::kTrace)) {
      log.With("task-ids", IDList(ids)).Trace("Removing task(s)");
    }
    value::List errors;
    for (const auto& id : ids) {
      if (auto r = creator_->RemoveTask(id, /*running_allowed=*/true); !r) {
        errors.emplace_back(r.error());
      }
    }
    if (errors.empty()) return {};
    return Unexpected(Errorf("there were errors while removing tasks: {}",
                             value::Sprint(value::Value(std::move(errors)))));
  }

 private:
  const std::shared_ptr<::zelk::core::task::TaskCreator> creator_;
};

}  // namespace

std::shared_ptr<TaskLoader> NewTaskLoader(
    std::shared_ptr<::zelk::core::task::TaskCreator> creator) {
  return std::make_shared<taskLoader>(std::move(creator));
}

taskManager::taskManager(std::shared_ptr<TaskLoader> loader) : loader_(std::move(loader)) {}

std::shared_ptr<taskManager> NewTaskManager(std::shared_ptr<TaskLoader> loader) {
  return std::make_shared<taskManager>(std::move(loader));
}

Result<void> taskManager::HandleTask(const std::string& key, const std::string& type,
                                     int64_t revision, std::string_view payload) {
  std::unique_lock lock(muRecords_);
  auto it = records_.find(key);
  if (it != records_.end() && it->second.active) {
    recordInfo& entry = it->second;
    if (!payload.empty()) {
      if (auto r = loader_->UnloadTask(entry.taskIDs); !r) {
        Logger("HandleTask").WithError(r.error()).Error("Failures while unloading task");
      }
      entry.active = false;
      auto ids = loader_->LoadTask(payload);
      if (!ids) return Unexpected(Wrapf(ids.error(), "task load failed: {}"));
      entry = recordInfo{std::move(*ids), type, revision, true};
      return {};
    }
    auto r = loader_->UnloadTask(entry.taskIDs);
    entry.active = false;
    if (!r) return Unexpected(Wrapf(r.error(), "task unload failed: {}"));
    return {};
  }
  if (payload.empty()) return Fail("cannot remove, task does not exist");
  auto ids = loader_->LoadTask(payload);
  if (!ids) return Unexpected(ids.error());
  records_[key] = recordInfo{std::move(*ids), type, revision, true};
  return {};
}

RecordOfTask taskManager::getRecordInfo(std::string_view task_id) {
  std::unique_lock lock(muRecords_);
  for (const auto& [key, info] : records_) {
    if (std::find(info.taskIDs.begin(), info.taskIDs.end(), task_id) != info.taskIDs.end()) {
      return RecordOfTask{key, info.taskIDs, info.rType, info.revision, info.active};
    }
  }
  return {};
}

Result<std::vector<std::string>> taskManager::LoadTask(std::string_view manifest) {
  return loader_->LoadTask(manifest);
}

Result<void> taskManager::UnloadTask(const std::vector<std::string>& ids) {
  return loader_->UnloadTask(ids);
}

}  // namespace zelk::mgmt::holtc::manager::task
