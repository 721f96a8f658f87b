// The control section of the configuration, read without the schema in front of it (the reader
// must hold on its own): the section over the defaults, and the per-plugin configuration under
// its "plugins" key with the queries the REST API makes of it. What the section reader takes, its
// written form reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cdata/node.h"
#include "core/control/config.h"
#include "core/control/plugin_config.h"
#include "core/plugin/types.h"
#include "pkg/semverutil/semverutil.h"
#include "testing/fuzz/fuzz_support.h"
#include "testing/fuzz/targets/control_fuzz.h"

namespace control = zelk::core::control;
namespace plugin = zelk::core::plugin;
namespace semver = zelk::pkg::semverutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  if (zelk::testing::fuzz::NamesIncludeFolders(text)) return 0;

  control::Config cfg = zelk::testing::fuzz::FuzzDefaults();
  if (cfg.UnmarshalJSON(text)) {
    auto written = cfg.MarshalJSON();
    ZELK_FUZZ_CHECK(written.has_value(), "a section that reads can be written");
    control::Config again = zelk::testing::fuzz::FuzzDefaults();
    ZELK_FUZZ_CHECK(again.UnmarshalJSON(*written).has_value(), "the written section reads back");
    (void)control::ValidatePluginTrust(cfg.PluginTrust);
    (void)control::ValidateTLSSettings(cfg.TLSCertPath, cfg.TLSKeyPath);
    (void)cfg.IsTLSEnabled();
    for (auto type : {plugin::PluginType::kCollector, plugin::PluginType::kProcessor,
                      plugin::PluginType::kPublisher}) {
      for (const auto& version : {semver::LowestVersion(), semver::FromString("1").value()}) {
        (void)cfg.GetPluginConfigDataNode(type, "mock", version);
      }
    }
    (void)cfg.GetPluginConfigDataNodeAll();
  }

  auto wrapper = control::NewPluginConfigWrapper();
  wrapper->Include = "";
  if (wrapper->UnmarshalJSON(text)) (void)wrapper->MarshalJSON();
  return 0;
}
