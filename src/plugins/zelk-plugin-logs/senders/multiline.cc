/*
 * Joins queued log lines into entries, one buffer per key, and hands finished entries to the
 * metric adder. SetupMultiline has to run on a configuration before a Multiline is built from it,
 * because the constructor copies the derived fields. Reading threads push lines into `In` and the
 * Process thread takes them out, so the buffers need no lock. A timer thread supplies ticks, but
 * the age check they trigger runs on the Process thread, between batches.
 */
#include "plugins/zelk-plugin-logs/senders/multiline.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/context.h"
#include "pkg/sync/select.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::plugins::logs::senders {
namespace {

constexpr std::string_view kDefaultPattern = "^\\s";
// Counts are in nanoseconds: 500 * 1000 * 1000 is 500 ms, and the smallest check interval below is
// 1 ms.
constexpr nvutils::time::Duration kDefaultFlushAfter(int64_t{500} * 1000 * 1000);
constexpr nvutils::time::Duration kMinCheckInterval(int64_t{1000} * 1000);

}  // namespace

const pkg::json::Record<Configuration>& ConfigurationRecord() {
  // Built on the first call and never freed, so the reference stays valid until the process ends.
  static const auto* r = new pkg::json::Record<Configuration>(
      pkg::json::Record<Configuration>("Configuration")
          .Field("match", &Configuration::Match)
          .Field("patterns", &Configuration::Patterns)
          .Field("separator", &Configuration::Separator)
          .Field("flush_after", &Configuration::FlushAfter, nvutils::time::DurationCodec()));
  return *r;
}

Result<void> SetupMultiline(Configuration& config) {
  // An empty or zero setting counts as unset, so a flush time of 0 becomes 500 ms rather than
  // flushing at once.
  if (config.Match.empty()) config.Match = "nonfirst";
  if (config.Patterns.empty()) config.Patterns = {std::string(kDefaultPattern)};
  if (config.Separator.empty()) config.Separator.push_back('\n');
  if (config.FlushAfter.count() == 0) config.FlushAfter = kDefaultFlushAfter;

  // Starting from an empty list lets a second call on the same configuration replace the compiled
  // patterns instead of doubling them.
  config.PatternsRegexp.clear();
  for (const std::string& p : config.Patterns) {
    // Quiet keeps RE2 from logging a bad pattern itself; the error returned below reports it.
    // Copies of the configuration share the compiled object.
    auto re = std::make_shared<const re2::RE2>(p, re2::RE2::Quiet);
    if (!re->ok()) {
      return Failf("invalid value for multiline pattern (must be regexp): {}", p);
    }
    config.PatternsRegexp.push_back(std::move(re));
  }

  const std::string match = pkg::stringutils::AsciiLower(config.Match);
  if (match == "first") {
    config.MatchFirstLine = true;
    config.NegateMatch = false;
  } else if (match == "nonfirst") {
    config.MatchFirstLine = true;
    config.NegateMatch = true;
  } else if (match == "last") {
    config.MatchFirstLine = false;
    config.NegateMatch = false;
  } else if (match == "nonlast") {
    config.MatchFirstLine = false;
    config.NegateMatch = true;
  } else {
    return Failf(
        "invalid value for multiline match (must be one of: first|last|nonfirst|nonlast): {}",
        match);
  }
  config.Match = match;
  // Checking at half the flush time bounds the delay: with 500 ms a check comes about every 250
  // ms, so an entry leaves roughly 500 to 750 ms after its first line's time.
  config.CheckInterval = nvutils::time::Duration(config.FlushAfter.count() / 2);
  // Half of a flush time of a nanosecond, or of a negative one, would leave the check timer no
  // pause at all: it would spin. Every buffered entry still leaves at the next check.
  if (config.CheckInterval < kMinCheckInterval) config.CheckInterval = kMinCheckInterval;
  return {};
}

Multiline::Multiline(const Configuration& config, std::shared_ptr<MetricAdder> handler,
                     plugin::CollectContext* plg_ctx, pkg::chrono::Clock& clock)
    : Handler(std::move(handler)),
      In(kQueued),
      PatternsRegexp(config.PatternsRegexp),
      Separator(config.Separator),
      MatchFirstLine(config.MatchFirstLine),
      NegateMatch(config.NegateMatch),
      FlushAfter(config.FlushAfter),
      CheckInterval(config.CheckInterval),
      PlgCtx(plg_ctx),
      clock_(clock) {}

std::shared_ptr<Multiline> NewMultiline(const Configuration& config,
                                        std::shared_ptr<MetricAdder> handler,
                                        plugin::CollectContext* plg_ctx,
                                        pkg::chrono::Clock& clock) {
  return std::make_shared<Multiline>(config, std::move(handler), plg_ctx, clock);
}

namespace {
// What a queued line counts for the hand-over's bound in bytes: its text, its key, the rest.
size_t Weight(const Data& d) { return d.line.size() + d.key.size() + sizeof(Data); }
}  // namespace

void Multiline::Send(std::string line, std::string key, plugin::TagMap tags,
                     pkg::chrono::TimePoint time) {
  std::vector<Data> items;
  items.push_back(Data{std::move(line), key, std::move(tags), time});
  const size_t bytes = Weight(items.back());
  Hand(std::move(items), bytes, key);
}

void Multiline::SendAll(std::vector<std::string> lines, const std::string& key,
                        const plugin::TagMap& tags, pkg::chrono::TimePoint time) {
  if (lines.empty()) return;
  std::vector<Data> items;
  items.reserve(lines.size());
  size_t bytes = 0;
  for (std::string& line : lines) {
    items.push_back(Data{std::move(line), key, tags, time});
    bytes += Weight(items.back());
  }
  Hand(std::move(items), bytes, key);
}

// Blocks until the queue accepts the lines or either signal closes; `sent` stays false in the
// second case, which is what the log below relies on.
void Multiline::Hand(std::vector<Data> items, size_t bytes, const std::string& key) {
  bool sent = false;
  const pkg::sync::Signal task_done = PlgCtx->Done();
  // A queue with room would take the lines even with nobody left to handle them.
  if (!ended_.IsClosed() && !task_done.IsClosed()) {
    pkg::sync::Select().SendBatch(In, &items, bytes, &sent).Closed(ended_).Closed(task_done).Run();
  }
  if (!sent) {
    PlgCtx->Logger()
        .With("module", "multiline")
        .With("key", key)
        .Error("multiline processing has ended, log line dropped");
  }
}

void Multiline::Process() {
  pkg::log::Entry log = PlgCtx->Logger().With("module", "multiline");
  log.Debug("Starting processing multiline logs");

  // The check timer runs on the clock of its own thread: each tick carries a signal that the
  // check closes when it is done, so the next check comes one interval after this one finished.
  auto [timer_ctx, stop_timer] = pkg::sync::WithCancel(pkg::sync::Context::Background());
  pkg::sync::Channel<pkg::sync::Signal> ticks(0);
  std::jthread timer =
      pkg::recovery::Go("multiline-timer", log, [this, ticks, timer_ctx = timer_ctx] {
        while (clock_.SleepFor(CheckInterval.chrono(), timer_ctx)) {
          pkg::sync::Signal done;
          bool sent = false;
          pkg::sync::Select().Send(ticks, done, &sent).Done(timer_ctx).Run();
          if (!sent) return;
          // Waiting on the context as well frees this thread when Loop ends without closing the
          // tick, as when a check throws.
          pkg::sync::Select().Closed(done).Done(timer_ctx).Run();
        }
      });

  // An exception ends the joining but not the clean-up: everything after the handler runs on both
  // ways out.
  try {
    Loop(log, ticks);
  } catch (...) {
    log.Warn(pkg::recovery::StackTrace());
    log.With("error", pkg::recovery::CrashText(std::current_exception()))
        .Error("panic from Process goroutine");
  }
  // Closed before the remaining entries go out, so waiting senders are released without waiting
  // for the handler.
  ended_.Close();
  // What is queued still is never handled: later sends fail at once instead of queueing more.
  In.Close();

  // Each entry has its own try block, so one failing call does not cost the others. A buffered
  // entry whose Emit threw inside Loop is still in the map and is tried again here.
  for (const auto& [key, d] : Buffers) {
    try {
      Emit(d);
    } catch (...) {
      log.With("error", pkg::recovery::CrashText(std::current_exception()))
          .Error("panic from Process goroutine");
    }
  }
  Buffers.clear();
  // Has to come before the return: the jthread's destructor joins the timer thread, which ends
  // only when this context is cancelled.
  stop_timer();
}

void Multiline::Loop(const pkg::log::Entry& log,
                     const pkg::sync::Channel<pkg::sync::Signal>& ticks) {
  const pkg::sync::Signal task_done = PlgCtx->Done();
  for (;;) {
    std::optional<std::vector<Data>> batch;
    std::optional<pkg::sync::Signal> tick;
    // The result is the position of the case in the chain: 0 task end, 1 batch, 2 tick. Inserting
    // a case shifts the numbers below.
    switch (pkg::sync::Select().Closed(task_done).RecvBatch(In, &batch).Recv(ticks, &tick).Run()) {
      case 0:
        log.Debug("Collecting multiline logs has ended");
        return;
      case 1:
        if (!batch) {
          log.Debug("Collecting multiline logs has ended because input channel has been closed");
          return;
        }
        for (Data& d : *batch) {
          Take(std::move(d));
          // Counted after Take, so a line included in the count has already been joined, buffered
          // or emitted.
          taken_.fetch_add(1);
        }
        break;
      case 2:
        if (tick) {
          Check();
          tick->Close();
        }
        break;
      default:
        return;
    }
  }
}

void Multiline::Check() {
  const pkg::chrono::TimePoint now = clock_.Now();
  for (auto it = Buffers.begin(); it != Buffers.end();) {
    // Age runs from the first line, and appended lines do not renew it. An entry begun at 0 ms
    // leaves at the first check from 500 ms on, even if lines still arrive; later ones open a new
    // entry.
    if (now - it->second.time >= FlushAfter.chrono()) {
      Emit(it->second);
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = Buffers.erase(it);
    } else {
      ++it;
    }
  }
}

// With the defaults, "Error" opens an entry, " at f" is appended to it, and "Done" emits "Error\n
// at f" and takes its place in the buffer.
void Multiline::Take(Data d) {
  auto it = Buffers.find(d.key);
  if (MatchFirstLine) {
    const bool isFirstLine = matchLine(d.line);
    if (isFirstLine) {
      if (it != Buffers.end()) {
        Emit(it->second);
        it->second = std::move(d);
      } else {
        std::string key = d.key;
        Buffers.emplace(std::move(key), std::move(d));
      }
    } else if (it != Buffers.end()) {
      it->second.line.append(Separator).append(d.line);
    } else {
      // A continuation line with no open entry, for instance after a flush, starts one itself and
      // so is not lost.
      std::string key = d.key;
      Buffers.emplace(std::move(key), std::move(d));
    }
    return;
  }

  const bool isLastLine = matchLine(d.line);
  if (it != Buffers.end()) {
    // The marker belongs to the entry it ends, so it is appended before the emit: "a" then marker
    // "b;" leaves as "a\nb;".
    it->second.line.append(Separator).append(d.line);
    if (isLastLine) {
      Emit(it->second);
      Buffers.erase(it);
    }
  } else if (isLastLine) {
    // A marker with nothing gathered is a complete entry and skips the buffer.
    Emit(d);
  } else {
    std::string key = d.key;
    Buffers.emplace(std::move(key), std::move(d));
  }
}

// The marker test: the first of the patterns found anywhere in the line, inverted when the
// match is negated.
bool Multiline::matchLine(const std::string& line) const {
  bool found = false;
  for (const auto& re : PatternsRegexp) {
    if (re2::RE2::PartialMatch(line, *re)) {
      found = true;
      break;
    }
  }
  // With `^\s` negated, " at f" is found and is no marker, while "Done" is not found and is one.
  return found != NegateMatch;
}

// Runs on the Process thread, so a slow handler holds up joining for every key.
void Multiline::Emit(const Data& d) { Handler->AddMetric(*PlgCtx, d.line, d.tags); }

}  // namespace zelk::plugins::logs::senders
