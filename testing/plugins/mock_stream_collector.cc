// zelk-test-streaming-collector-mock: a streaming collector plugin program of API v1 for tests,
// built on plugin library v1. What it streams comes from ZELK_MOCK_STREAM_COLLECTOR and from the
// configuration of the first requested metric.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "pkg/duration/duration.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "testing/plugins/mock_common.h"
#include "zelk-plugin-lib/v1/plugin/start.h"

namespace {

namespace plugin = ::zelk::plugin_lib::v1::plugin;
namespace plugins = ::zelk::testing::plugins;
namespace sync = ::zelk::pkg::sync;
using zelk::Result;
using MetricList = std::vector<plugin::Metric>;

// LoadSettings reads this variable; its values are the fallback for settings that the first
// requested metric's configuration does not give.
constexpr char kEnv[] = "ZELK_MOCK_STREAM_COLLECTOR";

constexpr char kHelp[] =
    R"(zelk-test-streaming-collector-mock: a streaming collector plugin of API v1 for
tests.

It announces the plugin "mock-streaming" version 1 with the catalogue /zelk/mock/stream/foo and
/zelk/mock/stream/{host}/bar and optional rules under zelk.mock.stream for the call settings below.

Once a stream has its first requested metrics it sends a batch every "interval" (duration text,
default 1s): "per_batch" metrics (default: one per requested metric) named like the requested ones,
valued "value" (default 7) plus a running count, of the kind "kind" (as the mock collector's).
"batches" limits the number of batches (default: no limit). Every "error_every"-th batch is
followed by the error text "mock stream error <n>"; after "fail_after" batches the stream ends
with the error "mock stream failed". A later request list replaces the requested metrics. The
settings come from the first requested metric's configuration, else from the environment.

The environment variable ZELK_MOCK_STREAM_COLLECTOR holds a JSON object (every key optional;
unknown keys are refused with exit status 3):
)";

// s_ is read but never changed after construction. The counters and the requested list are locals
// of StreamMetrics, so one stream does not disturb the numbers of another.
class MockStreamCollector final : public plugin::StreamCollector {
 public:
  explicit MockStreamCollector(plugins::Settings s) : s_(std::move(s)) {}

  Result<plugin::ConfigPolicy> GetConfigPolicy() override {
    if (!s_.policy_error.empty()) return zelk::Fail(s_.policy_error);
    return plugins::MakePolicy(s_.policy);
  }

  Result<std::vector<plugin::Metric>> GetMetricTypes(plugin::Config) override {
    if (!s_.types_error.empty()) return zelk::Fail(s_.types_error);
    return plugins::MakeCatalog(s_.catalog);
  }

  // Settings are read once, from the first request list; a later list changes which metrics are
  // sent but not the interval, kind or limits. An end of ctx during a select or in ctx.Wait()
  // gives success, while a bad setting, "fail" or "fail_after" gives an error.
  Result<void> StreamMetrics(const sync::Context& ctx, sync::Channel<MetricList> requests,
                             sync::Channel<MetricList> metrics,
                             sync::Channel<std::string> errors) override {
    // Wait for the first requested metrics.
    std::optional<MetricList> requested;
    // Run() returns the position of the case that fired, in the order they were added: here 0 is
    // the receive and 1 is Done. An unset list after a receive means the channel ended, and the
    // stream then ends without error.
    if (sync::Select().Recv(requests, &requested).Done(ctx).Run() == 1 || !requested) return {};
    // An empty first list has no configuration to offer, so an empty Config is used and the
    // settings fall back to the environment's.
    const plugin::Config cfg = requested->empty() ? plugin::Config() : requested->front().Config;
    if (auto fail = plugins::CallText(s_, cfg, "fail")) return zelk::Fail(*fail);
    if (auto r = plugins::ApplyDelay(s_, cfg); !r) return zelk::Unexpected(r.error());
    auto interval = ParseInterval(plugins::CallText(s_, cfg, "interval").value_or("1s"));
    if (!interval) return zelk::Unexpected(interval.error());
    const int64_t value = plugins::CallInt(s_, cfg, "value").value_or(7);
    const std::string kind = plugins::CallText(s_, cfg, "kind").value_or("int64");
    const auto per_batch = plugins::CallInt(s_, cfg, "per_batch");
    const auto batches = plugins::CallInt(s_, cfg, "batches");
    const int64_t error_every = plugins::CallInt(s_, cfg, "error_every").value_or(0);
    const auto fail_after = plugins::CallInt(s_, cfg, "fail_after");

    int64_t sent = 0;
    int64_t counter = 0;
    sync::Channel<MetricList> live_requests = requests;
    for (;;) {
      // With "batches" 0 nothing is sent. Past the limit the method waits for ctx, because
      // returning would end the stream; request lists are no longer read from here on.
      if (batches && sent >= *batches) {
        ctx.Wait();
        return {};
      }
      MetricList batch;
      // Worked out anew for each batch, so without "per_batch" the size follows a replaced list.
      // With an empty list the loop below is skipped, which keeps the modulo from dividing by
      // zero, and an empty batch is sent.
      const int64_t n = per_batch.value_or(static_cast<int64_t>(requested->size()));
      for (int64_t i = 0; i < n && !requested->empty(); ++i) {
        // The list is repeated when more metrics are wanted than were requested: two requested and
        // "per_batch" 5 take entries 0, 1, 0, 1, 0. The metric is a copy, so filling in the host
        // leaves the requested one dynamic for the next batch.
        plugin::Metric m = (*requested)[static_cast<size_t>(i) % requested->size()];
        for (size_t e = 0; e < m.Namespace.size(); ++e) {
          if (m.Namespace[e].IsDynamic() || m.Namespace[e].Value == "*") {
            // The number is the position in the batch, so repeated copies of one dynamic metric
            // get different names: host0, host1 and so on.
            m.Namespace[e].Value = "host" + std::to_string(i);
          }
        }
        // counter runs on over all batches: with the defaults and two requested metrics the first
        // batch carries 7 and 8, the second 9 and 10.
        auto data = plugins::MakeData(kind, value + counter++);
        if (!data) return zelk::Unexpected(data.error());
        m.Data = std::move(*data);
        m.Timestamp = plugin::kZeroTime;
        batch.push_back(std::move(m));
      }
      if (sync::Select().Send(metrics, std::move(batch)).Done(ctx).Run() == 1) return {};
      ++sent;
      if (error_every > 0 && sent % error_every == 0) {
        std::string text = "mock stream error " + std::to_string(sent);
        if (sync::Select().Send(errors, std::move(text)).Done(ctx).Run() == 1) return {};
      }
      if (fail_after && sent >= *fail_after) return zelk::Fail("mock stream failed");
      // Wait for the next batch, taking new request lists as they come.
      const auto next = std::chrono::steady_clock::now() + *interval;
      // The deadline is fixed before this loop, so request lists arriving meanwhile do not put off
      // the next batch. Cases are numbered Done 0, deadline 1, receive 2.
      for (;;) {
        std::optional<MetricList> update;
        const int which = sync::Select().Done(ctx).Until(next).Recv(live_requests, &update).Run();
        if (which == 0) return {};
        if (which == 1) break;
        if (!update) {
          // An ended channel would be ready again at once and keep this loop spinning until the
          // deadline. live_requests is a separate handle, so swapping it leaves requests as it
          // was.
          live_requests = sync::Channel<MetricList>();  // the daemon sends no more requests
        } else if (!update->empty()) {
          *requested = std::move(*update);
        }
      }
    }
  }

 private:
  static Result<std::chrono::nanoseconds> ParseInterval(const std::string& text) {
    auto d = zelk::pkg::duration::ParseChrono(text);
    if (!d) return zelk::Unexpected(d.error());
    // A zero or negative interval would put the deadline at or before now, and batches would
    // follow one another without a pause.
    if (d->count() <= 0) return zelk::Fail("interval must be greater than 0s");
    return *d;
  }

  plugins::Settings s_;
};

}  // namespace

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  if (plugins::WantsHelp(argc, argv)) {
    std::printf(
        "%s%s  \"interval\", \"per_batch\", \"batches\", \"value\", \"kind\", \"error_every\",\n"
        "  \"fail_after\"          defaults of the call settings above\n\n",
        kHelp, plugins::kCommonSettingsHelp);
    std::fflush(stdout);
  }
  plugins::Settings s = plugins::LoadSettings(
      kEnv, "mock-streaming", {"/zelk/mock/stream/foo", "/zelk/mock/stream/{host}/bar"},
      nlohmann::json::parse(R"([
        {"ns": ["zelk", "mock", "stream"], "key": "interval", "type": "string"},
        {"ns": ["zelk", "mock", "stream"], "key": "per_batch", "type": "integer"},
        {"ns": ["zelk", "mock", "stream"], "key": "batches", "type": "integer"},
        {"ns": ["zelk", "mock", "stream"], "key": "value", "type": "integer"},
        {"ns": ["zelk", "mock", "stream"], "key": "kind", "type": "string"},
        {"ns": ["zelk", "mock", "stream"], "key": "error_every", "type": "integer"},
        {"ns": ["zelk", "mock", "stream"], "key": "fail_after", "type": "integer"},
        {"ns": ["zelk", "mock", "stream"], "key": "fail", "type": "string"}
      ])"),
      {"interval", "per_batch", "batches", "value", "kind", "error_every", "fail_after"});
  plugins::ApplyPingTimeout(s);
  // Copied first because s is moved into the collector in the same call that passes name and
  // version, and the order in which arguments are evaluated is unspecified.
  const std::string name = s.name;
  const int64_t version = s.version;
  return plugin::StartStreamCollector(std::make_shared<MockStreamCollector>(std::move(s)), name,
                                      version);
}
