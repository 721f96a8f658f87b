#include "plugins/zelk-plugin-collector-logs/sender/stats.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zelk::plugins::collectorlogs::sender {

namespace {

// The slot of the process-wide shared set, and its lock.
std::mutex& SharedMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<Stats>& SharedSlot() {
  static std::shared_ptr<Stats> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Stats> Stats::NewStats(bool global) {
  if (!global) return std::make_shared<Stats>();
  std::lock_guard l(SharedMu());
  std::shared_ptr<Stats>& slot = SharedSlot();
  if (!slot) slot = std::make_shared<Stats>();
  return slot;
}

void Stats::Clear() const {
  std::lock_guard l(SharedMu());
  SharedSlot().reset();
}

int64_t Stats::GetStatValue(std::string_view id) const {
  const std::atomic<int64_t>* counters[] = {
      &LinesTotal,  &LinesForwarded, &LinesSkipped,   &BytesAttemptedTotal, &LinesFailed,
      &BytesFailed, &LinesSucceeded, &BytesSucceeded, &AttemptsTotal,       &FailedAttemptsTotal};
  static_assert(std::size(counters) == std::size(kStatIdentifiers));
  for (size_t i = 0; i < std::size(kStatIdentifiers); ++i) {
    if (kStatIdentifiers[i] == id) return counters[i]->load(std::memory_order_relaxed);
  }
  // Only the collector's own table asks, so another name is a fault of this program.
  std::fputs("invalid statistic identifier\n", stderr);
  std::abort();
}

}  // namespace zelk::plugins::collectorlogs::sender
