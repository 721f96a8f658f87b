#include "testing/v2plugin/fake_collect_context.h"

#include <utility>

#include "zelk-plugin-lib/v2/internal/metrictree/namespace.h"

namespace zelk::testing::v2plugin {

namespace metrictree = plugin_lib::v2::internal::metrictree;

struct FakeCollectContext::Registration final : plugin::Dismisser {
  void Dismiss() override { active = false; }

  std::string nsSelector;
  plugin::Modifiers modifiers;
  std::shared_ptr<metrictree::TreeValidator> validator;
  std::atomic<bool> active = true;
};

Result<std::shared_ptr<FakeCollectContext>> FakeCollectContext::New(std::string raw_config,
                                                                    pkg::chrono::Clock* clock) {
  auto flat = common::FlattenContextConfig(raw_config);
  if (!flat) return Unexpected(flat.error());
  return std::make_shared<FakeCollectContext>(std::move(raw_config), std::move(*flat), clock);
}

FakeCollectContext::FakeCollectContext(std::string raw_config, common::FlatMap flat,
                                       pkg::chrono::Clock* clock)
    : common::Context(std::move(raw_config), std::move(flat)),
      clock_(clock != nullptr ? clock : &pkg::chrono::SystemClock()) {}

Result<void> FakeCollectContext::AddMetric(std::string_view ns, plugin::MetricValue value,
                                           plugin::Modifiers modifiers) {
  if (IsDone()) return Fail("task has been canceled");
  auto parsed = metrictree::ParseNamespace(ns, false);
  if (!parsed) return Unexpected(parsed.error());
  if (!parsed->IsUsableForAddition(metrictree::kDefaultConstraints, true, false)) {
    return Fail("invalid namespace (some elements can't be used when adding metric)");
  }
  auto split = metrictree::SplitNamespace(ns);
  auto m = std::make_shared<internal::Metric>();
  for (size_t i = 1; i < split->pieces.size(); ++i) {
    const std::string& e = split->pieces[i];
    size_t eq = e.find('=');
    if (metrictree::containsGroup(e) && eq != std::string::npos) {
      m->Namespace_.emplace_back(e.substr(1, eq - 1), e.substr(eq + 1, e.size() - eq - 2), "");
    } else {
      m->Namespace_.emplace_back("", e, "");
    }
  }
  m->Value_ = std::move(value);
  m->Timestamp_ = clock_->Now();

  std::lock_guard lock(mu_);
  for (const auto& mod : modifiers) mod->UpdateMetric(*m);
  const std::string text = internal::NamespaceText(m->Namespace_);
  for (const auto& r : modifiers_) {
    if (!r->active || !r->validator->IsValid(text).valid) continue;
    for (const auto& mod : r->modifiers) mod->UpdateMetric(*m);
  }
  metrics_.push_back(std::move(m));
  return {};
}

Result<std::shared_ptr<plugin::Dismisser>> FakeCollectContext::AlwaysApply(
    std::string_view selector, plugin::Modifiers modifiers) {
  std::lock_guard lock(mu_);
  auto r = std::make_shared<Registration>();
  r->nsSelector = std::string(selector);
  r->modifiers = std::move(modifiers);
  r->validator = metrictree::NewMetricFilter(metrictree::NewMetricDefinition());
  if (auto added = r->validator->AddRule(selector); !added) {
    return Unexpected(Wrapf(added.error(), "can't apply modifiers: {}"));
  }
  modifiers_.push_back(r);
  return r;
}

void FakeCollectContext::DismissAllModifiers() {
  std::lock_guard lock(mu_);
  for (const auto& r : modifiers_) r->active = false;
}

std::vector<std::shared_ptr<internal::Metric>> FakeCollectContext::Metrics(bool clear) {
  std::lock_guard lock(mu_);
  if (clear) return std::exchange(metrics_, {});
  return metrics_;
}

RequestOutcome RunCollectRequest(common::ContextManager& manager, common::Context& ctx,
                                 std::string_view task_id,
                                 const std::function<Result<void>()>& body) {
  if (!manager.AcquireTask(task_id)) {
    return {Failf("can't process collect request, other request for the same id ({}) is in "
                  "progress",
                  task_id),
            {}};
  }
  ctx.AttachContext(manager.TaskContext(task_id).value_or(pkg::sync::Context::Background()));
  ctx.ResetWarnings();
  RequestOutcome out{body(), {}};
  out.warnings = ctx.Warnings(false);
  manager.MarkTaskAsCompleted(task_id);
  ctx.ReleaseContext();
  return out;
}

Result<void> RunUnload(common::ContextManager& manager, std::string_view task_id,
                       const std::function<void()>& body) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (manager.AcquireTask(task_id)) {
      body();
      manager.MarkTaskAsCompleted(task_id);
      return {};
    }
    if (attempt < 3) manager.ReleaseTask(task_id);
  }
  return Fail("can't process unload request, unable to cancel other task with the same ID");
}

}  // namespace zelk::testing::v2plugin
