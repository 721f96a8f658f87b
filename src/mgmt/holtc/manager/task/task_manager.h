// holtc's task manager: the records of kind "task" the holt service pushed, each turned into the
// scheduler tasks of its manifest, in a table from record key to the tasks it made.
//
//   auto tm = NewTaskManager(NewTaskLoader(scheduler));
//   tm->HandleTask(key, "task", 7, manifest);  // creates the manifest's tasks, HOLTC-<id prefix>
//   tm->HandleTask(key, "task", 8, newer);     // removes them, creates the new ones
//   tm->HandleTask(key, "task", 9, "");        // removes them
//   tm->getRecordInfo(task_id);                // the record that made a task
//
// A key's tasks either all exist (active) or were removed (inactive): a replacement whose new
// manifest fails leaves the key without tasks, and the next attempt loads again without an unload.
// Every operation holds the table's lock for its whole run, scheduler calls included, so changes of
// different records never interleave; any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/task/task.h"
#include "pkg/errors/errors.h"

namespace zelk::mgmt::holtc::manager::task {

// The word holtc's tasks are named with in place of "Task": HOLTC-1a2b3c4d-00.
inline constexpr char kTaskNamePrefix[] = "HOLTC";

class TaskLoader {
 public:
  virtual ~TaskLoader() = default;
  // Creates the tasks of a manifest (JSON or YAML) and gives their ids in order.
  virtual Result<std::vector<std::string>> LoadTask(std::string_view manifest) = 0;
  // Removes every task of `ids` (running ones are stopped first), going on after a failure:
  // "there were errors while removing tasks: [<error> <error>]".
  virtual Result<void> UnloadTask(const std::vector<std::string>& ids) = 0;
};

// The loader over the scheduler's manifest reader; the manifest's own start setting holds.
std::shared_ptr<TaskLoader> NewTaskLoader(std::shared_ptr<::zelk::core::task::TaskCreator> creator);

// What the table holds for a record key.
struct recordInfo {
  std::vector<std::string> taskIDs;
  std::string rType;
  int64_t revision = 0;
  bool active = false;  // the tasks of taskIDs exist
};

// The record whose tasks include a task id; all empty when none does.
struct RecordOfTask {
  std::string key;
  std::vector<std::string> taskIDs;
  std::string rType;
  int64_t revision = 0;
  bool active = false;
};

class taskManager final : public TaskLoader {
 public:
  explicit taskManager(std::shared_ptr<TaskLoader> loader);

  // Applies a record: a non-empty payload creates its tasks (after removing the key's active
  // ones), an empty one removes the key's active tasks. Errors: "cannot remove, task does not
  // exist" (empty payload, no active tasks), "task load failed: <error>" (a replacement's load),
  // "task unload failed: <error>" (a removal), or the loader's error of a first load.
  Result<void> HandleTask(const std::string& key, const std::string& type, int64_t revision,
                          std::string_view payload);

  // The first record whose tasks include `task_id` exactly. Waits for a running HandleTask.
  RecordOfTask getRecordInfo(std::string_view task_id);

  // The loader's, without the table.
  Result<std::vector<std::string>> LoadTask(std::string_view manifest) override;
  Result<void> UnloadTask(const std::vector<std::string>& ids) override;

 private:
  std::shared_mutex muRecords_;
  std::map<std::string, recordInfo> records_;  // guarded by muRecords_
  const std::shared_ptr<TaskLoader> loader_;
};

std::shared_ptr<taskManager> NewTaskManager(std::shared_ptr<TaskLoader> loader);

}  // namespace zelk::mgmt::holtc::manager::task
