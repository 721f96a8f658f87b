// What the configuration targets share: a control section over the defaults that reads no include
// folder, and the test of whether a document names include folders of its own.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/control/config.h"
#include "core/control/plugin_config.h"
#include "pkg/json/json.h"

namespace zelk::testing::fuzz {

// The defaults with no include folder: the target reads only its input.
inline core::control::Config FuzzDefaults() {
  core::control::Config c = core::control::GetDefaultConfig();
  c.Plugins_->Include = "";
  return c;
}

// Whether the control section `section` names include folders ("plugins": {"include": ...}).
// The daemon reads the folders a configuration names; a target must not read the host's files.
inline bool NamesIncludeFolders(const nlohmann::json& section) {
  if (!section.is_object()) return false;
  auto plugins = section.find("plugins");
  return plugins != section.end() && plugins->is_object() && plugins->contains("include");
}

inline bool NamesIncludeFolders(std::string_view section_text) {
  auto doc = pkg::json::Parse(section_text);
  return doc && NamesIncludeFolders(*doc);
}

}  // namespace zelk::testing::fuzz
