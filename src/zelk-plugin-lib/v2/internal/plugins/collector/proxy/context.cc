#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/context.h"

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "pkg/sync/select.h"

#include "zelk-plugin-lib/v2/internal/metrictree/namespace.h"
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/manager.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"
#include "zelk-plugin-lib/v2/plugin/modifier_tables.h"

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {

// One AlwaysApply registration.
struct modifiersMetadata final : plugin::Dismisser {
  void Dismiss() override { active.store(false); }

  std::string nsSelector;
  plugin::Modifiers modifiers;
  // A filter tree holding only `nsSelector`, bound to no definitions.
  std::shared_ptr<metrictree::TreeValidator> validator;
  std::atomic<bool> active = true;
};

namespace {

// Applies each modifier in order. A tag modifier's own table is shared by the records it tags
// first instead of copied into each.
void Apply(const plugin::Modifiers& modifiers, Metric& record) {
  for (const auto& m : modifiers) {
    if (const auto* table = plugin::FixedTagTable(*m)) {
      record.AddTagTable(*table);
    } else {
      m->UpdateMetric(record);
    }
  }
}

// The heap a text takes beyond its object: none while it fits in the object itself.
size_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// A node of a tag table: its links and colour beside the key and the value.
constexpr size_t kTagNodeBytes = 32 + 2 * sizeof(std::string);

}  // namespace

size_t PendingBytes(const Metric& m) {
  // The record with its count of owners in one allocation, and its place in the list.
  size_t n = sizeof(Metric) + 16 + sizeof(std::shared_ptr<Metric>);
  n += 16 + m.Namespace_.size() * sizeof(NamespaceElement);
  for (const NamespaceElement& e : m.Namespace_) {
    n += HeapBytes(e.Name_) + HeapBytes(e.Value_) + HeapBytes(e.Description_);
  }
  n += HeapBytes(m.Unit_) + HeapBytes(m.Description_);
  n += std::visit(
      [](const auto& v) -> size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return HeapBytes(v);
        } else if constexpr (std::is_same_v<V, plugin::Bytes>) {
          return v.capacity();
        } else if constexpr (std::is_same_v<V, plugin::Histogram>) {
          return v.DataPoints.size() * (32 + 2 * sizeof(double));
        } else {
          return 0;
        }
      },
      m.Value_);
  if (m.Tags_.Owned()) {
    if (const plugin::TagMap* tags = m.Tags_.get()) {
      for (const auto& [k, v] : *tags) n += kTagNodeBytes + HeapBytes(k) + HeapBytes(v);
    }
  }
  return n;
}

Result<std::shared_ptr<PluginContext>> NewPluginContext(const ContextManager* manager,
                                                        std::string task_id,
                                                        std::string raw_config) {
  if (manager == nullptr) return Fail("can't create context without valid context manager");
  auto flat = common::FlattenContextConfig(raw_config);
  if (!flat) return Unexpected(flat.error());
  auto pctx = std::make_shared<PluginContext>(*manager, std::move(task_id), std::move(raw_config),
                                              std::move(*flat));
  // Until the first request: a context that never ends and carries the manager's logger, for the
  // plugin's Load.
  pctx->AttachContext(
      common::WithLogger(pkg::sync::Context(), common::WithCtx(manager->Context())));
  return pctx;
}

PluginContext::PluginContext(const ContextManager& manager, std::string task_id,
                             std::string raw_config, common::FlatMap flat_config)
    : common::Context(std::move(raw_config), std::move(flat_config)),
      ctxManager(manager),
      taskID(std::move(task_id)),
      metricsFilters(metrictree::NewMetricFilter(manager.metricsDefinition)),
      metricsLog(common::WithCtx(manager.Context())
                     .With("layer", "lib")
                     .With("module", "collector-proxy")
                     .With("service", "metrics")) {}

PluginContext::~PluginContext() = default;

Result<void> PluginContext::AddMetric(std::string_view ns, plugin::MetricValue value,
                                      plugin::Modifiers modifiers) {
  if (IsDone()) return Fail("task has been canceled");
  // Every kind a MetricValue holds is one the protocol carries; there is no other to refuse.
  if (ns.empty()) return Fail("empty namespace");
  // A text added before needs no check against the definitions again; the task's filters, when
  // it has some, are asked each time.
  std::optional<AddedNamespaces::Entry> known = ctxManager.addedNamespaces.Find(ns, addedCursor);
  if (!known || metricsFilters->HasRules()) {
    auto checked = checkNamespace(ns, std::move(known));
    if (!checked) return Unexpected(std::move(checked.error()));
    if (checked->elements.empty()) return {};  // the task's filters leave it out
    known = std::move(*checked);
  }

  auto record = std::make_shared<Metric>();
  record->Namespace_ = std::move(known->elements);
  record->Value_ = std::move(value);
  if (const metricMetadata* meta = known->meta) {
    record->Unit_ = meta->unit;
    record->Description_ = meta->description;
  }

  std::unique_lock lock(sessionMtsMutex);
  // Past the bound the call waits for the request to take what is pending, or for its end.
  while (FullLocked()) {
    if (!pendingRoom) pendingRoom.emplace();
    const pkg::sync::Signal room = *pendingRoom;
    const std::function<void()> on_full = onPendingFull;
    lock.unlock();
    if (on_full) on_full();
    const pkg::sync::Context request = RawContext();
    if (request.IsDone() || pkg::sync::Select().Closed(room).Done(request).Run() == 1 ||
        request.IsDone()) {
      return Fail("task has been canceled");
    }
    lock.lock();
  }
  record->Timestamp_ = ctxManager.clock->Now();
  Apply(modifiers, *record);
  if (!modifiersTable.empty()) {
    const std::string text = NamespaceText(record->Namespace_);
    for (const auto& r : modifiersTable) {
      if (!r->active.load() || !r->validator->IsValid(text).valid) continue;
      Apply(r->modifiers, *record);
    }
  }
  if (pendingLimits.Bounds()) pendingBytes += PendingBytes(*record);
  sessionMts.push_back(std::move(record));
  if (FullLocked() && onPendingFull) {
    const std::function<void()> on_full = onPendingFull;
    lock.unlock();
    on_full();
  }
  return {};
}

Result<AddedNamespaces::Entry> PluginContext::checkNamespace(
    std::string_view ns, std::optional<AddedNamespaces::Entry> known) const {
  // The text as given unless a prefix is set.
  std::string prefixed;
  std::string_view full = ns;
  if (ctxManager.globalPrefix_.enabled) full = prefixed = ctxManager.ApplyPrefix(ns);
  const metrictree::TreeValidator& definitions = *ctxManager.metricsDefinition;
  // Split once for every question below, into views of the text.
  metrictree::SplitNamespaceView split;
  const bool splits = metrictree::SplitNamespace(full, split).has_value();
  if (!known) {
    auto usable = splits ? definitions.IsUsableForAddition(full, split, false)
                         : definitions.IsUsableForAddition(full, false);
    if (!usable) {
      return Unexpected(
          Wrapf(usable.error(),
                "invalid namespace (some elements can't be used when adding metric): {}"));
    }
    // The group names are views into the definitions' own elements.
    const metrictree::ValidityView defined = definitions.IsValid(split);
    if (!defined.valid) return Failf("couldn't match metric with plugin definition: {}", full);
    known = describe(split, defined);
    ctxManager.addedNamespaces.Put(ns, *known);
  }
  if (metricsFilters->HasRules() && !metricsFilters->IsValid(split).valid) {
    if (metricsLog.Enabled(pkg::log::Level::kTrace)) {
      metricsLog.With("ns", full).Trace("couldn't match metrics with plugin filters");
    }
    return AddedNamespaces::Entry{};
  }
  return std::move(*known);
}

AddedNamespaces::Entry PluginContext::describe(const metrictree::SplitNamespaceView& split,
                                               const metrictree::ValidityView& defined) const {
  const auto& pieces = split.pieces;
  std::vector<NamespaceElement> elements;
  elements.reserve(pieces.size() - 1);
  // The definition's text of this metric, built in a buffer the thread keeps.
  thread_local std::string key;
  key.assign(1, split.separator);
  for (size_t k = 1; k < pieces.size(); ++k) {
    const std::string_view piece = pieces[k];
    const std::string_view group = k - 1 < defined.groups.size() ? defined.groups[k - 1] : "";
    // Filled in place: an element moved into the list would cost three string moves more.
    NamespaceElement& e = elements.emplace_back();
    if (!group.empty()) e.Name_ = group;
    const size_t eq = piece.find('=');
    e.Value_ = eq == std::string_view::npos ? piece : piece.substr(eq + 1, piece.size() - eq - 2);
    if (!group.empty()) {
      auto d = ctxManager.groupsDescription.find(group);
      if (d != ctxManager.groupsDescription.end()) e.Description_ = d->second;
    }
    if (k > 1) key += split.separator;
    if (group.empty()) {
      key += piece;
    } else {
      key += '[';
      key += group;
      key += ']';
    }
  }
  AddedNamespaces::Entry out{.elements = std::move(elements), .meta = nullptr};
  if (auto m = ctxManager.metricsMetadata.find(key); m != ctxManager.metricsMetadata.end()) {
    out.meta = &m->second;
  }
  return out;
}

bool PluginContext::FullLocked() const {
  if (!pendingLimits.Bounds()) return false;
  return (pendingLimits.metrics != 0 && sessionMts.size() >= pendingLimits.metrics) ||
         (pendingLimits.bytes != 0 && pendingBytes >= pendingLimits.bytes);
}

void PluginContext::FreedLocked() {
  pendingBytes = 0;
  if (pendingRoom) {
    pendingRoom->Close();
    pendingRoom.reset();
  }
}

void PluginContext::BoundPending(PendingLimits limits, std::function<void()> on_full) {
  std::unique_lock lock(sessionMtsMutex);
  pendingLimits = limits;
  onPendingFull = std::move(on_full);
  pendingBytes = 0;
  for (const auto& m : sessionMts) pendingBytes += PendingBytes(*m);
}

bool PluginContext::PendingFull() const {
  std::unique_lock lock(sessionMtsMutex);
  return FullLocked();
}

Result<std::shared_ptr<plugin::Dismisser>> PluginContext::AlwaysApply(std::string_view selector,
                                                                      plugin::Modifiers modifiers) {
  std::unique_lock lock(sessionMtsMutex);
  auto r = std::make_shared<modifiersMetadata>();
  r->nsSelector = std::string(selector);
  r->modifiers = std::move(modifiers);
  r->validator = metrictree::NewMetricFilter(metrictree::NewMetricDefinition());
  if (auto added = r->validator->AddRule(selector); !added) {
    return Unexpected(Wrapf(added.error(), "can't apply modifiers: {}"));
  }
  modifiersTable.push_back(r);
  return r;
}

void PluginContext::DismissAllModifiers() {
  std::unique_lock lock(sessionMtsMutex);
  for (const auto& r : modifiersTable) r->active.store(false);
}

std::vector<std::string> PluginContext::RequestedMetrics() const {
  return metricsFilters->ListRules();
}

bool PluginContext::ShouldProcess(std::string_view ns) const {
  const std::string full = ctxManager.ApplyPrefix(ns);
  const metrictree::TreeValidator& definitions = *ctxManager.metricsDefinition;
  if (auto usable = definitions.IsUsableForAddition(full, true); !usable) {
    if (metricsLog.Enabled(pkg::log::Level::kDebug)) {
      metricsLog.WithError(usable.error())
          .With("namespace", full)
          .Debug("Should NOT process metric");
    }
    return false;
  }
  return definitions.IsPartiallyValid(full) && metricsFilters->IsPartiallyValid(full);
}

Result<void> PluginContext::AddFilterRule(std::string_view selector) {
  return metricsFilters->AddRule(selector);
}

std::vector<std::shared_ptr<Metric>> PluginContext::Metrics(bool clear) {
  std::vector<std::shared_ptr<Metric>> taken;
  {
    std::unique_lock lock(sessionMtsMutex);
    if (clear) {
      taken = std::exchange(sessionMts, {});
      FreedLocked();
    } else {
      taken = sessionMts;
    }
  }
  const globalPrefix& prefix = ctxManager.globalPrefix_;
  if (prefix.enabled && prefix.removeFromOutput) {
    for (auto& m : taken) {
      // Records that stay pending keep their prefix: the caller gets copies.
      if (!clear) m = std::make_shared<Metric>(*m);
      // Records of one text share their elements: none is copied to drop the prefix.
      m->Namespace_.pop_front();
    }
  }
  return taken;
}

void PluginContext::ClearCollectorSession() {
  std::unique_lock lock(sessionMtsMutex);
  sessionMts.clear();
  modifiersTable.clear();
  pendingLimits = {};
  onPendingFull = nullptr;
  FreedLocked();
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
