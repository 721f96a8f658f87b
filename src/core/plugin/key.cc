#include "core/plugin/key.h"

#include <vector>

#include <fmt/format.h>

#include "pkg/fileutils/fileutils.h"

namespace zelk::core::plugin {

std::string PluginKey::String() const {
  return fmt::format("{}/{}/{}/{}", plugin::String(typ_), name_, plugin::String(runtime_),
                     version_.String());
}

bool PluginKey::Equals(const PluginKey& other) const { return String() == other.String(); }

bool PluginKey::GTE(const PluginKey& other) const {
  if (plugin::String(typ_) != plugin::String(other.typ_)) return false;
  if (name_ != other.name_) return false;
  if (plugin::String(runtime_) != plugin::String(other.runtime_) &&
      runtime_ != RuntimeKind::kUnknownV1 && other.runtime_ != RuntimeKind::kUnknownV1) {
    return false;
  }
  return pkg::semverutil::Compare(version_, other.version_) >= 0;
}

const PluginKey& InvalidKey() {
  static const PluginKey* key =
      new PluginKey(PluginType::kInvalid, "", pkg::semverutil::Version{}, RuntimeKind::kInvalid);
  return *key;
}

Result<PluginKey> ParseKey(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t cut = text.find('/', start);
    parts.push_back(text.substr(start, cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
    if (parts.size() > 4) break;
  }
  if (parts.size() != 4) return Fail("Invalid PluginKey string format");

  auto type = ToPluginType(parts[0]);
  if (!type) return Fail(Wrapf(type.error(), "parsing plugin type failed: {}"));
  auto version = pkg::semverutil::FromString(parts[3]);
  if (!version) return Fail(Wrapf(version.error(), "parsing version failed: {}"));
  auto runtime = ToRuntimeKind(parts[2]);
  if (!runtime) return Fail(Wrapf(runtime.error(), "parsing runtime failed: {}"));
  return PluginKey(*type, pkg::fileutils::SanitizeFilename(parts[1]), std::move(*version),
                   *runtime);
}

std::string NewKeyV1(std::string_view type_word, std::string_view name,
                     const pkg::semverutil::Version& version) {
  return fmt::format("{}/{}/{}", type_word, name, version.String());
}

}  // namespace zelk::core::plugin
