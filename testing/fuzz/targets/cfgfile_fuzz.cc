// Configuration documents as the daemon reads them: YAML or JSON, converted, checked against a
// JSON schema, then decoded. Two documents are read from each input: the daemon's configuration
// file with the control section under its schema, and a file of a plugin configuration include
// folder under that folder's schema.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/control/config.h"
#include "core/control/plugin_config.h"
#include "pkg/cfgfile/cfgfile.h"
#include "pkg/json/json.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/targets/control_fuzz.h"

namespace cfgfile = zelk::pkg::cfgfile;
namespace control = zelk::core::control;
namespace json = zelk::pkg::json;

namespace {

// A whole-file schema that embeds the control section as the daemon's does.
const std::string& FileSchema() {
  static const std::string schema =
      R"({"$schema": "http://json-schema.org/draft-04/schema#",
          "type": ["object", "null"], "additionalProperties": false,
          "properties": {"control": {"$ref": "#/definitions/control"}},
          "definitions": {"control": )" +
      std::string(control::ControlSchema()) + "}}";
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  control::Config cfg = zelk::testing::fuzz::FuzzDefaults();
  auto file_errors = cfgfile::ReadBytes(
      text,
      [&cfg](std::string_view doc_text) -> zelk::Result<void> {
        auto doc = json::ParseObject(doc_text);
        if (!doc) return zelk::Unexpected(doc.error());
        auto it = doc->find("control");
        if (it == doc->end() || zelk::testing::fuzz::NamesIncludeFolders(*it)) return {};
        auto section = json::Marshal(*it);
        if (!section) return zelk::Unexpected(section.error());
        return cfg.UnmarshalJSON(*section);
      },
      FileSchema());
  for (const auto& e : file_errors) (void)e->Error();
  if (file_errors.empty()) (void)cfg.MarshalJSON();

  auto wrapper = control::NewPluginConfigWrapper();
  wrapper->Include = "";
  auto include_errors = cfgfile::ReadBytes(
      text, [&wrapper](std::string_view doc_text) { return wrapper->UnmarshalJSON(doc_text); },
      control::IncludeFolderSchema());
  for (const auto& e : include_errors) (void)e->Error();
  if (include_errors.empty()) (void)wrapper->MarshalJSON();
  return 0;
}
