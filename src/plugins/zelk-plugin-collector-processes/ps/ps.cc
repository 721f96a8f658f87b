#include "plugins/zelk-plugin-collector-processes/ps/ps.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "plugins/zelk-plugin-collector-processes/ps/linux_fetcher.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugins::processes::ps {
namespace {

namespace hs = pkg::hoststat;
using plugin_lib::v2::internal::plugins::common::WithCtx;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Process Copy(const procCacheElem& e, int32_t pid, int64_t now_ms) {
  Process p;
  p.PID = pid;
  p.PPID = e.ppid;
  p.Name = e.name;
  p.NameLower = e.nameLower;
  p.User = e.user;
  p.Command = e.command.empty() ? e.name : e.command;
  p.Count = 1;
  p.Uptime = now_ms - e.created;
  p.Memory = e.memory;
  p.CPU = e.cpu;
  return p;
}

// The context's error once it has ended: a look at its signal while it runs, where its error
// takes a lock every reader would contend for.
std::optional<Error> Ended(const pkg::sync::Context& ctx) {
  return ctx.IsDone() ? ctx.Err() : std::nullopt;
}

template <typename T>
bool Number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

pkg::log::Entry FetchLog(const pkg::sync::Context& ctx, int32_t pid) {
  return WithCtx(ctx)
      .With("module", "processes")
      .With("submodule", "ps.ProcCache")
      .With("function", "FetchProcess")
      .With("pid", pid);
}

}  // namespace

// What a process the cache does not hold yet gives, before its texts are interned.
struct ProcCache::NewRead {
  int32_t ppid = 0;
  int64_t created = 0;
  std::string name;
  Text user;
  std::string command;
  uint64_t startTicks = 0;
  float memory = 0;
  CpuPercent cpuPercent;
};

size_t DefaultKeptStatFiles() {
  if (const char* v = std::getenv("ZELK_PROCESSES_KEPT_FILES"); v != nullptr && *v != '\0') {
    size_t n = 0;
    if (Number(std::string_view(v), n)) return n;
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  constexpr size_t kMargin = 64;
  constexpr size_t kUnlimited = size_t{1} << 16;
  const size_t soft =
      limit.rlim_cur == RLIM_INFINITY ? kUnlimited * 2 : static_cast<size_t>(limit.rlim_cur);
  const size_t half = soft / 2;
  return half > kMargin ? half - kMargin : 0;
}

ProcCache::ProcCache(std::shared_ptr<const hs::Reader> reader, KeptStatFiles files)
    : reader_(std::move(reader)), files_(std::move(files)) {}

ProcCache::~ProcCache() {
  for (auto& [pid, e] : procs_) CloseStat(e.statFd);
}

std::shared_ptr<ProcCache> ProcCache::Default() {
  // Never destroyed: readers of a collection that timed out may still use it at exit.
  static const auto* cache = new std::shared_ptr<ProcCache>(std::make_shared<ProcCache>(
      HostReader(),
      KeptStatFiles{
          .proc = hs::Roots::FromEnvironment().proc, .limit = DefaultKeptStatFiles(), .open = {}}));
  return *cache;
}

std::shared_ptr<ProcCache> ProcCache::New(std::shared_ptr<const hs::Reader> reader,
                                          KeptStatFiles files) {
  return std::make_shared<ProcCache>(std::move(reader), std::move(files));
}

void ProcCache::TaskStarted() {
  std::lock_guard lock(mu_);
  ++tasks_;
  keep_.store(true, std::memory_order_relaxed);
}

void ProcCache::TaskEnded() {
  std::lock_guard lock(mu_);
  if (tasks_ > 0 && --tasks_ > 0) return;
  keep_.store(false, std::memory_order_relaxed);
  // An element a reader holds is closed by the reader's unpinning.
  for (auto& [pid, e] : procs_) {
    if (e.pins == 0 && !e.reading.load(std::memory_order_acquire)) CloseStat(e.statFd);
  }
}

int ProcCache::OpenStat(int32_t pid) {
  if (files_.proc.empty() || !keep_.load(std::memory_order_relaxed) ||
      kept_.load(std::memory_order_relaxed) >= files_.limit) {
    return -1;
  }
  if (kept_.fetch_add(1, std::memory_order_relaxed) >= files_.limit) {
    kept_.fetch_sub(1, std::memory_order_relaxed);
    return -1;
  }
  const std::string path = fmt::format("{}/{}/stat", files_.proc, pid);
  const int fd = files_.open ? files_.open(path) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) kept_.fetch_sub(1, std::memory_order_relaxed);
  return fd;
}

void ProcCache::CloseStat(int& fd) {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
  kept_.fetch_sub(1, std::memory_order_relaxed);
}

bool ProcCache::ReadKept(const procCacheElem& e, hs::ProcessStat& st) const {
  // A stat line is a few hundred bytes; one that fills the buffer is not taken as whole.
  char buf[2048];
  ssize_t n;
  do {
    n = ::pread(e.statFd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // A process that ended fails with ESRCH, even when its pid names another process by now.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return false;
  return hs::ParseProcStatFigures(std::string_view(buf, static_cast<size_t>(n)), st) ==
         hs::StatFigures::kRead;
}

void ProcCache::Clean() {
  std::lock_guard lock(mu_);
  const uint32_t rotation = rotation_.load(std::memory_order_relaxed);
  for (auto it = procs_.begin(); it != procs_.end();) {
    procCacheElem& e = it->second;
    if (e.pins == 0 && !e.reading.load(std::memory_order_acquire) &&
        e.seen.load(std::memory_order_relaxed) != rotation) {
      CloseStat(e.statFd);
      it = procs_.erase(it);
    } else {
      ++it;
    }
  }
  users_.clear();
  texts_.Sweep();
  rotation_.store(rotation + 1, std::memory_order_relaxed);
}

size_t ProcCache::CurrentSize() const {
  std::lock_guard lock(mu_);
  return procs_.size();
}

size_t ProcCache::TextsSize() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

void Clean(ProcCache& cache) { cache.Clean(); }

Result<uint64_t> ProcCache::TotalMemory(hs::Deadline deadline) {
  const uint32_t rotation = rotation_.load(std::memory_order_relaxed);
  if (totalRotation_.load(std::memory_order_acquire) == rotation) {
    return total_.load(std::memory_order_relaxed);
  }
  auto mem = reader_->VirtualMemory(deadline);
  if (!mem) return Fail(mem.error());
  total_.store(mem->total, std::memory_order_relaxed);
  totalRotation_.store(rotation, std::memory_order_release);
  return mem->total;
}

Result<Text> ProcCache::User(int32_t pid, hs::Deadline deadline) {
  auto status = reader_->ProcStatus(pid, deadline);
  if (!status) return Fail(status.error());
  if (status->uids.empty()) return Text();
  const uint32_t uid = status->uids.front();
  {
    std::lock_guard lock(mu_);
    if (auto it = users_.find(uid); it != users_.end()) return it->second;
  }
  auto name = reader_->UserName(uid, deadline);
  if (!name) return Fail(name.error());
  std::lock_guard lock(mu_);
  Text user = texts_.Intern(*name);
  users_.try_emplace(uid, user);
  return user;
}

Result<ProcCache::NewRead> ProcCache::ReadNew(int32_t pid, hs::ProcessStat st,
                                              const pkg::sync::Context& ctx, const RE2* regex) {
  const hs::Deadline deadline = DeadlineOf(ctx);
  auto total = TotalMemory(deadline);
  if (!total) return Failf("cannot create process: {}", total.error().Text());
  NewRead r;
  r.ppid = st.ppid;
  r.created = st.create_time_ms;
  r.startTicks = st.start_ticks;
  r.memory = MemoryPercent(st.rss, *total);
  r.cpuPercent.Next(st, std::chrono::steady_clock::now());
  // The process's getter, for this first reading only: the name's rules (the kernel's cut at 15
  // bytes) and the command line are its. The element keeps none; later readings take the kept
  // stat file or the reader's ProcStat.
  LinuxFetcher psUtilRef(reader_, pid, *total);
  auto name = psUtilRef.NameWithContext(ctx);
  if (!name) return Failf("cannot read name of process: {}", name.error().Text());
  r.name = std::move(*name);
  if (auto err = Ended(ctx)) return Failf("cannot read user of process: {}", err->Text());
  auto user = User(pid, deadline);
  if (!user) return Failf("cannot read user of process: {}", user.error().Text());
  r.user = std::move(*user);
  auto cmd = psUtilRef.CmdlineWithContext(ctx);
  if (!cmd) return Failf("cannot read commandline of process: {}", cmd.error().Text());
  r.command = regex != nullptr ? SanitizeCommand(*regex, std::move(*cmd)) : std::move(*cmd);
  return r;
}

void ProcCache::FillLocked(procCacheElem& e, NewRead&& r) {
  e.ppid = r.ppid;
  e.created = r.created;
  e.startTicks = r.startTicks;
  e.name = texts_.Intern(r.name);
  e.nameLower = texts_.Intern(pkg::stringutils::AsciiLower(r.name));
  e.user = std::move(r.user);
  e.command = texts_.Intern(r.command);
  e.memory = r.memory;
  e.cpu = 0;  // the first reading only sets the starting point
  e.cpuPercent = r.cpuPercent;
  e.seen.store(rotation_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

Result<Process> ProcCache::Fetch(int32_t pid, procCacheElem* held, const pkg::sync::Context& ctx,
                                 const RE2* regex, bool trace) {
  if (held != nullptr) {
    if (held->reading.exchange(true, std::memory_order_acquire)) {
      return Failf("an earlier read of process {} has not returned yet", pid);
    }
    struct Release {
      procCacheElem& e;
      ~Release() { e.reading.store(false, std::memory_order_release); }
    } release{*held};
    if (trace) FetchLog(ctx, pid).Trace("Fetched process from cache");
    if (auto err = Ended(ctx)) return Failf("cannot read create time of process: {}", err->Text());
    auto update = [&](const hs::ProcessStat& st) {
      const auto now = std::chrono::steady_clock::now();
      held->memory = MemoryPercent(st.rss, total_.load(std::memory_order_relaxed));
      held->cpu = held->cpuPercent.Next(st, now);
      held->seen.store(rotation_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return Copy(*held, pid, NowMs());
    };
    if (held->statFd >= 0) {
      hs::ProcessStat st;
      if (ReadKept(*held, st) && st.start_ticks == held->startTicks) return update(st);
      // The process ended, or the file is not what it was: its path tells, as on a reading
      // without a kept file.
      CloseStat(held->statFd);
    }
    // One reading gives memory, CPU and the creation time: a pid the kernel gave to a new
    // process since has the cached attributes of another.
    auto st = reader_->ProcStat(pid, DeadlineOf(ctx));
    if (!st) return Failf("cannot read create time of process: {}", st.error().Text());
    if (st->create_time_ms == held->created) {
      // Held without a kept file (the bound was reached, or the tasks had ended): keep one now.
      held->statFd = OpenStat(pid);
      return update(*st);
    }
    if (trace)
      FetchLog(ctx, pid).Debug("Process started anew under a reused pid, reading it again");
    auto r = ReadNew(pid, std::move(*st), ctx, regex);
    if (!r) return Fail(r.error());
    const int fd = OpenStat(pid);
    std::lock_guard lock(mu_);
    FillLocked(*held, std::move(*r));
    held->statFd = fd;
    return Copy(*held, pid, NowMs());
  }

  {
    std::lock_guard lock(mu_);
    if (!readingNew_.insert(pid).second) {
      return Failf("an earlier read of process {} has not returned yet", pid);
    }
  }
  struct Done {
    ProcCache& c;
    int32_t pid;
    ~Done() {
      std::lock_guard lock(c.mu_);
      c.readingNew_.erase(pid);
    }
  } done{*this, pid};
  if (auto err = Ended(ctx)) return Failf("cannot create process: {}", err->Text());
  auto st = reader_->ProcStat(pid, DeadlineOf(ctx));
  if (!st) return Failf("cannot create process: {}", st.error().Text());
  auto r = ReadNew(pid, std::move(*st), ctx, regex);
  if (!r) return Fail(r.error());
  int fd = OpenStat(pid);
  std::lock_guard lock(mu_);
  auto [it, added] = procs_.try_emplace(pid);
  procCacheElem& e = it->second;
  if (!added && (e.pins != 0 || e.reading.load(std::memory_order_acquire))) {
    CloseStat(fd);
    // Another reader holds what a later read put there; this reading is handed on as it is.
    NewRead& got = *r;
    Process p;
    p.PID = pid;
    p.PPID = got.ppid;
    p.Name = texts_.Intern(got.name);
    p.NameLower = texts_.Intern(pkg::stringutils::AsciiLower(got.name));
    p.User = got.user;
    p.Command = got.command.empty() ? p.Name : texts_.Intern(got.command);
    p.Count = 1;
    p.Uptime = NowMs() - got.created;
    p.Memory = got.memory;
    return p;
  }
  FillLocked(e, std::move(*r));
  // An element left from an earlier reading keeps no file of a process that may be another.
  CloseStat(e.statFd);
  if (!keep_.load(std::memory_order_relaxed)) CloseStat(fd);
  e.statFd = fd;
  if (trace) FetchLog(ctx, pid).Trace("Fetched process from system");
  return Copy(e, pid, NowMs());
}

std::vector<size_t> ChunkSizes(size_t n, int workers) {
  std::vector<size_t> out;
  if (n == 0) return out;
  size_t size = n;
  if (workers >= 1) {
    const size_t w = static_cast<size_t>(workers);
    size = std::max<size_t>(1, (n + w - 1) / w);
  }
  for (size_t start = 0; start < n; start += size) out.push_back(std::min(size, n - start));
  return out;
}

// One collection as its readers share it: a slot per pid that its reader fills, and the end
// of the last chunk, the one wake-up of the collecting thread.
struct ProcCache::Collection {
  std::vector<int32_t> pids;
  std::vector<Process> slots;
  std::unique_ptr<std::atomic<bool>[]> filled;
  std::vector<procCacheElem*> held;
  std::atomic<size_t> left{0};
  pkg::sync::Signal done;
};

Fetched FetchProcesses(const std::shared_ptr<ProcCache>& cache, const pkg::sync::Context& ctx,
                       std::shared_ptr<const RE2> regex, int workers) {
  const pkg::log::Entry lg = WithCtx(ctx)
                                 .With("module", "processes")
                                 .With("submodule", "ps")
                                 .With("function", "fetch_processes");
  auto pids = cache->reader_->Pids(DeadlineOf(ctx));
  if (!pids) return Fetched{.processes = {}, .error = pids.error()};
  const size_t n = pids->size();

  auto c = std::make_shared<ProcCache::Collection>();
  c->pids = std::move(*pids);
  c->slots.resize(n);
  c->filled = std::make_unique<std::atomic<bool>[]>(n);
  c->held.resize(n);
  const std::vector<size_t> chunks = ChunkSizes(n, workers);
  c->left.store(chunks.size(), std::memory_order_relaxed);
  const bool trace = lg.Enabled(pkg::log::Level::kTrace);
  size_t start = 0;
  for (size_t size : chunks) {
    pkg::recovery::GoDetached("ps-reader", lg, [cache, ctx, regex, lg, c, start, size, trace] {
      const size_t end = start + size;
      {
        // The processes the cache holds stay in it while this reader works on them.
        std::lock_guard lock(cache->mu_);
        for (size_t i = start; i < end; ++i) {
          auto it = cache->procs_.find(c->pids[i]);
          if (it == cache->procs_.end()) continue;
          ++it->second.pins;
          c->held[i] = &it->second;
        }
      }
      for (size_t i = start; i < end; ++i) {
        // Once the collection has given up on its readers, every read left would only fail
        // on the ended context and log so.
        if (ctx.IsDone()) {
          lg.With("unread", static_cast<int64_t>(end - i))
              .Debug("The collection is over: the rest of the chunk is left unread");
          break;
        }
        const int32_t pid = c->pids[i];
        auto p = cache->Fetch(pid, c->held[i], ctx, regex.get(), trace);
        if (!p) {
          lg.With("pid", pid).WithError(p.error()).Info("Cannot read process, skipping...");
          continue;
        }
        if (trace) {
          lg.With("pid", p->PID)
              .With("ppid", p->PPID)
              .With("name", p->Name.str())
              .With("nameLower", p->NameLower.str())
              .With("user", p->User.str())
              .With("command", p->Command.str())
              .With("uptime", p->Uptime)
              .With("cpu", p->CPU)
              .With("memory", p->Memory)
              .Trace("Fetched process");
        }
        c->slots[i] = std::move(*p);
        c->filled[i].store(true, std::memory_order_release);
      }
      {
        std::lock_guard lock(cache->mu_);
        const bool keep = cache->keep_.load(std::memory_order_relaxed);
        for (size_t i = start; i < end; ++i) {
          procCacheElem* e = c->held[i];
          if (e == nullptr) continue;
          // The tasks ended while this reader held the element: its file goes with the pin.
          if (--e->pins == 0 && !keep) cache->CloseStat(e->statFd);
        }
      }
      if (c->left.fetch_sub(1, std::memory_order_acq_rel) == 1) c->done.Close();
    });
    start += size;
  }

  if (n != 0 && pkg::sync::Select().Closed(c->done).Done(ctx).Run() != 0) {
    // The readers go on: take what they have handed over so far.
    ProcessesList out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (c->filled[i].load(std::memory_order_acquire)) out.push_back(c->slots[i]);
    }
    cache->Clean();
    return Fetched{.processes = std::move(out),
                   .error = Error("timeout collecting processes details")};
  }
  // Every reader is done with the slots.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!c->filled[i].load(std::memory_order_acquire)) continue;
    if (kept != i) c->slots[kept] = std::move(c->slots[i]);
    ++kept;
  }
  c->slots.resize(kept);
  cache->Clean();
  return Fetched{.processes = std::move(c->slots), .error = std::nullopt};
}

Fetched FetchProcesses(const pkg::sync::Context& ctx, std::shared_ptr<const RE2> regex,
                       int workers) {
  return FetchProcesses(ProcCache::Default(), ctx, std::move(regex), workers);
}

std::shared_ptr<const RE2> DefaultCommandRegex() {
  static const std::shared_ptr<const RE2> re = std::make_shared<const RE2>(
      R"re((?i)(password|passphrase|passwd|pass|pwd|token|key|secret|credentials)([:=\s]+)(["']?)([^\s"']+)(["']?))re");
  return re;
}

std::string SanitizeCommand(const RE2& regex, std::string command) {
  const int groups = regex.NumberOfCapturingGroups();
  auto group = [&](int i) {
    return i <= groups ? std::string("\\").append(std::to_string(i)) : std::string();
  };
  const std::string rewrite = group(1) + group(2) + group(3) + "*****" + group(5);
  RE2::GlobalReplace(&command, regex, rewrite);
  return command;
}

}  // namespace zelk::plugins::processes::ps
