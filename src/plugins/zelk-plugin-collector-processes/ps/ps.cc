#include "plugins/zelk-plugin-collector-processes/ps/ps.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/recovery/recovery.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "plugins/zelk-plugin-collector-processes/ps/linux_fetcher.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugins::processes::ps {
namespace {

using plugin_lib::v2::internal::plugins::common::WithCtx;

std::string Lower(const std::string& s) { return pkg::stringutils::AsciiLower(s); }

Process Copy(procCacheElem& e) {
  Process p;
  p.PID = e.pid;
  p.PPID = e.ppid;
  p.Name = e.name;
  p.NameLower = e.nameLower;
  p.User = e.user;
  p.Command = e.command.empty() ? e.name : e.command;
  p.Count = 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  p.Uptime = now - e.created;
  std::lock_guard lock(e.lock);
  p.Memory = e.memory;
  p.CPU = e.cpu;
  return p;
}

// Puts a reading's memory and CPU into the element.
void SetUsage(procCacheElem& e, const ProcessGetter::Usage& u) {
  std::lock_guard lock(e.lock);
  e.memory = static_cast<double>(u.memory_percent);
  e.cpu = u.cpu_percent;
}

// Reads a process the cache does not hold (or holds for an earlier owner of its pid).
Result<std::shared_ptr<procCacheElem>> ReadNew(const ProcCache::Constructor& constructor,
                                               int32_t pid, const pkg::sync::Context& ctx,
                                               const RE2* regex, const pkg::log::Entry& lg) {
  auto getter = constructor(pid, ctx);
  if (!getter) return Failf("cannot create process: {}", getter.error().Text());
  auto e = std::make_shared<procCacheElem>();
  e->psUtilRef = std::move(*getter);
  e->pid = pid;
  if (auto ppid = e->psUtilRef->PpidWithContext(ctx)) {
    e->ppid = *ppid;
  } else {
    lg.WithError(ppid.error()).Debug("Cannot read PPID of process, ignoring ...");
  }
  auto name = e->psUtilRef->NameWithContext(ctx);
  if (!name) return Failf("cannot read name of process: {}", name.error().Text());
  e->name = std::move(*name);
  e->nameLower = Lower(e->name);
  auto user = e->psUtilRef->UsernameWithContext(ctx);
  if (!user) return Failf("cannot read user of process: {}", user.error().Text());
  e->user = std::move(*user);
  auto cmd = e->psUtilRef->CmdlineWithContext(ctx);
  if (!cmd) return Failf("cannot read commandline of process: {}", cmd.error().Text());
  e->command = regex != nullptr ? SanitizeCommand(*regex, std::move(*cmd)) : std::move(*cmd);
  auto usage = e->psUtilRef->UsageWithContext(ctx);
  if (!usage) return Fail(usage.error());
  e->created = usage->created_ms;
  SetUsage(*e, *usage);
  return e;
}

}  // namespace

ProcCache::ProcCache(Constructor constructor, Lister lister)
    : constructor_(std::move(constructor)), lister_(std::move(lister)) {}

std::shared_ptr<ProcCache> ProcCache::Default() {
  // Never destroyed: readers of a collection that timed out may still use it at exit.
  static const auto* cache = new std::shared_ptr<ProcCache>(std::make_shared<ProcCache>(
      [](int32_t pid, const pkg::sync::Context& ctx) {
        return NewLinuxFetcher(HostReader(), pid, ctx);
      },
      [](const pkg::sync::Context& ctx) { return HostReader()->Pids(DeadlineOf(ctx)); }));
  return *cache;
}

std::shared_ptr<ProcCache> ProcCache::New(std::shared_ptr<const pkg::hoststat::Reader> reader) {
  return std::make_shared<ProcCache>(
      [reader](int32_t pid, const pkg::sync::Context& ctx) {
        return NewLinuxFetcher(reader, pid, ctx);
      },
      [reader](const pkg::sync::Context& ctx) { return reader->Pids(DeadlineOf(ctx)); });
}

void ProcCache::Clean() {
  std::lock_guard lock(mu_);
  current_ = std::exchange(next_, {});
}

size_t ProcCache::CurrentSize() const {
  std::lock_guard lock(mu_);
  return current_.size();
}

void Clean(ProcCache& cache) { cache.Clean(); }

Result<Process> FetchProcess(const std::shared_ptr<ProcCache>& cache, int32_t pid,
                             const pkg::sync::Context& ctx, const RE2* regex) {
  const pkg::log::Entry lg = WithCtx(ctx)
                                 .With("module", "processes")
                                 .With("submodule", "ps.ProcCache")
                                 .With("function", "FetchProcess")
                                 .With("pid", pid);
  std::shared_ptr<procCacheElem> cached;
  {
    std::lock_guard lock(cache->mu_);
    if (!cache->reading_.insert(pid).second) {
      return Failf("an earlier read of process {} has not returned yet", pid);
    }
    if (auto it = cache->current_.find(pid); it != cache->current_.end()) cached = it->second;
  }
  struct Done {
    ProcCache& c;
    int32_t pid;
    ~Done() {
      std::lock_guard lock(c.mu_);
      c.reading_.erase(pid);
    }
  } done{*cache, pid};

  if (cached) {
    lg.Trace("Fetched process from cache");
    // One reading gives memory, CPU and the creation time: a pid the kernel gave to a new
    // process since has the cached attributes of another.
    auto usage = cached->psUtilRef->UsageWithContext(ctx);
    if (!usage) return Fail(usage.error());
    if (usage->created_ms == cached->created) {
      SetUsage(*cached, *usage);
      Process p = Copy(*cached);
      std::lock_guard lock(cache->mu_);
      cache->next_[pid] = cached;
      return p;
    }
    lg.Debug("Process started anew under a reused pid, reading it again");
  }

  auto e = ReadNew(cache->constructor_, pid, ctx, regex, lg);
  if (!e) return Fail(e.error());
  Process p = Copy(**e);
  {
    std::lock_guard lock(cache->mu_);
    cache->current_[pid] = *e;
    cache->next_[pid] = *e;
  }
  lg.Trace("Fetched process from system");
  return p;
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

Fetched FetchProcesses(const std::shared_ptr<ProcCache>& cache, const pkg::sync::Context& ctx,
                       std::shared_ptr<const RE2> regex, int workers) {
  const pkg::log::Entry lg = WithCtx(ctx)
                                 .With("module", "processes")
                                 .With("submodule", "ps")
                                 .With("function", "fetch_processes");
  auto pids = cache->lister_(ctx);
  if (!pids) return Fetched{.processes = {}, .error = pids.error()};
  const size_t n = pids->size();

  // Room for every result: a reader never waits on the queue, even one whose collection is over.
  using Slot = std::optional<Process>;
  pkg::sync::Channel<Slot> results(std::max<size_t>(n, 1));
  auto shared_pids = std::make_shared<const std::vector<int32_t>>(std::move(*pids));
  size_t start = 0;
  for (size_t size : ChunkSizes(n, workers)) {
    pkg::recovery::GoDetached(
        "ps-reader", lg, [cache, ctx, regex, lg, results, shared_pids, start, size] {
          for (size_t i = start; i < start + size; ++i) {
            // Once the collection has given up on its readers, every read left would only fail
            // on the ended context and log so.
            if (ctx.Err()) {
              lg.With("unread", static_cast<int64_t>(start + size - i))
                  .Debug("The collection is over: the rest of the chunk is left unread");
              return;
            }
            const int32_t pid = (*shared_pids)[i];
            auto p = FetchProcess(cache, pid, ctx, regex.get());
            if (!p) {
              lg.With("pid", pid).WithError(p.error()).Info("Cannot read process, skipping...");
              results.Send(std::nullopt);
              continue;
            }
            if (lg.Enabled(pkg::log::Level::kTrace)) {
              lg.With("pid", p->PID)
                  .With("ppid", p->PPID)
                  .With("name", p->Name)
                  .With("nameLower", p->NameLower)
                  .With("user", p->User)
                  .With("command", p->Command)
                  .With("uptime", p->Uptime)
                  .With("cpu", p->CPU)
                  .With("memory", p->Memory)
                  .Trace("Fetched process");
            }
            results.Send(std::move(*p));
          }
        });
    start += size;
  }

  ProcessesList out;
  out.reserve(n);
  for (size_t got = 0; got < n; ++got) {
    std::optional<Slot> r;
    if (pkg::sync::Select().Recv(results, &r).Done(ctx).Run() != 0) {
      cache->Clean();
      return Fetched{.processes = std::move(out),
                     .error = Error("timeout collecting processes details")};
    }
    if (r && *r) out.push_back(std::move(**r));
  }
  cache->Clean();
  return Fetched{.processes = std::move(out), .error = std::nullopt};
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
