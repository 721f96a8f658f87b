#include "disk-cache/cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/recovery/recovery.h"
#include "pkg/sync/select.h"
#include "pkg/value/value.h"
#include "zelk-nvutils/time/duration_json.h"

namespace zelk::diskcache {
namespace {

namespace fs = std::filesystem;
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

// The size of the files a cache named `name` left in `dir` ("<name>_*" at any depth).
int64_t StartingEstimate(const std::string& dir, const std::string& name) {
  std::error_code ec;
  fs::path root(dir);
  if (fs::is_symlink(root, ec)) {
    root = fs::read_symlink(root, ec);
    if (ec) return 0;
    if (root.is_relative()) root = fs::path(dir).parent_path() / root;
  }
  if (!fs::is_directory(root, ec)) return 0;
  const std::string prefix = name + "_";
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->path().filename().string().starts_with(prefix)) continue;
    if (!it->is_regular_file(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total += static_cast<int64_t>(size);
  }
  return total;
}

queue::LogFunc QueueLog(const pkg::log::Entry& log) {
  if (!log.Enabled(Level::kInfo)) return {};
  pkg::log::Entry lib = log.With("block", "cache-lib");
  return [lib](queue::LogLevel level, std::string_view message) {
    lib.With("level", std::string(queue::LogLevelName(level))).Info(message);
  };
}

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

Result<std::shared_ptr<Manager>> NewManager(std::optional<pkg::log::Entry> logger,
                                            const std::optional<Config>& config) {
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
  m->estimatedBufferSize.store(StartingEstimate(config->DirPath, config->Name));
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
      send_requested = true;
      next_tick += interval;
      const auto now = std::chrono::steady_clock::now();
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
      }
      if (!in_hand) break;
      queue::Queue& source = from_last ? *cacheLastElement : *cacheMain;
      auto sent = handler.Handle(in_hand->data);
      if (!sent && !sent.error().Is(DropBlock())) {
        log.WithError(sent.error()).Warn("Failure when sending element");
        break;
      }
      if (!sent) log.WithError(sent.error()).Error("Dropping an element that can't be sent");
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
