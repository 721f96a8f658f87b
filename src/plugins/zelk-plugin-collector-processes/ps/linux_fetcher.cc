/*
 * Turns what the host statistics reader says about one pid into the figures of a ProcessGetter.
 * NewLinuxFetcher reads the total memory and probes the pid, then builds a LinuxFetcher whose
 * methods check the context before reading and hand its deadline to the reader. Most figures are
 * read anew on each call. The name and the previous CPU reading are kept under mu_, so a fetcher
 * has to live from one collection to the next for its CPU percent to leave 0.
 */
#include "plugins/zelk-plugin-collector-processes/ps/linux_fetcher.h"

#include <utility>
#include <vector>

#include "pkg/hoststat/linux.h"

namespace zelk::plugins::processes::ps {
namespace hs = pkg::hoststat;

namespace {
// The kernel keeps names of at most 15 bytes; a name that long may have been cut.
constexpr size_t kCutName = 15;

// A deadline says nothing of a cancellation, so a cancelled context is noticed here, before the
// reads begin, and not between them.
Result<> Live(const pkg::sync::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

hs::Deadline DeadlineOf(const pkg::sync::Context& ctx) {
  auto d = ctx.Deadline();
  return d ? *d : hs::kNoDeadline;
}

LinuxFetcher::LinuxFetcher(std::shared_ptr<const hs::Reader> reader, int32_t pid,
                           uint64_t total_memory)
    : reader_(std::move(reader)), pid_(pid), totalMemory_(total_memory) {}

Result<hs::ProcessStat> LinuxFetcher::Stat(const pkg::sync::Context& ctx) const {
  if (auto ok = Live(ctx); !ok) return Fail(ok.error());
  return reader_->ProcStat(pid_, DeadlineOf(ctx));
}

Result<std::string> LinuxFetcher::CmdlineWithContext(const pkg::sync::Context& ctx) {
  if (auto ok = Live(ctx); !ok) return Fail(ok.error());
  auto args = reader_->ProcCmdline(pid_, DeadlineOf(ctx));
  if (!args) return Fail(args.error());
  std::string out;
  for (const auto& a : *args) {
    // Empty arguments are dropped so that no double spaces appear: "app", "", "-v" becomes "app
    // -v".
    if (a.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

Result<int64_t> LinuxFetcher::CreateTimeWithContext(const pkg::sync::Context& ctx) {
  auto st = Stat(ctx);
  if (!st) return Fail(st.error());
  return st->create_time_ms;
}

float MemoryPercent(uint64_t rss, uint64_t total_memory) {
  if (total_memory == 0) return 0.0f;
  return 100 * static_cast<float>(rss) / static_cast<float>(total_memory);
}

double CpuPercent::Next(const hs::ProcessStat& st, std::chrono::steady_clock::time_point now) {
  // Time spent waiting for I/O counts as used. With totals of 10.0 and then 10.5 seconds, read 2
  // seconds apart, the result is 0.5 / 2 * 100 = 25.
  const double total = st.user + st.system + st.iowait;
  const double before = std::exchange(total_, total);
  const auto then = std::exchange(at_, now);
  // The new total and time are already stored at this point, so the first call returns 0 but still
  // sets the baseline for the second.
  if (!std::exchange(started_, true)) return 0.0;
  const double wall = std::chrono::duration<double>(now - then).count();
  if (wall <= 0) return 0.0;
  return (total - before) / wall * 100;
}

Result<float> LinuxFetcher::MemoryPercentWithContext(const pkg::sync::Context& ctx) {
  auto st = Stat(ctx);
  if (!st) return Fail(st.error());
  return MemoryPercent(st->rss, totalMemory_);
}

Result<std::string> LinuxFetcher::NameWithContext(const pkg::sync::Context& ctx) {
  {
    // The lock is not held during the reads below, so a slow read does not block other callers.
    // Two callers may then both read the name; the first to store it wins and both return that
    // one.
    std::lock_guard lock(mu_);
    if (name_) return *name_;
  }
  if (auto ok = Live(ctx); !ok) return Fail(ok.error());
  const hs::Deadline deadline = DeadlineOf(ctx);
  std::string name;
  auto comm = reader_->ProcComm(pid_, deadline);
  // A shorter name is known to be whole. A failed, empty or possibly cut one sends the search on
  // to the status file.
  if (comm && !comm->empty() && comm->size() < kCutName) {
    name = std::move(*comm);
  } else {
    auto status = reader_->ProcStatus(pid_, deadline);
    if (!status) return Fail(status.error());
    name = std::move(status->name);
    if (name.size() >= kCutName) {
      // The kernel cut the name: the program's own first argument tells the whole of it.
      auto args = reader_->ProcCmdline(pid_, deadline);
      if (!args) return Fail(args.error());
      if (!args->empty()) {
        std::string extended = BaseName(args->front());
        // If the kept name is "very-long-daemo" and the first argument
        // "/usr/bin/very-long-daemon", the result is "very-long-daemon". When the base name does
        // not begin with the kept name, the first argument is taken whole, path included.
        name = extended.starts_with(name) ? std::move(extended) : args->front();
      }
    }
  }
  std::lock_guard lock(mu_);
  if (!name_) name_ = std::move(name);
  return *name_;
}

Result<double> LinuxFetcher::PercentWithContext(const pkg::sync::Context& ctx,
                                                std::chrono::nanoseconds /*interval*/) {
  auto st = Stat(ctx);
  if (!st) return Fail(st.error());
  return PercentOf(*st);
}

Result<ProcessGetter::Usage> LinuxFetcher::UsageWithContext(const pkg::sync::Context& ctx) {
  auto st = Stat(ctx);
  if (!st) return Failf("cannot read create time of process: {}", st.error().Text());
  return Usage{.created_ms = st->create_time_ms,
               .memory_percent = MemoryPercent(st->rss, totalMemory_),
               .cpu_percent = PercentOf(*st)};
}

// PercentWithContext and UsageWithContext share this one baseline, so a call to either starts the
// interval that the next call to either will measure.
double LinuxFetcher::PercentOf(const hs::ProcessStat& st) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  return cpu_.Next(st, now);
}

Result<int32_t> LinuxFetcher::PpidWithContext(const pkg::sync::Context& ctx) {
  auto st = Stat(ctx);
  if (!st) return Fail(st.error());
  return st->ppid;
}

Result<std::string> LinuxFetcher::UsernameWithContext(const pkg::sync::Context& ctx) {
  if (auto ok = Live(ctx); !ok) return Fail(ok.error());
  const hs::Deadline deadline = DeadlineOf(ctx);
  auto status = reader_->ProcStatus(pid_, deadline);
  if (!status) return Fail(status.error());
  // A status without user ids gives an empty name, not an error.
  if (status->uids.empty()) return std::string();
  return reader_->UserName(status->uids.front(), deadline);
}

Result<std::shared_ptr<ProcessGetter>> NewLinuxFetcher(std::shared_ptr<const hs::Reader> reader,
                                                       int32_t pid, const pkg::sync::Context& ctx) {
  if (auto ok = Live(ctx); !ok) return Fail(ok.error());
  auto mem = reader->VirtualMemory(DeadlineOf(ctx));
  if (!mem) return Fail(mem.error());
  // Read only to learn that the process exists; the result is dropped and does not count as the
  // first CPU reading.
  auto st = reader->ProcStat(pid, DeadlineOf(ctx));
  if (!st) return Fail(st.error());
  // The total memory is fixed here for the fetcher's whole life.
  return std::shared_ptr<ProcessGetter>(
      std::make_shared<LinuxFetcher>(std::move(reader), pid, mem->total));
}

std::shared_ptr<const hs::Reader> HostReader() {
  // Never destroyed: readers that outlived their collection may still use it at exit.
  static const auto* reader =
      new std::shared_ptr<const hs::Reader>(hs::NewLinuxReader(hs::Roots::FromEnvironment()));
  return *reader;
}

Result<std::shared_ptr<ProcessGetter>> NewProcessFetcher(int32_t pid) {
  return NewLinuxFetcher(HostReader(), pid);
}

}  // namespace zelk::plugins::processes::ps
