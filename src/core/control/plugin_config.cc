/*
 * Turns JSON documents into layered plugin configurations, one PluginConfig for each task version,
 * and merges the layers into the node a plugin gets. Reading a document keeps items that are
 * already there, while the merge calls overwrite them. A layer changes only under mu_ held alone,
 * after the cache is cleared; a lookup reads the layers under the shared lock and caches its
 * result only if the cache generation hasn't moved since it began. Where both locks are held, mu_
 * was taken first and pluginCacheMu_ second.
 */
#include "core/control/plugin_config.h"

#include <nlohmann/json.hpp>

#include "core/plugin/key.h"
#include "pkg/json/bind.h"
#include "pkg/json/json.h"
#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/redact/redact.h"

namespace zelk::core::control {

namespace json = pkg::json;
namespace semver = pkg::semverutil;
using cdata::ConfigDataNode;

namespace {

pkg::log::Entry ConfigLog() { return pkg::log::Entry().With("_module", "config"); }

// Reads an object of items with the node reader (texts, integers, floats, booleans and other
// JSON values kept as they are).
Result<std::shared_ptr<ConfigDataNode>> ReadItems(const nlohmann::json& v) {
  // Goes through JSON text because the node's own reader decides the kind of each item.
  auto text = json::Marshal(v);
  if (!text) return Unexpected(text.error());
  auto node = ConfigDataNode::New();
  auto r = node->UnmarshalJSON(*text);
  if (!r) return Unexpected(r.error());
  return node;
}

// The reader's refusal of a value that should have been a table of raw values.
Error NotATable(const nlohmann::json& v) {
  return Error("json: cannot unmarshal " + std::string(json::KindName(v)) +
               " into Go value of type map[string]json.RawMessage");
}

const json::Record<pluginDrivenAutoloadSection>& LoadSectionRecord() {
  // Built once on first use, which the language makes thread-safe, and never deleted, so the
  // reference holds even during shutdown.
  static const auto* r = new json::Record<pluginDrivenAutoloadSection>(
      json::Record<pluginDrivenAutoloadSection>("pluginDrivenAutoloadSection")
          .Field("plugin", &pluginDrivenAutoloadSection::Plugin)
          .Field("task", &pluginDrivenAutoloadSection::Task));
  return *r;
}

// The effective configuration's items for a trace line, secrets masked.
std::string MaskedText(const ConfigDataNode& node) {
  // A step that fails puts its error text into the trace instead, so tracing can't fail the
  // lookup.
  auto text = node.MarshalJSON();
  if (!text) return text.error().Text();
  auto tree = json::Parse(*text);
  if (!tree) return tree.error().Text();
  auto masked = json::Marshal(pkg::redact::MaskSecrets(*tree));
  return masked ? *masked : masked.error().Text();
}

// Strict, so 0.0.0 counts as no version named and its items go plugin-wide unless a "0.0.0" node
// exists.
bool AboveZero(const semver::Version& v) { return semver::Compare(v, semver::Version{}) > 0; }

}  // namespace

std::shared_ptr<PluginConfig> NewPluginConfig() { return std::make_shared<PluginConfig>(); }

// The pointer is borrowed and lives as long as this object. Null marks a type without a section:
// lookups then use the common items alone, and merges and deletes change nothing.
pluginTypeConfigItem* PluginConfig::SectionFor(plugin::PluginType type) const {
  switch (type) {
    case plugin::PluginType::kCollector:
    case plugin::PluginType::kStreamingCollector:
      return Collector.get();
    case plugin::PluginType::kProcessor:
      return Processor.get();
    case plugin::PluginType::kPublisher:
      return Publisher.get();
    default:
      return nullptr;
  }
}

Result<void> PluginConfig::UnmarshalJSON(std::string_view text) { return Apply(text); }

Result<void> PluginConfig::Apply(std::string_view text, PluginConfig* also_load) {
  // Raw numbers keep their digits; 12345678901234567890123 doesn't fit a 64-bit integer and would
  // be rounded as a double.
  auto doc = json::ParseObject(text, {.numbers = json::Numbers::kRaw});
  if (!doc) return Unexpected(doc.error());
  std::unique_lock lock(mu_);
  // Cleared before the first item is applied, so an early return below can't leave old results
  // cached beside a half-applied document.
  InvalidateCache();
  // Members come in key order, not document order: an error in "collector" ends reading before
  // "load", "processor" and "publisher".
  for (const auto& [member, value] : doc->items()) {
    if (member == "all") {
      if (value.is_null()) continue;
      auto items = ReadItems(value);
      if (!items) return Unexpected(items.error());
      All->ReverseMergeInPlace(**items);
    } else if (member == "load") {
      // A broken load section does not spoil the configuration around it.
      (void)updateLoadSection(value);
      // The wrapper passes version 1 here for both versions. Comparing with this keeps version 1
      // from handling its own section, and logging a skipped legacy pair, twice.
      if (also_load != nullptr && also_load != this) (void)also_load->updateLoadSection(value);
    } else if (member == "collector" || member == "processor" || member == "publisher") {
      pluginTypeConfigItem& section = member == "collector"   ? *Collector
                                      : member == "processor" ? *Processor
                                                              : *Publisher;
      auto r = unmarshalTypedPluginConfig(section, member, value);
      if (!r) return r;
    }
  }
  return {};
}

Result<void> PluginConfig::unmarshalTypedPluginConfig(pluginTypeConfigItem& section,
                                                      std::string_view type,
                                                      const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (!value.is_object()) return Unexpected(NotATable(value));
  for (const auto& [name, plugin] : value.items()) {
    // The name is reserved for the type's common items, so no plugin called "all" can have an
    // entry.
    if (name == "all") {
      if (plugin.is_null()) continue;
      auto items = ReadItems(plugin);
      if (!items) return Unexpected(items.error());
      section.All->ReverseMergeInPlace(**items);
      continue;
    }
    // Made before the null check, so "mem": null still leaves an empty entry. An entry from an
    // earlier document is reused and added to.
    auto& entry = section.Plugins[name];
    if (!entry) entry = std::make_shared<pluginConfigItem>();
    if (plugin.is_null()) continue;
    if (!plugin.is_object()) return Unexpected(NotATable(plugin));
    if (auto all = plugin.find("all"); all != plugin.end() && !all->is_null()) {
      auto items = ReadItems(*all);
      if (!items) return Unexpected(items.error());
      entry->ReverseMergeInPlace(**items);
    }
    auto versions = plugin.find("versions");
    if (versions == plugin.end() || versions->is_null()) continue;
    if (!versions->is_object()) return Unexpected(NotATable(*versions));
    for (const auto& [version_text, items_value] : versions->items()) {
      auto parsed = semver::FromString(version_text);
      if (!parsed) {
        ConfigLog()
            .With("name", name)
            .With("type", type)
            .With("version", version_text)
            .WithError(parsed.error())
            .Warn("Cannot parse plugin version, using 0.0.0");
      }
      // Lookups search by the canonical text, so "1.2" is stored as "1.2.0"; an unreadable "abc"
      // lands under "0.0.0".
      std::string key = parsed.value_or(semver::Version{}).String();
      auto items = ReadItems(items_value);
      if (!items) return Unexpected(items.error());
      // Two spellings can meet here, such as "1.2" and "1.2.0". The one read first keeps its
      // values, and the other adds only items it lacks.
      auto& node = entry->Versions[key];
      if (node) {
        node->ReverseMergeInPlace(**items);
      } else {
        node = std::move(*items);
      }
    }
  }
  return {};
}

// Takes no lock, since Apply calls it with mu_ held and a std::shared_mutex can't be locked again
// by its owner. A section that fails to decode returns before either set is touched.
Result<void> PluginConfig::updateLoadSection(const nlohmann::json& section) {
  pluginDrivenAutoloadSection load;
  auto r = json::DecodeValue(section, load, LoadSectionRecord());
  if (!r) return r;
  // Both halves must match: zelk-plugin-collector-logs with my-logs.yaml is skipped, but the same
  // plugin with cpu.yaml is added. The skip counts as success.
  if (load.Task.find("logs") != std::string::npos &&
      (load.Plugin == "zelk-plugin-collector-logs" ||
       load.Plugin == "zelk-plugin-collector-nvlogs")) {
    ConfigLog()
        .With("_function", "updateLoadSection")
        .With("load-task", load.Task)
        .With("load-plugin", load.Plugin)
        .Warn("Skipping the legacy load section for logs collector v1");
    return {};
  }
  // Both always: a section that names only one of the two adds the empty text to the other set.
  LoadTasks.insert(load.Task);
  LoadPlugins.insert(load.Plugin);
  return {};
}

// Not the shape Apply reads: plugins sit under "Plugins" here, which Apply would take for a plugin
// of that name.
void PluginConfig::WriteJson(json::Writer& w) const {
  std::shared_lock lock(mu_);
  w.BeginObject().Key("all");
  All->WriteJson(w);
  for (auto [key, section] :
       {std::pair<std::string_view, const pluginTypeConfigItem*>{"collector", Collector.get()},
        {"publisher", Publisher.get()},
        {"processor", Processor.get()}}) {
    w.Key(key).BeginObject().Key("Plugins").BeginObject();
    for (const auto& [name, entry] : section->Plugins) {
      w.Key(name);
      entry->WriteJson(w);
    }
    w.EndObject().Key("all");
    section->All->WriteJson(w);
    w.EndObject();
  }
  w.EndObject();
}

Result<std::string> PluginConfig::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

std::shared_ptr<ConfigDataNode> PluginConfig::GetPluginConfigDataNode(
    plugin::PluginType type, std::string_view name, const semver::Version& version) {
  std::string key = plugin::NewKeyV1(plugin::String(type), name, version);
  uint64_t generation;
  {
    // The generation is read under the same lock as the miss and before any layer, so a later
    // change shows as a different number at the store below.
    std::lock_guard lock(pluginCacheMu_);
    if (auto it = pluginCache_.find(key); it != pluginCache_.end()) return it->second;
    generation = cache_generation_;
  }

  // Built privately: a change of the layers meanwhile bumps the generation, and the stale node
  // is then handed to this caller only.
  auto built = ConfigDataNode::New();
  {
    // pluginCacheMu_ has been released by now; holding it here would reverse the lock order of the
    // changing methods and could deadlock. One shared lock spans all four layers, so no change to
    // the tables falls between them.
    std::shared_lock lock(mu_);
    built->Merge(*All);
    if (const pluginTypeConfigItem* section = SectionFor(type)) {
      built->Merge(*section->All);
      if (auto it = section->Plugins.find(name); it != section->Plugins.end()) {
        built->Merge(*it->second);
        // Exact match with no fallback to a near version: if only 2.1.0 has a node, 2.0.0 gets the
        // plugin-wide value.
        if (auto v = it->second->Versions.find(version.String()); v != it->second->Versions.end()) {
          built->Merge(*v->second);
        }
      }
    }
  }

  std::shared_ptr<ConfigDataNode> result = built;
  {
    std::lock_guard lock(pluginCacheMu_);
    // If a build starts at generation 4 and a merge makes it 5, the node is returned uncached and
    // the next call builds anew.
    if (cache_generation_ == generation) {
      // Two builds of one key give equal nodes; every caller gets the one cached first.
      result = pluginCache_.try_emplace(key, built).first->second;
    }
  }
  auto lg = ConfigLog();
  if (lg.Enabled(pkg::log::Level::kTrace)) {
    lg.With("_block_", "getPluginConfigDataNode")
        .With("config-cache-key", key)
        .With("config-cache-value", MaskedText(*result))
        .Trace("Getting plugin config");
  }
  return result;
}

// Nodes handed out earlier live on through their shared_ptr and keep their old items.
void PluginConfig::InvalidateCache() {
  std::lock_guard lock(pluginCacheMu_);
  pluginCache_.clear();
  cache_generation_++;
}

void PluginConfig::mergePluginConfigDataNode(plugin::PluginType type, std::string_view name,
                                             const semver::Version& version,
                                             const ConfigDataNode& node) {
  std::unique_lock lock(mu_);
  InvalidateCache();
  pluginTypeConfigItem* section = SectionFor(type);
  if (section == nullptr) return;
  if (name.empty()) {
    section->All->Merge(node);
    return;
  }
  std::string version_key = version.String();
  auto it = section->Plugins.find(name);
  if (it == section->Plugins.end()) {
    it = section->Plugins.emplace(std::string(name), std::make_shared<pluginConfigItem>()).first;
  }
  pluginConfigItem& entry = *it->second;
  // Searched before the version is compared with zero, so an existing "0.0.0" node takes the items
  // itself.
  if (auto v = entry.Versions.find(version_key); v != entry.Versions.end()) {
    v->second->Merge(node);
  } else if (AboveZero(version)) {
    // A separate node, because writing to the plugin-wide one would change the plugin's other
    // versions too.
    entry.Versions.emplace(std::move(version_key), ConfigDataNode::New(node.TableCopy()));
  } else {
    entry.Merge(node);
  }
}

void PluginConfig::deletePluginConfigDataNodeField(plugin::PluginType type, std::string_view name,
                                                   const semver::Version& version,
                                                   std::string_view key) {
  std::unique_lock lock(mu_);
  InvalidateCache();
  pluginTypeConfigItem* section = SectionFor(type);
  if (section == nullptr) return;
  if (name.empty()) {
    section->All->DeleteItem(key);
    return;
  }
  auto it = section->Plugins.find(name);
  if (it == section->Plugins.end()) return;
  pluginConfigItem& entry = *it->second;
  // A version above zero without a node deletes nothing, as removing the plugin-wide item would
  // take it from the other versions.
  if (auto v = entry.Versions.find(version.String()); v != entry.Versions.end()) {
    v->second->DeleteItem(key);
  } else if (!AboveZero(version)) {
    entry.DeleteItem(key);
  }
}

void PluginConfig::mergeAll(const ConfigDataNode& node) {
  // The node guards its own items, but mu_ is still needed: builders hold it shared, so they see
  // the clearing and the change as one step.
  std::unique_lock lock(mu_);
  InvalidateCache();
  All->Merge(node);
}

void PluginConfig::deleteAllField(std::string_view key) {
  std::unique_lock lock(mu_);
  InvalidateCache();
  All->DeleteItem(key);
}

// Needs no mu_, as no layer changes.
void PluginConfig::PluginCacheInit() {
  std::lock_guard lock(pluginCacheMu_);
  pluginCache_.clear();
  cache_generation_++;
}

std::pair<std::shared_ptr<ConfigDataNode>, bool> PluginConfig::PluginCache(
    std::string_view key) const {
  std::lock_guard lock(pluginCacheMu_);
  auto it = pluginCache_.find(key);
  if (it == pluginCache_.end()) return {nullptr, false};
  return {it->second, true};
}

// Replaces an existing entry without checking the generation, so the caller answers for the node
// being current.
void PluginConfig::PluginCacheSet(std::string_view key, std::shared_ptr<ConfigDataNode> node) {
  std::lock_guard lock(pluginCacheMu_);
  pluginCache_.insert_or_assign(std::string(key), std::move(node));
}

void PluginConfig::PluginCacheRemove(std::string_view key) {
  std::lock_guard lock(pluginCacheMu_);
  if (auto it = pluginCache_.find(key); it != pluginCache_.end()) pluginCache_.erase(it);
}

// Changes the cached node in place, so each holder of it sees the new items. The layers stay as
// they are, so the next clearing drops these items from later lookups.
std::shared_ptr<ConfigDataNode> PluginConfig::PluginCacheMerge(std::string_view key,
                                                               const ConfigDataNode& node) {
  std::lock_guard lock(pluginCacheMu_);
  auto it = pluginCache_.find(key);
  if (it == pluginCache_.end() || !it->second) return nullptr;
  it->second->Merge(node);
  return it->second;
}

// ---- the wrapper ----

std::shared_ptr<PluginConfigWrapper> NewPluginConfigWrapper() {
  auto w = std::make_shared<PluginConfigWrapper>();
  w->PluginConfigMap.emplace(1, NewPluginConfig());
  w->PluginConfigMap.emplace(2, NewPluginConfig());
  return w;
}

std::shared_ptr<PluginConfig> PluginConfigWrapper::Get(int version) const {
  auto it = PluginConfigMap.find(version);
  return it == PluginConfigMap.end() ? nullptr : it->second;
}

Result<void> PluginConfigWrapper::UnmarshalJSON(std::string_view text) {
  if (text.empty()) return {};
  auto v1 = Get(1);
  auto v2 = Get(2);
  if (v1) {
    // Goes first because readers keep what is present: an unversioned "who": "top" stays when "v1"
    // brings "who": "v1". Apply skips the "v1" and "v2" members themselves.
    auto r = v1->Apply(text);
    if (!r) return r;
  }
  auto doc = json::ParseObject(text, {.numbers = json::Numbers::kRaw});
  if (!doc) return Unexpected(doc.error());
  for (const auto& [member, value] : doc->items()) {
    std::shared_ptr<PluginConfig> target = member == "v1" ? v1 : member == "v2" ? v2 : nullptr;
    if (!target) continue;
    auto text_of = json::Marshal(value);
    if (!text_of) return Unexpected(text_of.error());
    auto r = target->Apply(*text_of, v1.get());
    if (!r) return r;
  }
  return {};
}

void PluginConfigWrapper::WriteJson(json::Writer& w) const {
  w.BeginObject();
  for (const auto& [version, config] : PluginConfigMap) {
    w.Key(std::string("v").append(std::to_string(version)));
    if (config) {
      config->WriteJson(w);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

Result<std::string> PluginConfigWrapper::MarshalJSON() const {
  json::Writer w;
  WriteJson(w);
  return std::move(w).Finish();
}

}  // namespace zelk::core::control
