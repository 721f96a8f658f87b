// holtc's record workers: a few threads that apply the configuration records of the holt service,
// each record retried until it succeeds or a newer record for its key and type replaces it.
//
//   RecordWorkers workers(module_ctx, {.retry = cfg.ApplyRecordRetryInterval}, log,
//                         [&](const ConfigurationRecord& r, int64_t attempt) { return Apply(r); });
//   workers.Submit(record);  // waits while `queued` records wait for their first attempt
//   cancel_module_ctx(); workers.Join();
//
// What a caller relies on:
// - Records are held by key and type ("<key>.<type>", WorkerKey). A record that has not begun its
//   first attempt, or waits for a retry, is replaced by a newer one for the same key and type; one
//   that arrives while an attempt runs waits for it, and the older record is then dropped.
// - One attempt at a time per record key (whatever the type), in the order the records came, so a
//   key's tasks change in the service's order.
// - A record that failed holds no thread: it waits for its retry `retry` after the attempt ended,
//   as an entry of a table, and any idle worker takes it then.
// - The threads are at most `workers`, started as work comes and ended once they had nothing to do
//   (no record held at all) for `idle_end`; Submit makes its caller wait while `queued` records
//   wait for their first attempt, and never drops a record.
// - Every wait ends with the context; Join (after the context ended) returns once the attempts in
//   progress have.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mgmt/holtc/client/client.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::holtc::manager {

// The worker table's key of a record: "<key>.<type>".
std::string WorkerKey(const std::string& key, const std::string& type);

class RecordWorkers {
 public:
  struct Options {
    size_t workers = 4;  // threads at most
    size_t queued = 64;  // records before their first attempt
    std::chrono::nanoseconds retry = std::chrono::seconds(10);    // from a failure to the next try
    std::chrono::nanoseconds idle_end = std::chrono::seconds(5);  // a thread without work ends
  };
  // One attempt at a record, the first being 1; true when the record was applied. Logging and
  // reporting a failure are the attempt's. An attempt that throws is logged by the crash guard and
  // ends its record, as the record's own thread ending did.
  using Attempt = std::function<bool(const client::ConfigurationRecord& record, int64_t attempt)>;

  RecordWorkers(::zelk::pkg::sync::Context ctx, Options options, ::zelk::pkg::log::Entry log,
                Attempt attempt);
  RecordWorkers(const RecordWorkers&) = delete;
  RecordWorkers& operator=(const RecordWorkers&) = delete;
  // Joins; the context must have ended (or nothing been submitted).
  ~RecordWorkers();

  // Hands a record on (see above). False, with the record dropped, only when the context ended
  // (or Join began) first.
  bool Submit(client::ConfigurationRecord record);

  // Waits for the threads; call after the context ended. The records still held are logged
  // ("Quit retry loop", reason "manager done") and dropped.
  void Join();

  // For tests and the benchmark's reading: threads running now, records held (waiting, running or
  // queued behind a running one), records waiting for their first attempt.
  size_t Threads() const;
  size_t Held() const;
  size_t Queued() const;

 private:
  // When a held record may be tried, in the order of its turn: (time, sequence, worker key).
  using Turn = std::tuple<std::chrono::steady_clock::time_point, uint64_t, std::string>;
  struct Entry {
    client::ConfigurationRecord record;
    int64_t attempts = 0;  // made of `record`
    bool running = false;
    std::optional<client::ConfigurationRecord> next;  // came while `record` ran
    Turn turn;                                        // in turns_ while not running
  };

  void Work();
  // With mu_ held: queues the entry's turn at `at`.
  void ScheduleLocked(const std::string& worker_key, Entry& entry,
                      std::chrono::steady_clock::time_point at);
  // With mu_ held: after an attempt ended; `retry` false ends the record.
  void FinishLocked(const std::string& worker_key, bool retry);
  void LogReplaced(const client::ConfigurationRecord& record, const char* reason) const;

  const ::zelk::pkg::sync::Context ctx_;
  const Options options_;
  const ::zelk::pkg::log::Entry log_;
  const Attempt attempt_;
  // Rung when a turn may have come (a record queued, an attempt ended), and when room came for
  // Submit; capacity 1, so a ring never waits and one pending is enough.
  const ::zelk::pkg::sync::Channel<bool> work_{1};
  const ::zelk::pkg::sync::Channel<bool> room_{1};

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by worker key; guarded by mu_
  std::set<Turn> turns_;                  // of the entries not running; guarded by mu_
  std::set<std::string> busy_keys_;       // record keys with an attempt running; guarded by mu_
  size_t queued_ = 0;                     // records before their first attempt; guarded by mu_
  size_t idle_ = 0;                       // threads waiting for a turn; guarded by mu_
  uint64_t sequence_ = 0;                 // guarded by mu_
  bool joined_ = false;                   // guarded by mu_
  size_t live_ = 0;                       // threads in Work; guarded by mu_
  std::vector<std::jthread> threads_;     // guarded by mu_
  std::vector<std::thread::id> ended_;    // of threads_ that left Work; guarded by mu_
};

}  // namespace zelk::mgmt::holtc::manager
