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
// - A process the cache holds costs one read of its stat file and no allocation of the cache's
//   own. The cache keeps that file open (up to a bound, KeptStatFiles) and reads it again from
//   its start, so a warm reading makes no open, close or path lookup; a process that ended, or
//   whose pid now names another process, is read through its path as on a first reading, and
//   its descriptor is closed. Its record shares the cache's texts, and user names and command lines
//   are kept once however many processes have them. Each reader takes the cache's lock twice per
//   chunk for the processes it holds, and the readers hand their results over once per collection,
//   not once per process.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/hoststat/hoststat.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-collector-processes/ps/linux_fetcher.h"
#include "plugins/zelk-plugin-collector-processes/ps/process.h"
#include "plugins/zelk-plugin-collector-processes/ps/text.h"

namespace zelk::plugins::processes::ps {

// One cached process, a few hundred bytes with its share of the texts. It holds no getter of its
// own: the getter (`psUtilRef`) serves the first reading, and later ones read the kept stat file.
// Everything but the usage (memory, cpu, cpuPercent) is written under the cache's lock while no
// reader holds the element, and read by the one reader that holds it (`reading`).
struct procCacheElem {
  // The kept-open <proc>/<pid>/stat, or -1; used by the reader that holds the element, opened
  // and closed under the cache's lock or by that reader.
  int statFd = -1;
  int32_t ppid = 0;
  // The rotation in which a collection last read the process.
  std::atomic<uint32_t> seen{0};
  // Readers at work on a chunk holding the element, under the cache's lock: a pinned element
  // stays in the cache.
  uint32_t pins = 0;
  int64_t created = 0;  // ms since the epoch
  // Clock ticks from boot to the start, which tells a reused pid in a kept file's reading.
  uint64_t startTicks = 0;
  Text name;
  Text nameLower;
  Text user;
  Text command;
  // Set while one reader reads the process.
  std::atomic<bool> reading{false};
  float memory = 0;
  double cpu = 0;
  CpuPercent cpuPercent;
};

// What one reading of all processes gives: the processes read, and why the reading stopped
// early (the listing failed, or the context ended first), if it did.
struct Fetched {
  ProcessesList processes;
  std::optional<Error> error;
};

// The stat files a cache keeps open from one collection to the next.
struct KeptStatFiles {
  // The process table whose <pid>/stat files are kept: the reader's <proc>. Empty: none are, and
  // every reading goes through the reader.
  std::string proc;
  // At most this many descriptors are kept; the stat files of further processes are opened for
  // each reading.
  size_t limit = 0;
  // Opens a stat file read-only and close-on-exec: a descriptor, or -1 with errno set. Empty:
  // open(2). Tests count opens through it.
  std::function<int(const std::string& path)> open;
};

// The bound of the daemon's cache: ZELK_PROCESSES_KEPT_FILES where it is a number (0 keeps
// none), otherwise half the soft limit of open files less 64 for everything else the daemon opens.
size_t DefaultKeptStatFiles();

class ProcCache {
 public:
  explicit ProcCache(std::shared_ptr<const pkg::hoststat::Reader> reader, KeptStatFiles files = {});
  ~ProcCache();
  ProcCache(const ProcCache&) = delete;
  ProcCache& operator=(const ProcCache&) = delete;

  // The cache of the whole daemon, over the host's reader (HOST_PROC, HOST_ETC, ...), keeping
  // up to DefaultKeptStatFiles() stat files open.
  static std::shared_ptr<ProcCache> Default();
  // A cache of its own over `reader`, for tests and for tools.
  static std::shared_ptr<ProcCache> New(std::shared_ptr<const pkg::hoststat::Reader> reader,
                                        KeptStatFiles files = {});

  // A task reads through the cache from its start to its end. When the last task ends, every
  // stat file the cache keeps is closed (a file a reader that outlived its collection still
  // uses, once that reader is done with it); the next task's readings open them again.
  void TaskStarted();
  void TaskEnded();

  // Rotates: a process that no collection read since the rotation before drops out, and the
  // texts no process holds any more are forgotten.
  void Clean();

  // Processes held now; for tests.
  size_t CurrentSize() const;
  // Distinct texts (names, users, command lines) held now; for tests.
  size_t TextsSize() const;
  // Stat files kept open now.
  size_t KeptFiles() const { return kept_.load(std::memory_order_relaxed); }

 private:
  struct Collection;
  struct NewRead;
  friend Fetched FetchProcesses(const std::shared_ptr<ProcCache>& cache,
                                const pkg::sync::Context& ctx, std::shared_ptr<const RE2> regex,
                                int workers);

  Result<Process> Fetch(int32_t pid, procCacheElem* held, const pkg::sync::Context& ctx,
                        const RE2* regex, bool trace);
  Result<NewRead> ReadNew(int32_t pid, pkg::hoststat::ProcessStat st, const pkg::sync::Context& ctx,
                          const RE2* regex);
  Result<Text> User(int32_t pid, pkg::hoststat::Deadline deadline);
  Result<uint64_t> TotalMemory(pkg::hoststat::Deadline deadline);
  // Under mu_: the element filled from `read`, which hands over its stat file.
  void FillLocked(procCacheElem& e, NewRead&& read);
  // The stat file of `pid` opened to be kept, or -1 when none is kept (no table, the bound
  // reached, no task, or the open failed).
  int OpenStat(int32_t pid);
  void CloseStat(int& fd);
  // A reading of the element's kept file into `st` (CPU times, start, resident size); false when
  // the process ended or the text is not a stat line.
  bool ReadKept(const procCacheElem& e, pkg::hoststat::ProcessStat& st) const;

  std::shared_ptr<const pkg::hoststat::Reader> reader_;
  const KeptStatFiles files_;
  std::atomic<size_t> kept_{0};
  // Whether new stat files are kept: until the last task ends.
  std::atomic<bool> keep_{true};
  mutable std::mutex mu_;
  int tasks_ = 0;  // under mu_
  std::unordered_map<int32_t, procCacheElem> procs_;
  // Pids the cache does not hold whose read has not come back yet.
  std::set<int32_t> readingNew_;
  TextPool texts_;
  // User names by uid, looked up once per rotation at most.
  std::unordered_map<uint32_t, Text> users_;
  std::atomic<uint32_t> rotation_{1};
  // The host's total memory, read in the rotation `totalRotation_` (0: never).
  std::atomic<uint64_t> total_{0};
  std::atomic<uint32_t> totalRotation_{0};
};

void Clean(ProcCache& cache);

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
