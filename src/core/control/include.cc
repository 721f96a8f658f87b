// Reading of the plugin configuration include folders.
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/control/plugin_config.h"
#include "pkg/cfgfile/cfgfile.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/value/value.h"

namespace zelk::core::control {

namespace json = pkg::json;
namespace paths = pkg::paths;

namespace {

constexpr std::string_view kIncludeFolderSchema = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "title": "service plugin config directory schema",
  "type": ["object", "null"],
  "properties": {
    "v1": {"type": ["object", "null"]},
    "v2": {"type": ["object", "null"]},
    "collector": {"type": ["object", "null"]},
    "processor": {"type": ["object", "null"]},
    "publisher": {"type": ["object", "null"]},
    "load": {
      "type": ["object", "null"],
      "properties": {
        "plugin": {"type": "string"},
        "task": {"type": "string"}
      },
      "additionalProperties": false
    }
  },
  "additionalProperties": false
})";

constexpr std::string_view kSections[] = {"all", "collector", "processor", "publisher"};

bool IsSection(std::string_view name) {
  for (std::string_view s : kSections) {
    if (s == name) return true;
  }
  return false;
}

bool HasConfigSuffix(std::string_view name) {
  return name.ends_with(".json") || name.ends_with(".yaml") || name.ends_with(".yml");
}

Error NotATable(const nlohmann::json& v, std::string_view of) {
  return Error("json: cannot unmarshal " + std::string(json::KindName(v)) +
               " into Go value of type " + std::string(of));
}

// The combined document of the include folders and the way files are folded into it.
class Combiner {
 public:
  Combiner() {
    for (const char* version : {"v1", "v2"}) {
      for (std::string_view s : kSections) doc_[version][std::string(s)] = nlohmann::json::object();
    }
  }

  void Store(const std::string& file, const std::string& version, const std::string& section,
             const std::string& name, const nlohmann::json& value) {
    nlohmann::json& table = doc_[version][section];
    if (table.contains(name)) {
      pkg::log::Entry()
          .With("file", file)
          .With("plugin-version", version)
          .With("plugin-type", section)
          .With("plugin-name", name)
          .Warn("Overwriting already included plugin configuration");
    }
    table[name] = value;
  }

  // Stores every name of a section value; anything but an object (or null) is refused.
  Result<void> StoreSection(const std::string& file, const std::string& version,
                            const std::string& section, const nlohmann::json& value) {
    if (value.is_null()) return {};
    if (!value.is_object()) {
      return Unexpected(NotATable(value, "map[string]json.RawMessage"));
    }
    for (const auto& [name, v] : value.items()) Store(file, version, section, name, v);
    return {};
  }

  Result<std::string> Text() const { return json::Marshal(doc_); }

 private:
  nlohmann::json doc_ = nlohmann::json::object();
};

}  // namespace

std::string_view IncludeFolderSchema() { return kIncludeFolderSchema; }

Result<void> PluginConfigWrapper::UnmarshalIncludedPluginsJSON(
    std::optional<std::string_view> inline_section) {
  if (inline_section.has_value()) {
    auto doc = json::Parse(*inline_section);
    if (doc && doc->is_object()) {
      if (auto it = doc->find("include"); it != doc->end()) {
        if (it->is_string()) {
          Include = it->get<std::string>();
        } else {
          pkg::log::Entry()
              .With("_module", "core-control")
              .WithError(NotATable(*it, "string"))
              .Warn("Error reading include path");
        }
      }
    }
  }

  auto combined = includePluginsDir(Include);
  if (!combined) {
    pkg::log::Entry().WithError(combined.error()).Warn("Error loading plugin directory");
    return Unexpected(combined.error());
  }
  return UnmarshalJSON(*combined);
}

Result<std::string> PluginConfigWrapper::includePluginsDir(std::string_view include) {
  if (include.empty()) return std::string();
  std::shared_ptr<PluginConfig> v1 = Get(1);
  Combiner combined;

  size_t start = 0;
  while (start <= include.size()) {
    size_t end = include.find(':', start);
    if (end == std::string_view::npos) end = include.size();
    std::string_view part = include.substr(start, end - start);
    start = end + 1;
    // A stray ":" names no folder; it must not make the current folder an include folder.
    if (part.empty()) continue;

    auto folder = paths::Abs(part);
    if (!folder) {
      pkg::log::Entry().With("path", part).WithError(folder.error()).Error("Abs");
      return Unexpected(folder.error());
    }
    auto lg = pkg::log::Entry().With("path", *folder);
    lg.Info("Autoloading plugins");

    auto entries = paths::ReadDir(*folder);
    if (!entries) {
      lg.WithError(entries.error()).Error("Error reading directory");
      continue;
    }
    for (const paths::DirEntry& entry : *entries) {
      std::string file = paths::Join(*folder, entry.name);
      auto flg = pkg::log::Entry().With("file", file);
      auto info = paths::Lstat(file);
      if (!info) {
        flg.Error("Cannot read file : " + info.error().Text());
        continue;
      }
      bool is_dir = info->IsDir();
      if (info->IsSymlink()) {
        std::unique_ptr<char, decltype(&::free)> resolved(::realpath(file.c_str(), nullptr),
                                                          &::free);
        if (!resolved) {
          flg.WithError(paths::PathError("realpath", file, errno)).Error("Cannot follow symlink");
          continue;
        }
        std::string target = resolved.get();
        auto target_info = paths::Lstat(target);
        if (!target_info) {
          flg.With("target-path", target)
              .WithError(target_info.error())
              .Error("Target of symlink inaccessible");
          continue;
        }
        is_dir = target_info->IsDir();
      }
      if (is_dir) {
        flg.Warn("Ignoring subdirectory");
        continue;
      }
      if (!HasConfigSuffix(entry.name)) continue;

      flg.Debug("Loading plugin configuration");
      nlohmann::json doc;
      auto errs = pkg::cfgfile::Read(
          file,
          [&doc](std::string_view text) -> Result<void> {
            auto parsed = json::ParseObject(text, {.numbers = json::Numbers::kRaw});
            if (!parsed) return Unexpected(parsed.error());
            doc = std::move(*parsed);
            return {};
          },
          kIncludeFolderSchema);
      if (!errs.empty()) {
        for (const auto& e : errs) {
          pkg::log::Fields fields(e->Fields().begin(), e->Fields().end());
          flg.WithFields(fields).WithError(e->AsError()).Error("Config read error");
        }
        flg.Warn("Error parsing plugin config, skipping");
        continue;
      }

      for (const auto& [member, value] : doc.items()) {
        if (member == "v1" || member == "v2") {
          if (value.is_null()) continue;
          if (!value.is_object()) {
            return Unexpected(NotATable(value, "map[string]map[string]json.RawMessage"));
          }
          for (const auto& [section, section_value] : value.items()) {
            if (section == "load") {
              Result<void> r =
                  section_value.is_object() || section_value.is_null()
                      ? (v1 ? v1->updateLoadSection(section_value) : Result<void>())
                      : Unexpected(NotATable(section_value, "map[string]json.RawMessage"));
              if (!r) {
                flg.WithError(r.error()).Error("Cannot unmarshal load section");
                return Unexpected(r.error());
              }
            } else if (IsSection(section)) {
              auto r = combined.StoreSection(file, member, section, section_value);
              if (!r) return Unexpected(r.error());
            } else if (!section_value.is_object() && !section_value.is_null()) {
              return Unexpected(NotATable(section_value, "map[string]json.RawMessage"));
            }
          }
        } else if (member == "collector" || member == "processor" || member == "publisher") {
          auto r = combined.StoreSection(file, "v1", member, value);
          if (!r) return Unexpected(r.error());
        } else if (member == "load") {
          if (v1) (void)v1->updateLoadSection(value);
        }
      }
    }
  }
  return combined.Text();
}

}  // namespace zelk::core::control
