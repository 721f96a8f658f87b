// zelk-test-processor-passthrough: a processor plugin program of API v1 for tests, built on plugin
// library v1. It returns the metrics it is given, unchanged unless its configuration asks for a
// tag.
#include <cstdio>
#include <memory>
#include <string>

#include "pkg/recovery/recovery.h"
#include "testing/plugins/mock_common.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

namespace plugin = ::zelk::plugin_lib::v1::plugin;
namespace plugins = ::zelk::testing::plugins;
using zelk::Result;

constexpr char kEnv[] = "ZELK_PASSTHROUGH_PROCESSOR";

constexpr char kHelp[] = R"(zelk-test-processor-passthrough: a processor plugin of API v1 for tests.

It announces the plugin "passthrough" version 1 with optional string rules "add_tag", "fail" and
"delay" under zelk.passthrough. Process returns the metrics it is given in order; "add_tag"
("key=value") sets that tag on each of them, "fail" makes Process fail with its text and "delay"
waits first. The settings come from the configuration of the call, else from the environment.

The environment variable ZELK_PASSTHROUGH_PROCESSOR holds a JSON object (every key optional;
unknown keys are refused with exit status 3):
)";

class PassthroughProcessor final : public plugin::Processor {
 public:
  explicit PassthroughProcessor(plugins::Settings s) : s_(std::move(s)) {}

  Result<plugin::ConfigPolicy> GetConfigPolicy() override {
    if (!s_.policy_error.empty()) return zelk::Fail(s_.policy_error);
    return plugins::MakePolicy(s_.policy);
  }

  // metrics is taken by value and returned, so the tag is set on this call's own list, and order
  // and count stay as given.
  Result<std::vector<plugin::Metric>> Process(std::vector<plugin::Metric> metrics,
                                              plugin::Config cfg) override {
    // Tested before the delay, so a call that has both settings fails without waiting.
    if (auto fail = plugins::CallText(s_, cfg, "fail")) return zelk::Fail(*fail);
    if (auto r = plugins::ApplyDelay(s_, cfg); !r) return zelk::Unexpected(r.error());
    if (auto tag = plugins::CallText(s_, cfg, "add_tag")) {
      // Split at the first '=': "a=b=c" gives key "a" and value "b=c". Without one, eq is npos, so
      // substr(0, eq) takes the whole text as key and the value is empty.
      const size_t eq = tag->find('=');
      const std::string key = tag->substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : tag->substr(eq + 1);
      // A tag of the same key that the metric already carries is overwritten.
      for (plugin::Metric& m : metrics) m.Tags[key] = value;
    }
    return metrics;
  }

 private:
  plugins::Settings s_;
};

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  if (plugins::WantsHelp(argc, argv)) {
    std::printf("%s%s  \"add_tag\"             default of the call setting above\n\n", kHelp,
                plugins::kCommonSettingsHelp);
    // Flushed because main goes on to StartProcessor after the help; the text should be out before
    // anything written there past stdio's buffer.
    std::fflush(stdout);
  }
  // The empty list stands where the streaming collector passes its metric names; a processor
  // offers none.
  plugins::Settings s = plugins::LoadSettings(kEnv, "passthrough", {}, nlohmann::json::parse(R"([
        {"ns": ["zelk", "passthrough"], "key": "add_tag", "type": "string"},
        {"ns": ["zelk", "passthrough"], "key": "fail", "type": "string"},
        {"ns": ["zelk", "passthrough"], "key": "delay", "type": "string"}
      ])"),
                                              {"add_tag"});
  plugins::ApplyPingTimeout(s);
  // Copied before the call below, which moves s away while passing name and version.
  const std::string name = s.name;
  const int64_t version = s.version;
  return plugin::StartProcessor(std::make_shared<PassthroughProcessor>(std::move(s)), name,
                                version);
}
