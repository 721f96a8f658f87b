// What the metric families of nvsystem share: the sources a collection reads from, the shape of a
// family, its time-out and the timing line every step logs.
//
// The families of one collection run one after the other on the collection's lane (lane/lane.h)
// and read the kernel's files themselves, in place. A family may outlive the Collect that started
// it (Collect returns at its time-out or cancellation), so everything it uses is held by shared
// pointer and its context is the collection's guard (plugin library v2's GuardedCollectContext).
// A family adds all of its metrics or none, and only once its reads are in within its time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/hoststat/hoststat.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-psutil/metrics/metrics.h"
#include "zelk-nvutils/time/duration.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::psutil {

namespace plugin = plugin_lib::v2::plugin;
namespace hoststat = pkg::hoststat;
using nvutils::time::Duration;
using Clock = std::chrono::steady_clock;

class CPUSampleStore;
class mountTable;

// What the families of one collection read from.
struct sources {
  std::shared_ptr<const hoststat::Reader> reader;
  // The task's own previous CPU readings.
  std::shared_ptr<CPUSampleStore> cpu;
  // The collection's mount table, listed once for both disk families.
  std::shared_ptr<mountTable> mounts;
};

// The time-out of one family in one collection. Its reads run on the family's own thread, so
// when one of them hangs the collection, which waits on another thread, ends the family at the
// deadline with the family's own time-out error; whichever of the two settles the family first
// decides, and the other gives way:
//
//   auto mem = reader->VirtualMemory(timer->deadline);
//   if (!timer->Settle()) return Fail("Timeout collecting virtual memory stats");
//   ... add the metrics ...
class familyTimer {
 public:
  explicit familyTimer(hoststat::Deadline deadline) : deadline(deadline) {}

  // The family, once its reads are in: true when it is still within its time-out and the
  // collection has not ended it; it then goes on to add its metrics.
  bool Settle() { return Clock::now() < deadline && !settled_.exchange(true); }
  // The collection, at the deadline: true when the family had not settled; the family's result
  // is then its time-out error.
  bool Expire() { return !settled_.exchange(true); }

  const hoststat::Deadline deadline;

 private:
  std::atomic<bool> settled_{false};
};

// One of the five counter families: load, CPU, memory, swap, network.
using counterCollectFunc = Result<void> (*)(const sources& src,
                                            const std::shared_ptr<plugin::CollectContext>& ctx,
                                            familyTimer& timer);

// The plugin's own lines go to the process-wide logger.
inline pkg::log::Entry logger() { return pkg::log::Entry(); }

// Logs "<what> took <elapsed>" at debug level when it goes out of scope.
class tookLog {
 public:
  explicit tookLog(std::string_view what) : what_(what), start_(Clock::now()) {}
  ~tookLog();
  tookLog(const tookLog&) = delete;
  tookLog& operator=(const tookLog&) = delete;

 private:
  std::string_view what_;
  Clock::time_point start_;
};

}  // namespace zelk::plugins::psutil
