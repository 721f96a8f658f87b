// The multiline joiner: gathers the lines of one log entry (a stack trace, say) into one metric.
//
// A line is a marker when one of the patterns matches it anywhere ("first", "last") or when none
// does ("nonfirst", "nonlast"). In the first-line modes a marker begins a new entry; in the
// last-line modes it ends the current one. An entry that gets no more lines leaves once its first
// line is `FlushAfter` old, at one of the checks that run every `CheckInterval`; when the task
// ends, every entry still gathered leaves once. Lines of different keys are never joined, and a
// joined entry keeps the tags and time of its first line.
//
//   senders::Configuration cfg;                        // read from "multiline"
//   if (auto r = senders::SetupMultiline(cfg); !r) return r;
//   auto ml = senders::NewMultiline(cfg, adder, &ctx);
//   std::jthread joiner = recovery::Go("multiline", log, [ml] { ml->Process(); });
//   ml->Send(line, path, tags, clock.Now());           // from any number of reading threads
//   ml->SendAll(lines, path, tags, clock.Now());       // the lines of one read, together
//
// Send and SendAll queue the lines for Process, which takes all that wait at once: a burst costs
// the joiner one wake-up per batch, not one per line. The queue is bounded (kQueued): a sender
// finding it full waits until Process has taken what is there, so a slow metric path slows the
// readers instead of growing memory. Once Process has ended (the task ended, its input was
// closed, or it crashed), or the task's request has ended, a send drops the lines and logs an
// error instead of waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "pkg/chrono/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-logs/senders/sender.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::logs::senders {

// The "multiline" section of a collector's configuration; its presence switches joining on.
struct Configuration {
  std::string Match;                   // "match": first, last, nonfirst, nonlast (any case)
  std::vector<std::string> Patterns;   // "patterns"
  std::string Separator;               // "separator"
  nvutils::time::Duration FlushAfter;  // "flush_after": a duration text or seconds

  // Filled in by SetupMultiline, never read.
  std::vector<std::shared_ptr<const re2::RE2>> PatternsRegexp;
  bool MatchFirstLine = false;
  bool NegateMatch = false;
  nvutils::time::Duration CheckInterval;
};

// Reads "match", "patterns", "separator" and "flush_after", keys in any case.
const pkg::json::Record<Configuration>& ConfigurationRecord();

// Fills in the defaults (match "nonfirst", the one pattern "^\s", a line feed, 500 ms) and the
// derived fields. Errors: "invalid value for multiline pattern (must be regexp): <pattern>" and
// "invalid value for multiline match (must be one of: first|last|nonfirst|nonlast): <match>".
Result<void> SetupMultiline(Configuration& config);

// One line in flight, or one entry being gathered.
struct Data {
  std::string line;
  std::string key;
  plugin::TagMap tags;
  pkg::chrono::TimePoint time;
};

class Multiline final : public LineSender {
 public:
  Multiline(const Configuration& config, std::shared_ptr<MetricAdder> handler,
            plugin::CollectContext* plg_ctx, pkg::chrono::Clock& clock);

  void Send(std::string line, std::string key, plugin::TagMap tags,
            pkg::chrono::TimePoint time) override;
  void SendAll(std::vector<std::string> lines, const std::string& key, const plugin::TagMap& tags,
               pkg::chrono::TimePoint time) override;

  // What the hand-over to Process holds at most before a sender waits.
  static constexpr pkg::sync::BatchQueue<Data>::Limits kQueued{.items = 8192,
                                                               .bytes = size_t{4} << 20};

  // The joiner loop, on a thread of its own; returns when the task's request ends or `In` is
  // closed, after emitting every entry still gathered. Runs once.
  void Process();

  std::shared_ptr<MetricAdder> Handler;
  // The hand-over from the readers to Process, in batches; closing it ends Process.
  pkg::sync::BatchQueue<Data> In;
  std::vector<std::shared_ptr<const re2::RE2>> PatternsRegexp;
  std::string Separator;
  bool MatchFirstLine;
  bool NegateMatch;
  nvutils::time::Duration FlushAfter;
  nvutils::time::Duration CheckInterval;
  // Lines Process has handled so far (for tests that wait until it has caught up).
  uint64_t Taken() const { return taken_.load(); }

  // The entry being gathered per key; only Process touches it.
  std::map<std::string, Data> Buffers;
  // The task's collect context; it outlives Process and every Send.
  plugin::CollectContext* PlgCtx;

 private:
  void Loop(const pkg::log::Entry& log, const pkg::sync::Channel<pkg::sync::Signal>& ticks);
  void Hand(std::vector<Data> items, size_t bytes, const std::string& key);
  void Check();
  void Take(Data d);
  bool matchLine(const std::string& line) const;
  void Emit(const Data& d);

  pkg::chrono::Clock& clock_;
  std::atomic<uint64_t> taken_ = 0;
  // Closed once Process stops taking lines.
  pkg::sync::Signal ended_;
};

std::shared_ptr<Multiline> NewMultiline(const Configuration& config,
                                        std::shared_ptr<MetricAdder> handler,
                                        plugin::CollectContext* plg_ctx,
                                        pkg::chrono::Clock& clock = pkg::chrono::SystemClock());

}  // namespace zelk::plugins::logs::senders
