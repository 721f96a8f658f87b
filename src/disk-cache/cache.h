// The disk cache of the batched log publishers: batches that failed to send wait in a folder on
// disk and are handed back for another try every `resend_interval`.
//
// The cache keeps opaque byte blocks in two disk queues in `dir_path`, "<name>_main" (stored
// blocks in arrival order) and "<name>_last" (the block whose resend failed, tried first next
// time). Its owner, the batch processor, uses it so:
//
//   auto cache = diskcache::NewManager(log, cfg);      // cfg: the publisher's `cache` section
//   (*cache)->SetContext(cache_ctx);                   // before Run
//   std::jthread run([&] { (*cache)->Run(processor); });   // processor implements Handler
//   if (auto r = (*cache)->Store(encoded_batch); !r) log "Failed to cache batch"
//   ...
//   cancel_cache_ctx();   // after the last Store of the owner; Run then returns
//
// Guarantees the owner relies on:
// - A block that Store acknowledged is on disk and comes back through Handler::Handle, once per
//   delivery attempt, in the order stored (but for refused blocks, below); it leaves the cache
//   only after Handle succeeded (or it was dropped as below), so a crash of the program loses no
//   acknowledged block and repeats at most the block whose Handle was running.
// - Handle runs on the cache's sender thread, one block at a time. A Handle that fails keeps its
//   block: it goes to "<name>_last" and is tried first on the next tick.
// - A block that can never be sent (it does not decode, say) is dropped when Handle returns an
//   error that is, or wraps, DropBlock(): the cache logs it at error level, takes it off and goes
//   on with the next block.
// - A block the service refused for good (its error wraps Refused(): a 400, say) does not hold
//   the others: it goes to the back of the main queue and the sender goes on with the next block;
//   it is tried again on later ticks, and dropped with an error after `max_refused_tries` tries.
// - An error that wraps SlowDown() (a 429 or 503) keeps its block first, as any other error does,
//   and the next resend waits: for what the service asked (SlowDownFor, up to
//   `max_retry_after`), or else for `resend_interval` doubled with each such answer in a row, up
//   to `max_backoff`. A block that is sent ends the back-off.
// - Any other error keeps the block; it is tried first on the next tick.
// - Run returns only after the sender and clean-up threads have ended and both queues are
//   closed, so the handler may be destroyed once Run returned. A Handle that is running when the
//   context ends is waited for; the owner's client bounds it with its own timeout.
// - Store writes the block on the caller's thread, one Store at a time, and works from creation
//   until the context ends; after that it fails with "can't store in cache: context canceled", and
//   once Run has closed the queues with "cache manager closed". To lose nothing at a stop, the
//   owner stores its last failed batch first and ends the context after. (A hand-over to the
//   loop's thread would cost two thread switches a block, as much as the write itself.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "disk-cache/queue/queue.h"
#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::diskcache {

using Duration = nvutils::time::Duration;

// The `cache` section of a publisher's configuration. A numeric field that is 0 takes its
// default in ApplyDefaults, so 0 cannot be set.
struct Config {
  std::string DirPath;
  std::string Name;
  uint64_t MaxEntrySize = 0;
  uint64_t MaxBytesPerFile = 0;
  uint64_t MaxTotalSize = 0;
  uint64_t SyncAfterNWrites = 0;
  Duration SyncInterval;
  Duration ResendInterval;
  bool RemoveOlderEntriesWhenTotalSizeExceeded = false;

  // Sets each field that is 0 to its default.
  void ApplyDefaults();
  // "dir_path can't be empty", "name can't be empty", or "name must be a plain file name: %q"
  // (a name with "/" or that is "." or ".." would put the queue files outside `dir_path`).
  Result<> Validate() const;
};

inline constexpr uint64_t kDefaultMaxEntrySize = 102400;
inline constexpr uint64_t kDefaultMaxBytesPerFile = 1 << 20;
inline constexpr uint64_t kDefaultMaxTotalSize = UINT64_MAX;
inline constexpr uint64_t kDefaultSyncAfterNWrites = 5;
inline constexpr Duration kDefaultSyncInterval{5'000'000'000};
inline constexpr Duration kDefaultResendInterval{5'000'000'000};

// The JSON keys of Config ("dir_path", "name", "max_entry_size", ...), matched without regard to
// case; durations are a duration text or a number of seconds. A publisher reads its "cache" key
// with pkg::json::OptionalOf(ConfigRecord()).
const pkg::json::Record<Config>& ConfigRecord();

// No config (no cache section) is valid.
void ApplyDefaults(std::optional<Config>& config);
Result<> Validate(const std::optional<Config>& config);

// The identity a Handler's error carries to have its block dropped instead of kept.
const Error& DropBlock();
// The identity of a refusal that a resend of the same block cannot overcome.
const Error& Refused();
// The identity of an answer that asks the sender to send less for a while.
const Error& SlowDown();
// An error with `text` that wraps SlowDown() and says how long the service asked to wait.
Error SlowDownFor(std::string text, std::chrono::nanoseconds wait);
// The wait a SlowDownFor error asked for; none for any other error.
std::optional<std::chrono::nanoseconds> AskedWait(const Error& err);

// How the sender treats blocks that keep failing; the defaults are what a publisher gets.
struct RetryOptions {
  // Tries of a refused block before it is dropped.
  int max_refused_tries = 3;
  // The longest wait between resends after answers that ask to slow down.
  std::chrono::nanoseconds max_backoff = std::chrono::minutes(5);
  // The longest wait a service's own request to wait is honoured for.
  std::chrono::nanoseconds max_retry_after = std::chrono::hours(1);
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Sends one stored block; an error keeps it in the cache (see DropBlock).
  virtual Result<> Handle(std::string_view block) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The manager's loop, until the context ends; see the guarantees above.
  virtual void Run(Handler& handler) = 0;
  // Replaces the context that ends the manager; call it before Run.
  virtual void SetContext(const pkg::sync::Context& ctx) = 0;
  // Stores one block; concurrent calls are answered one at a time.
  virtual Result<> Store(std::string_view block) = 0;
  // The largest block Store keeps (`max_entry_size`); 0 for a manager that keeps nothing.
  virtual uint64_t MaxEntrySize() const = 0;
};

// "Caching disabled" and a noopManager without a config; otherwise the folder is checked (made
// 0700 when missing), the queues opened and the starting estimate taken from the blocks that
// wait in them.
Result<std::shared_ptr<Manager>> NewManager(std::optional<pkg::log::Entry> logger,
                                            const std::optional<Config>& config,
                                            const RetryOptions& retry = {});

// The manager of a publisher without a cache: keeps nothing.
class noopManager final : public Manager {
 public:
  void Run(Handler&) override {}
  void SetContext(const pkg::sync::Context&) override {}
  Result<> Store(std::string_view) override { return {}; }
  uint64_t MaxEntrySize() const override { return 0; }
};

// The working cache.
class manager final : public Manager {
 public:
  void Run(Handler& handler) override;
  void SetContext(const pkg::sync::Context& ctx) override;
  Result<> Store(std::string_view block) override;
  uint64_t MaxEntrySize() const override { return config.MaxEntrySize; }

  // The estimate of the bytes held by both queues (each block counts its length + 4).
  int64_t EstimatedSize() const { return estimatedBufferSize.load(); }

 private:
  friend Result<std::shared_ptr<Manager>> NewManager(std::optional<pkg::log::Entry>,
                                                     const std::optional<Config>&,
                                                     const RetryOptions&);
  manager() = default;
  pkg::sync::Context Ctx() const;
  Result<> HandleStore(std::string_view block, bool& cleanup_requested);
  void Send(Handler& handler);
  // The sender's part for a block the service refused for good: true when the sender goes on.
  bool Refuse(const queue::Block& block, queue::Queue& source, const Error& err);
  // The wait before the next resend after an answer that asks to slow down.
  std::chrono::nanoseconds SlowDownWait(const Error& err);
  void CleanUp();
  // Takes `n` off the estimate, never below 0.
  void Release(uint64_t n);

  mutable std::mutex ctx_mu_;
  pkg::sync::Context ctx;
  pkg::log::Entry log;
  Config config;
  // Stores take turns; `closed_` is set once Run stops taking them.
  std::mutex store_mu_;
  bool closed_ = false;
  // The one-place slot of a clean-up request, posted by Store and taken by Run.
  pkg::sync::Channel<bool> cleanupReqCh{1};
  std::unique_ptr<queue::Queue> cacheMain;
  std::unique_ptr<queue::Queue> cacheLastElement;
  std::atomic<int64_t> estimatedBufferSize{0};
  std::atomic<bool> sender_running_{false};
  std::atomic<bool> cleanup_running_{false};
  RetryOptions retry_;
  // No resend starts before this point of the steady clock (nanoseconds since its epoch).
  std::atomic<int64_t> not_before_{0};
  // The sender's own, kept from one run of it to the next: the answers in a row that asked to
  // slow down, and the tries of each refused block by a hash of its bytes.
  int slow_downs_ = 0;
  std::unordered_map<size_t, int> refused_tries_;
};

}  // namespace zelk::diskcache
