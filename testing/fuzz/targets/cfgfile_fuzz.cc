// Configuration documents as the daemon reads them: YAML or JSON, converted, checked against a
// JSON schema, then decoded. Two documents are read from each input: the daemon's configuration
// file with the control and scheduler sections under their schemas, and a file of a plugin
// configuration include folder under that folder's schema. A scheduler section that decodes
// writes a form that decodes to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/control/config.h"
#include "core/control/plugin_config.h"
#include "pkg/cfgfile/cfgfile.h"
#include "pkg/json/json.h"
#include "scheduler/config.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/targets/control_fuzz.h"

namespace cfgfile = zelk::pkg::cfgfile;
namespace control = zelk::core::control;
namespace json = zelk::pkg::json;
namespace scheduler = zelk::scheduler;

namespace {

// A whole-file schema that embeds the control and scheduler sections as the daemon's does.
const std::string& FileSchema() {
  static const std::string schema =
      R"({"$schema": "http://json-schema.org/draft-04/schema#",
          "type": ["object", "null"], "additionalProperties": false,
          "properties": {"control": {"$ref": "#/definitions/control"},
                         "scheduler": {"$ref": "#/definitions/scheduler"}},
          "definitions": {"control": )" +
      std::string(control::ControlSchema()) + R"(, "scheduler": )" +
      std::string(scheduler::SchedulerSchema()) + "}}";
  return schema;
}

zelk::Result<void> ReadScheduler(const nlohmann::json& doc, scheduler::Config& cfg) {
  auto it = doc.find("scheduler");
  if (it == doc.end()) return {};
  auto section = json::Marshal(*it);
  if (!section) return zelk::Unexpected(section.error());
  if (auto r = cfg.UnmarshalJSON(*section); !r) return r;
  auto written = cfg.MarshalJSON();
  ZELK_FUZZ_CHECK(written.has_value(), "a read scheduler section writes");
  scheduler::Config back{};
  ZELK_FUZZ_CHECK(back.UnmarshalJSON(*written).has_value(), "the written section reads");
  ZELK_FUZZ_CHECK(back.WorkManagerQueueSize == cfg.WorkManagerQueueSize &&
                      back.WorkManagerPoolSize == cfg.WorkManagerPoolSize &&
                      back.TaskAutostartAttemptsLimit == cfg.TaskAutostartAttemptsLimit,
                  "the written section reads as the same values");
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  control::Config cfg = zelk::testing::fuzz::FuzzDefaults();
  scheduler::Config sched = scheduler::GetDefaultConfig();
  auto file_errors = cfgfile::ReadBytes(
      text,
      [&cfg, &sched](std::string_view doc_text) -> zelk::Result<void> {
        auto doc = json::ParseObject(doc_text);
        if (!doc) return zelk::Unexpected(doc.error());
        if (auto r = ReadScheduler(*doc, sched); !r) return r;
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
