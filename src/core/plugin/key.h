// Plugin keys: a plugin's type, name, version and runtime kind, with the four-part text that
// plugin control v2, event error messages and task details store ("collector/cpu/local/1.2.0"),
// and the three-part text of plugin control v1 ("collector/cpu/1.2.0").
#pragma once

#include <string>
#include <string_view>

#include "core/plugin/types.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"

namespace zelk::core::plugin {

class PluginKey {
 public:
  // The zero key: a local collector without a name at version 0.0.0 ("collector//local/0.0.0").
  PluginKey() = default;
  PluginKey(PluginType type, std::string name, pkg::semverutil::Version version,
            plugin::RuntimeKind runtime)
      : typ_(type), name_(std::move(name)), version_(std::move(version)), runtime_(runtime) {}

  const std::string& Name() const { return name_; }
  PluginType Type() const { return typ_; }
  std::string_view TypeName() const { return plugin::String(typ_); }
  const pkg::semverutil::Version& Version() const { return version_; }
  plugin::RuntimeKind RuntimeKind() const { return runtime_; }

  // "<type word>/<name>/<runtime-kind word>/<version text>".
  std::string String() const;

  // The two four-part texts are equal byte for byte (so build identifiers count, and two
  // different out-of-range types are equal).
  bool Equals(const PluginKey& other) const;

  // Same type word, same name, same runtime-kind word unless either kind is kUnknownV1, and a
  // version of at least the other's precedence (build identifiers ignored).
  bool GTE(const PluginKey& other) const;

 private:
  PluginType typ_ = PluginType::kCollector;
  std::string name_;
  pkg::semverutil::Version version_;
  plugin::RuntimeKind runtime_ = RuntimeKind::kLocal;
};

// The key failed readers give: type -1, no name, version 0.0.0, runtime kind -2
// ("invalid//invalid/0.0.0").
const PluginKey& InvalidKey();

// Reads a four-part key text. Fails with "Invalid PluginKey string format" unless the text has
// exactly four "/"-separated parts; then, checked in this order, "parsing plugin type failed: ...",
// "parsing version failed: ..." (the tolerant version reader) and "parsing runtime failed: ...".
// The name is passed through fileutils::SanitizeFilename. Callers that go on after a failure take
// InvalidKey(): ParseKey(text).value_or(InvalidKey()).
Result<PluginKey> ParseKey(std::string_view text);

// The three-part key text of plugin control v1: "<type word>/<name>/<version text>". It carries no
// runtime kind and is never read back into a PluginKey.
std::string NewKeyV1(std::string_view type_word, std::string_view name,
                     const pkg::semverutil::Version& version);

}  // namespace zelk::core::plugin
