// How a record worker applies a record of kind "task": the payload rendered, then handed to the
// task manager.
//
//   auto r = ApplyTaskRecord(renderer, source, *tm, key, type, revision, payload);
//   if (!r) ... report r.error() and retry later with a fresh render
//
// Only an empty record payload (the service removing the record) reaches HandleTask as an empty
// payload: a render that fails, or that leaves nothing of a non-empty payload, is a failed attempt
// and leaves the record's tasks as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mgmt/holtc/manager/task/task_manager.h"
#include "mgmt/holtc/manager/task/template.h"
#include "pkg/errors/errors.h"

namespace zelk::mgmt::holtc::manager::task {

// Errors: the renderer's unchanged, "rendered task manifest is empty", or HandleTask's.
Result<void> ApplyTaskRecord(const TemplateRenderer& renderer, TemplateSource& source,
                             taskManager& tasks, const std::string& key, const std::string& type,
                             int64_t revision, std::string_view payload);

}  // namespace zelk::mgmt::holtc::manager::task
