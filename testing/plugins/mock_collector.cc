// zelk-test-collector-mock: a collector plugin program of API v1 for tests, built on plugin library
// v1. Its catalogue, policy, values, delays and failures come from ZELK_MOCK_COLLECTOR and from
// the task's configuration.
#include <algorithm>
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

constexpr char kEnv[] = "ZELK_MOCK_COLLECTOR";

constexpr char kHelp[] = R"(zelk-test-collector-mock: a collector plugin of API v1 for tests.

It announces the plugin "mock" version 1 and the catalogue /zelk/mock/foo, /zelk/mock/bar and
/zelk/mock/{host}/baz, with the policy: under zelk.mock, string "name" (default "mock"), integer
"value", string "kind", integer "count", string "fail" and string "delay" (all optional).

CollectMetrics answers every requested metric with "count" metrics (default 1) of its namespace,
dynamic elements filled with "host<i>", the value "value" (default 7) plus i, of the kind "kind":
int64 (default), int32, int, float64, float32, string, bool, bytes, uint32, uint64, none, or int8,
which the protocol cannot carry. "fail" makes the collect fail with its text, "delay" waits first.
These call settings come from the first requested metric's configuration, else from the
environment.

The environment variable ZELK_MOCK_COLLECTOR holds a JSON object (every key optional; unknown keys
are refused with exit status 3):
)";

// Nothing is kept between calls: each answer follows from s_, which is only read, and from the
// configuration in the request.
class MockCollector final : public plugin::Collector {
 public:
  explicit MockCollector(plugins::Settings s) : s_(std::move(s)) {}

  Result<plugin::ConfigPolicy> GetConfigPolicy() override {
    if (!s_.policy_error.empty()) return zelk::Fail(s_.policy_error);
    return plugins::MakePolicy(s_.policy);
  }

  // The configuration passed in is ignored, so the catalogue is the same for each caller.
  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config) override {
    if (!s_.types_error.empty()) return zelk::Fail(s_.types_error);
    return plugins::MakeCatalog(s_.catalog);
  }

  // Answers come in request order, and i starts again at 0 for each requested metric. Two requests
  // with count 3, value 7 and kind int64 give six metrics with the data 7, 8, 9, 7, 8, 9.
  Result<std::vector<plugin::Metric>> CollectMetrics(
      std::vector<plugin::Metric> requested) override {
    // The first metric's configuration rules the whole batch; call settings in later ones have no
    // effect. An empty request gets an empty configuration, so "fail" and "delay" from the
    // environment still apply to it.
    const plugin::Config cfg = requested.empty() ? plugin::Config() : requested.front().Config;
    if (auto fail = plugins::CallText(s_, cfg, "fail")) return zelk::Fail(*fail);
    if (auto r = plugins::ApplyDelay(s_, cfg); !r) return zelk::Unexpected(r.error());
    const int64_t count = plugins::CallInt(s_, cfg, "count").value_or(1);
    const int64_t value = plugins::CallInt(s_, cfg, "value").value_or(7);
    const std::string kind = plugins::CallText(s_, cfg, "kind").value_or("int64");
    std::vector<plugin::Metric> out;
    // A negative count is raised to 0 here, since the cast would turn it into a huge size; the
    // loop below then adds nothing for it.
    out.reserve(requested.size() * static_cast<size_t>(std::max<int64_t>(count, 0)));
    for (const plugin::Metric& req : requested) {
      for (int64_t i = 0; i < count; ++i) {
        // The copy carries over whatever is not overwritten below, such as the version and the
        // requested tags.
        plugin::Metric m = req;
        for (size_t e = 0; e < m.Namespace.size(); ++e) {
          // "*" is filled in as well, so a wildcard request gets concrete names: with count 2,
          // /zelk/mock/{host}/baz yields host0 and host1. A namespace without such elements is
          // repeated unchanged.
          if (m.Namespace[e].IsDynamic() || m.Namespace[e].Value == "*") {
            m.Namespace[e].Value = "host" + std::to_string(i);
          }
        }
        auto data = plugins::MakeData(kind, value + i);
        // An unknown kind fails the whole collect and drops the metrics already made. With count 0
        // the kind is never looked at.
        if (!data) return zelk::Unexpected(data.error());
        m.Data = std::move(*data);
        m.Timestamp = plugin::kZeroTime;
        m.Tags["mock"] = "true";
        m.Unit = "count";
        out.push_back(std::move(m));
      }
    }
    return out;
  }

 private:
  plugins::Settings s_;
};

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  if (plugins::WantsHelp(argc, argv)) {
    std::printf("%s%s  \"value\", \"kind\", \"count\"   defaults of the call settings above\n\n",
                kHelp, plugins::kCommonSettingsHelp);
    // Flushed now because the run continues, and LoadSettings may end the process without flushing
    // stdout.
    std::fflush(stdout);
  }
  // A "metrics" or "policy" key in the environment replaces the matching list given here as a
  // whole; nothing is merged. The last argument lets the environment also set defaults for
  // "value", "kind" and "count".
  plugins::Settings s = plugins::LoadSettings(
      kEnv, "mock", {"/zelk/mock/foo", "/zelk/mock/bar", "/zelk/mock/{host}/baz"},
      nlohmann::json::parse(R"([
        {"ns": ["zelk", "mock"], "key": "name", "type": "string", "default": "mock"},
        {"ns": ["zelk", "mock"], "key": "value", "type": "integer"},
        {"ns": ["zelk", "mock"], "key": "kind", "type": "string"},
        {"ns": ["zelk", "mock"], "key": "count", "type": "integer"},
        {"ns": ["zelk", "mock"], "key": "fail", "type": "string"},
        {"ns": ["zelk", "mock"], "key": "delay", "type": "string"}
      ])"),
      {"value", "kind", "count"});
  plugins::ApplyPingTimeout(s);
  // Name and version are copied before s is moved into the collector, because the arguments of one
  // call have no fixed order of evaluation.
  const std::string name = s.name;
  const int64_t version = s.version;
  return plugin::StartCollector(std::make_shared<MockCollector>(std::move(s)), name, version);
}
