// What the metric families of nvsystem share: the sources a collection reads from, the shape of a
// family and the timing line every step logs.
//
// A family runs on a thread of its own and may outlive the Collect that started it (Collect
// returns at its time-out or cancellation), so everything it uses is held by shared pointer and
// its context is the collection's guard (plugin library v2's GuardedCollectContext). Reader threads
// a family starts only read and report; the family adds every metric itself once they reported.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/hoststat/hoststat.h"
#include "pkg/log/log.h"
#include "zelk-nvutils/time/duration.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"

namespace zelk::plugins::psutil {

namespace plugin = plugin_lib::v2::plugin;
namespace hoststat = pkg::hoststat;
using nvutils::time::Duration;
using Clock = std::chrono::steady_clock;

class CPUSampleStore;

// What the families of one collection read from.
struct sources {
  std::shared_ptr<const hoststat::Reader> reader;
  // The task's own previous CPU readings.
  std::shared_ptr<CPUSampleStore> cpu;
};

// One of the five counter families: load, CPU, memory, swap, network.
using counterCollectFunc = Result<void> (*)(const sources& src,
                                            const std::shared_ptr<plugin::CollectContext>& ctx,
                                            Duration timeout);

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
