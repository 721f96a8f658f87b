#include "mgmt/holtc/manager/task/apply.h"

namespace zelk::mgmt::holtc::manager::task {

Result<void> ApplyTaskRecord(const TemplateRenderer& renderer, TemplateSource& source,
                             taskManager& tasks, const std::string& key, const std::string& type,
                             int64_t revision, std::string_view payload) {
  if (payload.empty()) return tasks.HandleTask(key, type, revision, payload);
  auto rendered = renderer.RenderConfigTemplate(payload, source);
  if (!rendered) return Unexpected(rendered.error());
  // An empty text would read as the record's removal.
  if (rendered->empty()) return Fail("rendered task manifest is empty");
  return tasks.HandleTask(key, type, revision, *rendered);
}

}  // namespace zelk::mgmt::holtc::manager::task
