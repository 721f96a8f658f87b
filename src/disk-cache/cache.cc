#include "disk-cache/cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/value/value.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::diskcache {
namespace {

using pkg::log::Level;
using namespace std::chrono_literals;

// Each entry of a queue file carries a 4-byte length before its bytes.
constexpr uint64_t kEntryOverhead = 4;
// How long the sender and the clean-up wait for a block before they look at the context again.
constexpr auto kPollWait = 100ms;

// Makes `path` and its missing parents, each 0700.
Result<> MakeDirs(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", partial, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failf("mkdir {}: not a directory", path);
  }
  return {};
}

// The queue's messages at their own level: those that report lost blocks are errors, which a
// log level above info must not hide.
queue::LogFunc QueueLog(const pkg::log::Entry& log) {
  pkg::log::Entry lib = log.With("block", "cache-lib");
  return [lib](queue::LogLevel level, std::string_view message) {
    Level at = Level::kInfo;
    switch (level) {
      case queue::LogLevel::kDebug:
        at = Level::kDebug;
        break;
      case queue::LogLevel::kInfo:
        at = Level::kInfo;
        break;
      case queue::LogLevel::kWarning:
        at = Level::kWarning;
        break;
      case queue::LogLevel::kError:
      case queue::LogLevel::kFatal:
        at = Level::kError;
        break;
    }
    if (!lib.Enabled(at)) return;
    lib.With("level", std::string(queue::LogLevelName(level))).Log(at, message);
  };
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kWaitKind = "wait-ns=";

}  // namespace

void Config::ApplyDefaults() {
  if (MaxEntrySize == 0) MaxEntrySize = kDefaultMaxEntrySize;
  if (MaxBytesPerFile == 0) MaxBytesPerFile = kDefaultMaxBytesPerFile;
  if (MaxTotalSize == 0) MaxTotalSize = kDefaultMaxTotalSize;
  if (SyncAfterNWrites == 0) SyncAfterNWrites = kDefaultSyncAfterNWrites;
  if (SyncInterval.count() == 0) SyncInterval = kDefaultSyncInterval;
  if (ResendInterval.count() == 0) ResendInterval = kDefaultResendInterval;
}

Result<> Config::Validate() const {
  if (DirPath.empty()) return Fail("dir_path can't be empty");
  if (Name.empty()) return Fail("name can't be empty");
  if (!queue::CheckName(Name)) {
    return Failf("name must be a plain file name: {}", pkg::value::Quote(Name));
  }
  return {};
}

void ApplyDefaults(std::optional<Config>& config) {
  if (config) config->ApplyDefaults();
}

Result<> Validate(const std::optional<Config>& config) {
  if (!config) return {};
  return config->Validate();
}

const pkg::json::Record<Config>& ConfigRecord() {
  using nvutils::time::DurationCodec;
  static const auto* r = new pkg::json::Record<Config>(
      pkg::json::Record<Config>("Config")
          .Field("dir_path", &Config::DirPath)
          .Field("name", &Config::Name)
          .Field("max_entry_size", &Config::MaxEntrySize)
          .Field("max_bytes_per_file", &Config::MaxBytesPerFile)
          .Field("max_total_size", &Config::MaxTotalSize)
          .Field("sync_after_n_writes", &Config::SyncAfterNWrites)
          .Field("sync_interval", &Config::SyncInterval, DurationCodec())
          .Field("resend_interval", &Config::ResendInterval, DurationCodec())
          .Field("remove_older_entries_when_total_size_exceeded",
                 &Config::RemoveOlderEntriesWhenTotalSizeExceeded));
  return *r;
}

const Error& DropBlock() {
  static const Error* e = new Error("block can't be sent and is dropped");
  return *e;
}

const Error& Refused() {
  static const Error* e = new Error("the service refused the block");
  return *e;
}

const Error& SlowDown() {
  static const Error* e = new Error("the service asks to slow down");
  return *e;
}

Error SlowDownFor(std::string text, std::chrono::nanoseconds wait) {
  return Error::Wrap(std::move(text),
                     SlowDown().WithKind(fmt::format("{}{}", kWaitKind, wait.count())));
}

std::optional<std::chrono::nanoseconds> AskedWait(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (!e->SameIdentity(SlowDown()) || !e->Kind().starts_with(kWaitKind)) continue;
    const std::string_view n = std::string_view(e->Kind()).substr(kWaitKind.size());
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec == std::errc() && ptr == n.data() + n.size()) return std::chrono::nanoseconds(v);
  }
  return std::nullopt;
}

Result<std::shared_ptr<Manager>> NewManager(std::optional<pkg::log::Entry> logger,
                                            const std::optional<Config>& config,
                                            const RetryOptions& retry) {
  pkg::log::Entry log =
      logger.value_or(pkg::log::Entry()).With("module", "cache").With("block", "manager");
  if (!config) {
    log.Info("Caching disabled");
    return std::shared_ptr<Manager>(std::make_shared<noopManager>());
  }
  // The parsers validate; a caller that did not must still not write outside the folder.
  if (auto r = config->Validate(); !r) return Unexpected(r.error());

  struct stat st {};
  if (::stat(config->DirPath.c_str(), &st) != 0) {
    if (auto r = MakeDirs(config->DirPath); !r) {
      return Unexpected(Wrapf(r.error(), "can't create a buffer directory: {}"));
    }
  } else if ((st.st_mode & S_IRWXU) != S_IRWXU) {
    return Fail("cache directory doesn't have write/read permissions");
  }

  std::shared_ptr<manager> m(new manager());
  m->log = log;
  m->config = *config;
  m->retry_ = retry;

  queue::Options main;
  main.name = fmt::format("{}_{}", config->Name, "main");
  main.dir_path = config->DirPath;
  main.max_bytes_per_file = config->MaxBytesPerFile;
  main.min_entry_size = 1;
  main.max_entry_size = config->MaxEntrySize;
  main.sync_every = config->SyncAfterNWrites;
  main.sync_interval = config->SyncInterval.chrono();
  main.log = QueueLog(log);
  queue::Options last = main;
  last.name = fmt::format("{}_{}", config->Name, "last");
  last.sync_every = 1;

  auto q_main = queue::Queue::Open(main);
  if (!q_main) return Unexpected(q_main.error());
  auto q_last = queue::Queue::Open(last);
  if (!q_last) return Unexpected(q_last.error());
  m->cacheMain = std::move(*q_main);
  m->cacheLastElement = std::move(*q_last);

  log.Info("Caching enabled");
  // What waits to be sent; the space of blocks already sent is not the cache's any more.
  m->estimatedBufferSize.store(
      static_cast<int64_t>(m->cacheMain->Size() + m->cacheLastElement->Size()));
  return std::shared_ptr<Manager>(std::move(m));
}

void manager::SetContext(const pkg::sync::Context& c) {
  std::lock_guard lock(ctx_mu_);
  ctx = c;
}

pkg::sync::Context manager::Ctx() const {
  std::lock_guard lock(ctx_mu_);
  return ctx;
}

void manager::Release(uint64_t n) {
  int64_t cur = estimatedBufferSize.load();
  int64_t next;
  do {
    next = cur > static_cast<int64_t>(n) ? cur - static_cast<int64_t>(n) : 0;
  } while (!estimatedBufferSize.compare_exchange_weak(cur, next));
}

Result<> manager::Store(std::string_view block) {
  const pkg::sync::Context c = Ctx();
  if (auto err = c.Err()) return Unexpected(Wrapf(*err, "can't store in cache: {}"));
  bool cleanup_requested = false;
  Result<> r;
  {
    std::lock_guard lock(store_mu_);
    if (closed_) return Fail("cache manager closed");
    r = HandleStore(block, cleanup_requested);
  }
  if (cleanup_requested) cleanupReqCh.TrySend(true);
  return r;
}

Result<> manager::HandleStore(std::string_view block, bool& cleanup_requested) {
  if (block.empty()) return {};
  const uint64_t need =
      block.size() + static_cast<uint64_t>(estimatedBufferSize.load()) + kEntryOverhead;
  if (need >= config.MaxTotalSize) {
    if (!config.RemoveOlderEntriesWhenTotalSizeExceeded) {
      return Fail("can't add more elements to cache");
    }
    log.Warn("Maximum cache store exceeded, oldest elements will be removed");
    cleanup_requested = true;
  }
  const int64_t counted = static_cast<int64_t>(block.size() + kEntryOverhead);
  estimatedBufferSize.fetch_add(counted);
  if (auto r = cacheMain->Put(block); !r) {
    // Nothing was stored: the estimate must not keep it, or the cache fills up with nothing.
    Release(static_cast<uint64_t>(counted));
    return Unexpected(Wrapf(r.error(), "can't store element in main cache: {}"));
  }
  return {};
}

void manager::Run(Handler& handler) {
  const pkg::sync::Context c = Ctx();
  const auto interval = config.ResendInterval.chrono();
  auto next_tick = std::chrono::steady_clock::now() + interval;
  bool send_requested = false;
  bool cleanup_requested = false;
  std::jthread sender;
  std::jthread cleaner;

  while (true) {
    if (send_requested) {
      send_requested = false;
      if (!sender_running_.exchange(true)) {
        if (sender.joinable()) sender.join();
        sender = pkg::recovery::Go("cache-sender", log, [this, &handler] { Send(handler); });
      } else {
        log.Trace("Sending routine or cleanup already running");
      }
    }
    if (cleanup_requested) {
      cleanup_requested = false;
      if (static_cast<uint64_t>(estimatedBufferSize.load()) < config.MaxTotalSize) {
        log.Debug("Cleanup not needed");
      } else if (!cleanup_running_.exchange(true)) {
        if (cleaner.joinable()) cleaner.join();
        cleaner = pkg::recovery::Go("cache-cleanup", log, [this] { CleanUp(); });
      } else {
        log.Trace("Cleanup already running");
      }
    }

    const int fired = pkg::sync::Select().Done(c).Until(next_tick).Recv(cleanupReqCh).Run();
    if (fired == 0) break;
    if (fired == 1) {
      const auto now = std::chrono::steady_clock::now();
      const auto not_before =
          std::chrono::steady_clock::time_point(std::chrono::nanoseconds(not_before_.load()));
      if (now < not_before) {
        // The service asked for a pause: the next tick comes when it ends.
        next_tick = not_before;
        continue;
      }
      send_requested = true;
      next_tick += interval;
      if (next_tick <= now) next_tick = now + interval;
      continue;
    }
    cleanup_requested = true;
  }

  {
    // A Store under way finishes first; later ones are refused.
    std::lock_guard lock(store_mu_);
    closed_ = true;
  }
  // The threads see the context end within one poll; a running Handle is waited for.
  if (sender.joinable()) sender.join();
  if (cleaner.joinable()) cleaner.join();

  bool closed = true;
  if (auto r = cacheMain->Close(); !r) {
    log.WithError(r.error()).Error("Can't close main cache");
    closed = false;
  }
  if (auto r = cacheLastElement->Close(); !r) {
    log.WithError(r.error()).Error("can't close helper cache");
    closed = false;
  }
  if (closed) log.Info("caches closed successfully");
}

void manager::Send(Handler& handler) {
  const pkg::sync::Context c = Ctx();
  try {
    // The refused blocks moved to the back in this run: when one comes round again, the run ends
    // and it waits for the next tick.
    std::unordered_set<size_t> moved_back;
    std::optional<queue::Block> in_hand = cacheLastElement->Peek(kPollWait);
    bool from_last = in_hand.has_value();
    while (true) {
      while (!in_hand) {
        if (c.IsDone()) {
          log.Info("Sending routine requested to stop");
          break;
        }
        in_hand = cacheMain->Peek(kPollWait);
        from_last = false;
        if (!in_hand && !refused_tries_.empty() && cacheLastElement->Empty()) {
          // Nothing waits: tries of blocks the clean-up took are not needed any more.
          refused_tries_.clear();
        }
      }
      if (!in_hand) break;
      // Blocks are hashed only while refused ones wait: a 100 KiB block takes as long to hash
      // as to hand over.
      const auto key = [&] { return std::hash<std::string_view>{}(in_hand->data); };
      if (!moved_back.empty() && moved_back.contains(key())) {
        in_hand.reset();  // it stays first in the main queue
        break;
      }
      queue::Queue& source = from_last ? *cacheLastElement : *cacheMain;
      auto sent = handler.Handle(in_hand->data);
      if (!sent && sent.error().Is(Refused())) {
        if (!Refuse(*in_hand, source, sent.error())) break;
        moved_back.insert(key());
        in_hand.reset();
        continue;
      }
      if (!sent && !sent.error().Is(DropBlock())) {
        log.WithError(sent.error()).Warn("Failure when sending element");
        if (sent.error().Is(SlowDown())) {
          const auto wait = SlowDownWait(sent.error());
          not_before_.store(SteadyNow() + wait.count());
          log.With("wait", nvutils::time::Duration(wait).String())
              .Warn("The service asks to slow down: the next resend waits");
        }
        break;
      }
      if (!sent) log.WithError(sent.error()).Error("Dropping an element that can't be sent");
      if (sent) slow_downs_ = 0;
      if (!refused_tries_.empty()) refused_tries_.erase(key());
      auto committed = source.Commit(*in_hand);
      if (!committed) log.WithError(committed.error()).Warn("Can't remove a sent element");
      // The clean-up may have taken the same block meanwhile; it counted it then.
      if (committed && *committed) Release(in_hand->data.size() + kEntryOverhead);
      in_hand.reset();
    }

    if (in_hand && !from_last) {
      // The failed block waits at the head of the last queue. It leaves the main queue only once
      // it is there, so a failure in between keeps it where it was.
      if (auto r = cacheLastElement->Put(in_hand->data); !r) {
        log.WithError(r.error()).Warn("Can't store element in the helper buffer");
      } else {
        auto committed = cacheMain->Commit(*in_hand);
        if (committed && !*committed) {
          // The clean-up removed it from the main queue and counted it: it is back now.
          estimatedBufferSize.fetch_add(
              static_cast<int64_t>(in_hand->data.size() + kEntryOverhead));
        }
      }
    }
    // A failed block from the last queue stays at its head.
  } catch (...) {
    const auto crash = std::current_exception();
    log.Debug(pkg::recovery::StackTrace());
    log.With("error", pkg::recovery::CrashText(crash)).Error("panic from resendRequest goroutine");
  }
  sender_running_.store(false);
}

bool manager::Refuse(const queue::Block& block, queue::Queue& source, const Error& err) {
  const size_t key = std::hash<std::string_view>{}(block.data);
  const int tries = ++refused_tries_[key];
  const uint64_t counted = block.data.size() + kEntryOverhead;
  if (tries >= retry_.max_refused_tries) {
    refused_tries_.erase(key);
    auto committed = source.Commit(block);
    if (!committed) log.WithError(committed.error()).Warn("Can't remove a refused element");
    if (committed && *committed) Release(counted);
    log.WithFields({{"size", pkg::value::Value(static_cast<int64_t>(block.data.size()))},
                    {"tries", pkg::value::Value(static_cast<int64_t>(tries))}})
        .WithError(err)
        .Error("Dropping an element the service refused every time");
    return true;
  }
  log.With("tries", pkg::value::Value(static_cast<int64_t>(tries)))
      .WithError(err)
      .Warn("The service refused an element: it is tried again after the others");
  // To the back of the main queue, so that the blocks behind it go first. It leaves its place
  // only once it is there: a crash in between repeats it, and loses nothing.
  if (auto r = cacheMain->Put(block.data); !r) {
    log.WithError(r.error()).Warn("Can't move a refused element behind the others");
    return false;
  }
  auto committed = source.Commit(block);
  if (!committed) {
    log.WithError(committed.error()).Warn("Can't remove a refused element");
  } else if (!*committed) {
    // The clean-up took it from its place meanwhile and counted it: the copy is new.
    estimatedBufferSize.fetch_add(static_cast<int64_t>(counted));
  }
  return true;
}

std::chrono::nanoseconds manager::SlowDownWait(const Error& err) {
  ++slow_downs_;
  if (auto asked = AskedWait(err)) {
    return std::clamp(*asked, std::chrono::nanoseconds(0), retry_.max_retry_after);
  }
  // The resend interval, doubled with each answer in a row that asked for less.
  const auto interval = config.ResendInterval.chrono();
  auto wait = interval;
  for (int i = 1; i < slow_downs_ && wait < retry_.max_backoff; ++i) wait *= 2;
  return std::max(interval, std::min(wait, retry_.max_backoff));
}

void manager::CleanUp() {
  const pkg::sync::Context c = Ctx();
  try {
    int64_t count = 0;
    while (static_cast<uint64_t>(estimatedBufferSize.load()) >= config.MaxTotalSize) {
      if (c.IsDone()) {
        log.Info("Cleanup routine requested to stop");
        break;
      }
      queue::Queue* source = cacheLastElement.get();
      std::optional<queue::Block> b = source->Peek(std::chrono::nanoseconds(0));
      if (!b) {
        source = cacheMain.get();
        b = source->Peek(kPollWait);
      }
      if (!b) {
        log.Debug("No more elements to remove");
        break;
      }
      auto committed = source->Commit(*b);
      if (committed && *committed) {
        Release(b->data.size() + kEntryOverhead);
        ++count;
      }
    }
    log.With("removed", count).Info("Removed oldest elements from cache");
  } catch (...) {
    const auto crash = std::current_exception();
    log.Debug(pkg::recovery::StackTrace());
    log.With("error", pkg::recovery::CrashText(crash)).Error("panic from cleanUp goroutine");
  }
  cleanup_running_.store(false);
}

}  // namespace zelk::diskcache
