// The ten forwarding counters of a syslog forwarder: the sources count what they read, hand over
// and skip; the write thread counts what it delivered, what failed and how many write attempts it
// took. Every update is one atomic addition and every read one atomic load; no lock guards them.
//
//   std::shared_ptr<Stats> st = Stats::NewStats(/*global=*/true);  // the process-wide set
//   st->LinesTotal.fetch_add(1, std::memory_order_relaxed);
//   int64_t sent = st->GetStatValue("bytes_forwarded");             // BytesAttemptedTotal
//   st->Clear();  // loggers made after this one count in a new set from zero
//
// A set is shared by whoever holds it: loggers that hold the old shared set after a Clear keep
// counting in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zelk::plugins::collectorlogs::sender {

struct Stats {
  std::atomic<int64_t> LinesTotal{0};
  std::atomic<int64_t> LinesForwarded{0};
  std::atomic<int64_t> LinesSkipped{0};
  std::atomic<int64_t> BytesAttemptedTotal{0};
  std::atomic<int64_t> LinesFailed{0};
  std::atomic<int64_t> BytesFailed{0};
  std::atomic<int64_t> LinesSucceeded{0};
  std::atomic<int64_t> BytesSucceeded{0};
  std::atomic<int64_t> AttemptsTotal{0};
  std::atomic<int64_t> FailedAttemptsTotal{0};

  // With `global`, the process-wide shared set (made at zero when there is none); otherwise a new
  // private set at zero.
  static std::shared_ptr<Stats> NewStats(bool global);

  // Empties the process-wide slot: the next NewStats(true) starts a new set. This set is not
  // changed.
  void Clear() const;

  // The counter named by a statistic identifier ("lines_total" ... "failed_attempts_total";
  // "bytes_forwarded" is BytesAttemptedTotal). Any other identifier is a programming error and
  // stops the program with "invalid statistic identifier".
  int64_t GetStatValue(std::string_view id) const;
};

// The identifiers GetStatValue knows, in the counters' order.
inline constexpr std::string_view kStatIdentifiers[] = {
    "lines_total",    "lines_forwarded",      "lines_skipped",   "bytes_forwarded",
    "lines_failed",   "bytes_failed",         "lines_succeeded", "bytes_succeeded",
    "attempts_total", "failed_attempts_total"};

}  // namespace zelk::plugins::collectorlogs::sender
