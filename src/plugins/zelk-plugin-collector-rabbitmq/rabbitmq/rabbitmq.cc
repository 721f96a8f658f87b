/*
 * Runs the collector's streams: a loop takes requests and keeps the schedule, while one worker
 * thread per stream gathers the documents, maps them and hands the metrics over. StreamMetrics
 * gives its current list to Cycles::Start, which wakes the worker; the worker calls
 * DoCollectMetrics and sends the result to the metrics channel, or a fixed text to the errors
 * channel. The loop thus stays free to take a new request during a slow cycle. On the way out the
 * stream's context must be cancelled before the worker is joined.
 */
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/rabbitmq.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/timefmt/timefmt.h"
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/config/config.h"
#include "plugins/zelk-plugin-collector-rabbitmq/rabbitmq/mapping/mapping.h"
#include "zelk-nvutils/jmapper/jmapper.h"

namespace zelk::plugins::rabbitmq {

namespace sync = ::zelk::pkg::sync;
namespace jmapper = ::zelk::nvutils::jmapper;
using MetricList = std::vector<plugin::Metric>;
using namespace std::chrono_literals;

namespace {

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "rabbitmq"); }
pkg::log::Entry StreamLog() { return Log().With("function", "StreamMetrics"); }

// What a log line shows of a metric list: its length and namespaces, never the configuration
// (which holds the password) or the values.
std::string Describe(const MetricList& list) {
  // The doubled brace is fmt's escape for a single one, so two metrics give "[len=2], {/a/b
  // /a/c}".
  std::string out = fmt::format("[len={}], {{", list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i].Namespace.String();
  }
  out += '}';
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty pattern matches at every position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The cycles of one stream, on a thread of their own, one at a time.
class Cycles {
 public:
  Cycles(RabbitMQ& collector, sync::Context ctx, sync::Channel<MetricList> metrics,
         sync::Channel<std::string> errors)
      : collector_(collector),
        ctx_(std::move(ctx)),
        metrics_(std::move(metrics)),
        errors_(std::move(errors)) {
    // Started in the constructor's body, when the mutex, the condition variable and the flags that
    // Work uses already exist.
    worker_ = pkg::recovery::Go("rabbitmq-cycle", StreamLog(), [this] { Work(); });
  }

  // Ends the worker once its cycle (each request bounded) is over; a result it still has to
  // hand over is dropped, since the stream's context has ended.
  ~Cycles() {
    {
      // Setting the flag under the lock keeps the worker from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  // A cycle over `requested` now. A tick that comes while one runs is skipped; a new request
  // waits for the running cycle and goes next.
  void Start(std::shared_ptr<const MetricList> requested, bool tick) {
    {
      std::lock_guard lock(mu_);
      if (busy_ && tick) {
        StreamLog().Debug("a collection is still running: this tick is skipped");
        return;
      }
      // The slot holds one list, so a newer request replaces one still waiting. A tick that comes
      // before the worker has picked up a request lands in the same slot, and the two become one
      // cycle.
      next_ = std::move(requested);
    }
    changed_.notify_all();
  }

 private:
  void Work() {
    for (;;) {
      std::shared_ptr<const MetricList> requested;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stopping_ || next_ != nullptr; });
        // Stopping comes before pending work: a list still in next_ is not collected.
        if (stopping_) return;
        // The move leaves next_ null, so the same list does not run twice. busy_ is set under the
        // same lock, so Start cannot find the slot empty and the worker apparently idle.
        requested = std::move(next_);
        busy_ = true;
      }
      // Runs without the lock, so Start can skip a tick or store a request while the cycle waits
      // on the manager or the receiver.
      RunOne(*requested);
      std::lock_guard lock(mu_);
      busy_ = false;
    }
  }

  void RunOne(const MetricList& requested) {
    const auto started = std::chrono::steady_clock::now();
    auto collected = collector_.DoCollectMetrics(requested);
    bool sent = false;
    if (!collected) {
      // Waits until the text is taken or the context ends; `sent` tells which. The cause is logged
      // in both cases.
      sync::Select().Send(errors_, std::string(kCycleFailed), &sent).Done(ctx_).Run();
      StreamLog().WithError(collected.error()).Error(kCycleFailed);
    } else {
      // Size and description are taken now because the send below moves the list away. The
      // description is built only at debug level.
      const size_t n = collected->size();
      const bool debug = pkg::log::Default()->Enabled(pkg::log::Level::kDebug);
      const std::string described = debug ? Describe(*collected) : std::string();
      sync::Select().Send(metrics_, std::move(*collected), &sent).Done(ctx_).Run();
      // The duration is measured after the send, so it includes the time spent waiting for the
      // receiver.
      if (sent && debug) {
        StreamLog()
            .With("duration",
                  pkg::duration::Format(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - started)))
            .With("len", static_cast<int64_t>(n))
            .With("metrics", described)
            .Debug("RabbitMq metrics has been collected");
      }
    }
    if (!sent) StreamLog().Debug("the stream has ended: the cycle's result is dropped");
  }

  RabbitMQ& collector_;
  sync::Context ctx_;
  sync::Channel<MetricList> metrics_;
  sync::Channel<std::string> errors_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<const MetricList> next_;  // guarded by mu_
  bool busy_ = false;                       // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::jthread worker_;
};

}  // namespace

Result<plugin::ConfigPolicy> RabbitMQ::GetConfigPolicy() { return config::Policy(); }

Result<std::vector<plugin::Metric>> RabbitMQ::GetMetricTypes(plugin::Config) {
  auto types = jmapper::MetricTypes(mapping::MetricMappings());
  Log().Info(fmt::format("RabbitMq plugin is able to calculate {} metrics.", types.size()));
  return types;
}

// Works on the JSON text before it is parsed. The closing quote is part of the pattern, so
// "vhost":"/" is renamed but "vhost":"/shop" is not, and neither is a member written with a space
// after its colon.
void replaceDefaultVhostName(client::PackedApiResponse& docs) {
  ReplaceAll(docs.Exchanges, R"("vhost":"/")", R"("vhost":"default")");
  ReplaceAll(docs.Queues, R"("vhost":"/")", R"("vhost":"default")");
  ReplaceAll(docs.Vhosts, R"("name":"/")", R"("name":"default")");
}

std::vector<plugin::Metric> collectMetricsByMapping(std::vector<plugin::Metric> collected) {
  // The empty test must come first, since front() needs an element.
  if (collected.empty() || config::CollectSystemExchanges(collected.front().Config)) {
    return collected;
  }
  // Looks for "amq_" and not "amq." because the mapping has already turned dots into underscores:
  // amq.direct arrives as amq_direct. The size test guards the index for shorter namespaces.
  std::erase_if(collected, [](const plugin::Metric& m) {
    return m.Namespace.size() > 3 && m.Namespace[3].Value.starts_with("amq_");
  });
  return collected;
}

Result<std::vector<plugin::Metric>> RabbitMQ::DoCollectMetrics(
    const std::vector<plugin::Metric>& requested) {
  if (requested.empty()) return Fail("no metrics were requested");
  const plugin::Config& cfg = requested.front().Config;
  // The configuration is read before the manager is called, so a missing user or password fails
  // without a request to the broker.
  auto creds = config::RabbitConfiguration(cfg);
  if (!creds) return Unexpected(creds.error());
  const bool autorecover = config::RecoverStatus(cfg);
  auto docs = manager_->GatherInfo(creds->url, creds->user, creds->password, autorecover);
  if (!docs) return Unexpected(docs.error());
  // Must come before the documents are moved into `data` below, as the namespaces are built from
  // that text.
  replaceDefaultVhostName(*docs);

  const std::map<std::string, jmapper::MetricMappingData> data = {
      {"exchanges",
       jmapper::MetricMappingData::Of(mapping::ExchangesMapping(), std::move(docs->Exchanges))},
      {"nodes", jmapper::MetricMappingData::Of(mapping::NodesMapping(), std::move(docs->Nodes))},
      {"queues", jmapper::MetricMappingData::Of(mapping::QueuesMapping(), std::move(docs->Queues))},
      {"vhosts", jmapper::MetricMappingData::Of(mapping::VhostsMapping(), std::move(docs->Vhosts))},
      {"cluster_name",
       jmapper::MetricMappingData::Of(mapping::ClusterNameMapping(), std::move(docs->ClusterName))},
  };
  std::vector<plugin::Metric> out;
  for (const plugin::Metric& m : requested) {
    auto r = jmapper::ReadMetrics(m, data);
    std::move(r.metrics.begin(), r.metrics.end(), std::back_inserter(out));
  }
  return collectMetricsByMapping(std::move(out));
}

Result<void> RabbitMQ::StreamMetrics(const sync::Context& ctx,
                                     sync::Channel<std::vector<plugin::Metric>> requests,
                                     sync::Channel<std::vector<plugin::Metric>> metrics,
                                     sync::Channel<std::string> errors) {
  auto [cycle_ctx, cancel] = sync::WithCancel(ctx);
  // Cancelled before the cycles end, so that a cycle's hand-over never waits for a stream that
  // is gone.
  struct CancelOnExit {
    sync::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  };
  std::optional<Cycles> cycles;
  // Declared after `cycles` so that it is destroyed first: the context is cancelled, which frees a
  // worker blocked on its send, and only then does the destructor of Cycles join it. In the other
  // order the join could wait forever.
  CancelOnExit cancel_first{cancel};
  cycles.emplace(*this, cycle_ctx, metrics, errors);

  std::optional<std::chrono::steady_clock::time_point> next_tick;
  std::chrono::nanoseconds every = config::kDefaultInterval;
  std::shared_ptr<const MetricList> requested;
  for (;;) {
    std::optional<MetricList> got;
    sync::Select sel;
    sel.Recv(requests, &got);
    // Before the first accepted request there is no deadline, so the loop waits on `requests`
    // alone.
    if (next_tick) sel.Until(*next_tick);
    const int which = sel.Run();
    if (which != 0 && !next_tick) got.reset();  // a nil queue: nothing will ever come
    if (which == 0 || !next_tick) {
      if (!got) {
        const Error closed("closed requested metrics channel");
        StreamLog().WithError(closed).Error("closed requested metrics channel");
        return Unexpected(closed);
      }
      if (StreamLog().Enabled(pkg::log::Level::kDebug)) {
        StreamLog()
            .With("metrics", Describe(*got))
            .Debug("Requested metrics has been received from Zelk agent");
      }
      if (got->empty()) {
        StreamLog().Warn("There are no metrics to gather");
        // The list, interval and deadline in force stay as they are, so an earlier request goes on
        // being collected.
        continue;
      }
      requested = std::make_shared<const MetricList>(std::move(*got));
      every = config::IntervalDuration(requested->front().Config);
      // A step of zero or less would keep the catch-up loop at the end of this function from ever
      // passing `now`.
      if (every <= 0ns) {
        StreamLog()
            .With("interval", pkg::duration::Format(every))
            .Warn("'interval' must be above 0s: collecting every 60s");
        every = config::kDefaultInterval;
      }
      // Replaces the old deadline, so the new request's schedule counts from its own arrival.
      next_tick = std::chrono::steady_clock::now() + every;
      cycles->Start(requested, /*tick=*/false);
      continue;
    }
    if (StreamLog().Enabled(pkg::log::Level::kDebug)) {
      StreamLog()
          .With("time", pkg::timefmt::FormatRFC3339Nano(
                            std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now())))
          .Debug("Metrics collection has been triggered");
    }
    // A fixed rate from the request; ticks missed while the loop was held up are not made up.
    const auto now = std::chrono::steady_clock::now();
    while (*next_tick <= now) *next_tick += every;
    // `requested` is set here, because a deadline exists only after a request was accepted. With a
    // 100ms interval, a tick due at 100ms but handled at 250ms moves the deadline to 200ms, then
    // 300ms, and starts one cycle, not two.
    cycles->Start(requested, /*tick=*/true);
  }
}

}  // namespace zelk::plugins::rabbitmq
