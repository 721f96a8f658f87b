// One collection: refresh the tracked containers, produce their metric batches on parked threads
// and add them to the collect context within the configured time.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/collector.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/metrics/metrics.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::docker::collector {

namespace {

namespace plugin = plugin_lib::v2::plugin;
using pkg::log::Entry;
using Batch = std::vector<metrics::MetricInfo>;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Each record gets its own empty tag table, so it never shares one with another gauge. Unit stays
// null, which Collect reads as "add no unit modifier".
metrics::MetricInfo Gauge(std::string ns, int64_t value) {
  return metrics::MetricInfo{.MetricNs = std::move(ns),
                             .Value = value,
                             .Tags = statistics::MakeTable<std::string, std::string>(),
                             .Unit = nullptr,
                             .Type = plugin::MetricTypeGauge()};
}

void Append(Batch& to, Batch from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// A failed call is logged and gives an empty batch. That still counts as this producer's one
// batch, so Collect loses these metrics but not its count.
Batch CountBatch(client::DockerClient& dc, const pkg::sync::Context& ctx) {
  auto counts = dc.CountContainers(ctx);
  if (!counts) {
    Entry().WithError(counts.error()).Error("Could not count docker containers");
    return {};
  }
  Batch out;
  out.push_back(Gauge("/docker/all/container/count", counts->Containers));
  out.push_back(Gauge("/docker/all/container/paused", counts->ContainersPaused));
  out.push_back(Gauge("/docker/all/container/running", counts->ContainersRunning));
  out.push_back(Gauge("/docker/all/container/stopped", counts->ContainersStopped));
  return out;
}

Batch ImageBatch(client::DockerClient& dc, const pkg::sync::Context& ctx) {
  // Without all, Docker lists running containers only, and the stopped states below would not turn
  // up.
  auto list = dc.ContainerList(ctx, pkg::docker::ListOptions{.all = true, .filters = {}});
  if (!list) {
    Entry().WithError(list.error()).Error("Could not list all containers");
    return {};
  }
  Batch out;
  for (const pkg::docker::Container& c : *list) {
    const std::string base = fmt::format("/docker/{}/image/{}/", c.ID, metrics::Sanitize(c.Image));
    out.push_back(Gauge(base + "count", 1));
    // The lower-cased state becomes part of the metric name: "Running" gives base + "running".
    // "dead" and "exited" are both reported as "stopped".
    const std::string state = Lower(c.State);
    if (state == "dead" || state == "exited") {
      out.push_back(Gauge(base + "stopped", 1));
    } else if (state == "paused" || state == "running" || state == "oomkilled") {
      out.push_back(Gauge(base + state, 1));
    } else {
      // The container keeps its "count" record; only the state record is left out.
      Entry().With("state", state).Error("Unknown container state");
    }
  }
  return out;
}

// Produces the records of one container. CPU, memory, network and block I/O are repeated for each
// mode that has statistics; the other groups are produced once, from a single record.
Batch ContainerBatch(cache::ContainerCache& cache, const std::string& id, bool streaming) {
  static const std::vector<std::string> kStreamModes = {"avg", "min", "max"};
  static const std::vector<std::string> kPolledModes = {""};
  const std::vector<std::string>& modes = streaming ? kStreamModes : kPolledModes;

  const statistics::types::AllStatistics stats = cache.AllStatistics(id);
  metrics::TagTable tags = cache.Tags(id);
  if (!tags) tags = statistics::MakeTable<std::string, std::string>();
  const pkg::docker::ContainerJSON inspection = cache.Inspection(id);
  if (inspection.Config) {
    // Labels go in before any record is built from the table, and a label replaces an existing tag
    // of the same name.
    for (const auto& [name, value] : inspection.Config->Labels) (*tags)[name] = value;
  }

  Batch out;
  // Starts at the polled statistics, so the groups after the loop have a valid record even when
  // streaming has found no mode.
  const Statistics* last = &stats.ApiStats;
  for (const std::string& mode : modes) {
    const Statistics* record = &stats.ApiStats;
    // The empty mode stands for polling and uses ApiStats directly. A streaming mode without data
    // is skipped rather than filled from ApiStats.
    if (!mode.empty()) {
      if (!stats.StreamStats) continue;
      auto it = stats.StreamStats->find(mode);
      if (it == stats.StreamStats->end()) continue;
      record = &it->second;
    }
    // "avg" and the polled mode share the plain metric names, while "min" gives "_min" and "max"
    // gives "_max".
    const std::string suffix = mode.empty() || mode == "avg" ? "" : "_" + mode;
    Append(out, metrics::ProcessCPU(id, suffix, tags, *record));
    Append(out, metrics::ProcessMemory(id, suffix, tags, *record));
    Append(out, metrics::ProcessNetwork(id, suffix, tags, *record));
    Append(out, metrics::ProcessBlkio(id, suffix, tags, *record));
    // With all three streaming modes present, this ends at "max".
    last = record;
  }
  Append(out, metrics::ProcessPids(id, tags, *last));
  Append(out, metrics::ProcessSpec(id, inspection, tags));
  Append(out, metrics::ProcessCPUSet(id, tags, *last));
  Append(out, metrics::ProcessHugetlb(id, tags, *last));
  Append(out, metrics::ProcessFileSystem(id, tags, *last));
  Append(out, metrics::ProcessConnection(id, tags, *last));
  return out;
}

}  // namespace

Result<> Docker::Collect(plugin::CollectContext& ctx) {
  Entry().Debug("Running Collect() for docker metrics");
  const pkg::sync::Context raw = ctx.RawContext();

  // The producers of a collection that timed out may still be reading the cache: the refresh
  // below changes what they read.
  awaitProducers();
  collect(raw, groupMetricsByContainerID());

  // Read after the refresh and then kept: its size sets the channel capacity, the producer count
  // and the number of receives. Three containers give five of each, the extra two being the count
  // and image producers.
  const std::vector<std::string> ids = cache_->IDs(true);
  // Room for every producer's one batch, so none waits for the adder, also after a time-out.
  const pkg::sync::Channel<Batch> merged(ids.size() + 2);
  {
    std::lock_guard lock(producersMu_);
    // The whole number is added before the first start. Counting one by one would let a quick
    // producer bring the count to zero while others were still to be started.
    producers_ += static_cast<int>(ids.size() + 2);
  }
  // The threads are detached and can outlive this call after a time-out, so each holds a reference
  // to the collector.
  auto self = shared_from_this();
  auto start = [&](std::string label, std::string panic, std::function<Batch()> produce) {
    pkg::recovery::GoDetached(
        std::move(label), Entry(),
        [self, merged, panic = std::move(panic), produce = std::move(produce)] {
          // The destructor also runs when produce() throws and the stack unwinds. It then sends an
          // empty batch, so the receive loop still gets its full number, and it lowers the count
          // last, after the batch has been handed over.
          struct Handed {
            Docker& d;
            const pkg::sync::Channel<Batch>& out;
            const std::string& panic;
            bool sent = false;
            ~Handed() {
              if (!sent) {
                Entry().With("error", std::string("producer crashed")).Error(panic);
                out.TrySend(Batch{});
              }
              std::lock_guard lock(d.producersMu_);
              if (--d.producers_ == 0) d.producersDone_.notify_all();
            }
          } handed{*self, merged, panic};
          Batch batch = produce();
          // Set only once produce() has returned, which stops the destructor from sending a second
          // batch.
          handed.sent = true;
          merged.TrySend(std::move(batch));
        });
  };
  auto dc = client_;
  start("docker-counts", "panic from processing docker container metrics",
        [dc, raw] { return CountBatch(*dc, raw); });
  start("docker-images", "panic from processing docker image metrics",
        [dc, raw] { return ImageBatch(*dc, raw); });
  const bool streaming = cfg_.StreamStats;
  for (const std::string& id : ids) {
    Entry().With("container_id", id).Debug("Processing metrics container");
    auto cache = cache_;
    start("docker-metrics", "panic from processing docker metrics",
          [cache, id, streaming] { return ContainerBatch(*cache, id, streaming); });
  }

  // One deadline covers all batches together. The wait for earlier producers and the refresh have
  // already happened and do not use up this time.
  const auto deadline = std::chrono::steady_clock::now() + cfg_.Timeout;
  const bool trace = Entry().Enabled(pkg::log::Level::kTrace);
  for (size_t got = 0; got < ids.size() + 2; ++got) {
    // Checked before each receive too, so batches already queued cannot carry the loop past the
    // deadline. Metrics added before a time-out are not withdrawn here.
    if (std::chrono::steady_clock::now() >= deadline) return Fail("timed out collecting metrics");
    std::optional<Batch> batch;
    bool timed_out = false;
    pkg::sync::Select sel;
    sel.Recv(merged, &batch).Until(deadline, [&] { timed_out = true; });
    sel.Run();
    if (timed_out) return Fail("timed out collecting metrics");
    // Tests whether a batch arrived, not whether it has records: the empty batch of a failed
    // producer passes and the loop goes on.
    if (!batch) break;
    // Most records of a container share its one tag table: one modifier serves them all.
    std::map<const void*, plugin::Modifier> tag_modifiers;
    for (const metrics::MetricInfo& m : *batch) {
      plugin::Modifiers mods;
      // Keyed by table address, which is unambiguous because the batch keeps its tables alive for
      // as long as the map exists. A first lookup inserts an empty modifier, filled in below;
      // records without a table share the null key and get empty tags.
      plugin::Modifier& tags = tag_modifiers[m.Tags.get()];
      if (!tags) {
        plugin::TagMap copy;
        if (m.Tags) copy.insert(m.Tags->begin(), m.Tags->end());
        tags = plugin::MetricTags(std::move(copy));
      }
      mods.push_back(tags);
      if (m.Type) mods.push_back(m.Type);
      if (m.Unit) mods.push_back(m.Unit);
      if (trace) {
        Entry()
            .WithFields({{"namespace", m.MetricNs}, {"value", plugin::ValueText(m.Value)}})
            .Trace("Sending metric");
      }
      // A rejected metric is logged and the rest are still added, so it does not fail the
      // collection.
      if (auto added = ctx.AddMetric(m.MetricNs, m.Value, std::move(mods)); !added) {
        Entry().WithError(added.error()).Error("Could not add metric");
      }
    }
  }
  Entry().Info("The metrics channel has been closed");
  return {};
}

}  // namespace zelk::plugins::docker::collector
