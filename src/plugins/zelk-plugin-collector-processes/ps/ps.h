// Reading the host's processes for one collection: the identifiers are listed, spread over
// parallel readers, and each process is read through a cache that keeps what does not change
// in a process's life (name, user, command line, parent, creation time), while memory and CPU
// are read every time. Secrets are cleaned out of command lines.
//
//   auto [ctx, cancel] = pkg::sync::WithTimeout(parent, 30s);
//   Fetched got = FetchProcesses(ctx, DefaultCommandRegex(), 10);
//   // got.processes; on a time-out got.error is "timeout collecting processes details"
//
// Guarantees a caller relies on:
// - FetchProcesses returns when all processes are read or when the context ends, whichever
//   comes first. Readers still at work then go on in the background; they own (share) all
//   they use, so nothing they touch dies under them.
// - No read of the host runs under the cache's lock. A process whose read from an earlier
//   collection has not come back (a command line read blocked on a locked memory map) is skipped
//   until it does, so stuck readers never pile up.
// - A cached process whose start time changed is a new process that got a reused pid: it is
//   read anew.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/hoststat/hoststat.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-processes/ps/process.h"
#include "plugins/zelk-plugin-collector-processes/ps/process_getter.h"

namespace zelk::plugins::processes::ps {

// One cached process. Everything but `memory` and `cpu` is written before the element is put
// into the cache and never changes afterwards.
struct procCacheElem {
  std::shared_ptr<ProcessGetter> psUtilRef;
  int32_t pid = 0;
  int32_t ppid = 0;
  std::string name;
  std::string nameLower;
  std::string user;
  std::string command;
  int64_t created = 0;  // ms since the epoch

  std::mutex lock;  // over memory, cpu and the copy of the element
  double memory = 0;
  double cpu = 0;
};

// What one reading of all processes gives: the processes read, and why the reading stopped
// early (the listing failed, or the context ended first), if it did.
struct Fetched {
  ProcessesList processes;
  std::optional<Error> error;
};

class ProcCache {
 public:
  using Constructor =
      std::function<Result<std::shared_ptr<ProcessGetter>>(int32_t pid, const pkg::sync::Context&)>;
  using Lister = std::function<Result<std::vector<int32_t>>(const pkg::sync::Context&)>;

  ProcCache(Constructor constructor, Lister lister);

  // The cache of the whole daemon, over the host's reader (HOST_PROC, HOST_ETC, ...).
  static std::shared_ptr<ProcCache> Default();
  // A cache of its own over `reader`, for tests and for tools.
  static std::shared_ptr<ProcCache> New(std::shared_ptr<const pkg::hoststat::Reader> reader);

  // Rotates: what this collection read becomes what the next one finds.
  void Clean();

  // Processes in `current` now; for tests.
  size_t CurrentSize() const;

 private:
  friend Result<Process> FetchProcess(const std::shared_ptr<ProcCache>& cache, int32_t pid,
                                      const pkg::sync::Context& ctx, const RE2* regex);
  friend Fetched FetchProcesses(const std::shared_ptr<ProcCache>& cache,
                                const pkg::sync::Context& ctx, std::shared_ptr<const RE2> regex,
                                int workers);

  Constructor constructor_;
  Lister lister_;
  mutable std::mutex mu_;
  std::map<int32_t, std::shared_ptr<procCacheElem>> current_;
  std::map<int32_t, std::shared_ptr<procCacheElem>> next_;
  // Pids whose read has not come back yet.
  std::set<int32_t> reading_;
};

void Clean(ProcCache& cache);

// One process through the cache. `regex` cleans the command line; nullptr leaves it as read.
Result<Process> FetchProcess(const std::shared_ptr<ProcCache>& cache, int32_t pid,
                             const pkg::sync::Context& ctx, const RE2* regex);

// All processes through `cache`, with at most `workers` readers (one below 1).
Fetched FetchProcesses(const std::shared_ptr<ProcCache>& cache, const pkg::sync::Context& ctx,
                       std::shared_ptr<const RE2> regex, int workers);
// The same through the daemon's cache.
Fetched FetchProcesses(const pkg::sync::Context& ctx, std::shared_ptr<const RE2> regex,
                       int workers);

// The sizes of the consecutive chunks `n` identifiers are split into for `workers` readers.
std::vector<size_t> ChunkSizes(size_t n, int workers);

// The built-in cleaning expression: a keyword (password, token, key, ...; any case), its
// separators, an optional quote, the value (up to a blank or a quote) and an optional quote.
std::shared_ptr<const RE2> DefaultCommandRegex();

// Every match of `regex` in `command` with the value replaced by "*****": groups 1 to 3 and 5
// stay, a group the expression lacks gives nothing.
std::string SanitizeCommand(const RE2& regex, std::string command);

}  // namespace zelk::plugins::processes::ps
