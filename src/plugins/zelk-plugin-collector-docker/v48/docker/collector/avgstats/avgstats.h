// The running aggregates of streamed statistics: each sample of a container's statistics stream
// is folded into an average, a minimum and a maximum sample (and the same of its CPU percent),
// which the readers and emitters then treat like a polled sample. No state lives here: the
// aggregates, their count and the CPU percents are the container's AllAPIStatsData in the cache.
//
//   uint64_t step = data.CountStreamStats + 1;   // 1 for the first sample after a collection
//   for (mode : {"avg", "min", "max"}) {
//     auto agg = avgstats::CalcStreamAPIStats(sample, step, mode, (*data.StreamStats)[mode]);
//     double pct = avgstats::CalcCPUPercentStream(sample, step, mode, current_pct[mode]);
//   }
//
// At step 1 every folded value is the new sample's. Averages are rounded to whole numbers at every
// step (halves away from zero) and computed in 64-bit floats, so counts above 2^53 lose their
// lowest bits.
#pragma once

#include <cstdint>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"

namespace zelk::plugins::docker::collector::avgstats {

using statistics::StatsJSON;
using statistics::types::CalculationMode;

// The aggregate after folding `sample` (the step-th of the window) into `current`. Errors: step 0
// with "avg" ("could not calc avg api stats because stats counter is 0"). A mode other than the
// three is logged at every folded value and takes the new values.
Result<StatsJSON> CalcStreamAPIStats(const StatsJSON& sample, uint64_t step,
                                     const CalculationMode& mode, StatsJSON current);

// The sample's CPU percent, (CPU delta / system delta) x CPUs x 100, folded with `current`; the
// average is a whole number, minimum and maximum keep their fractions.
double CalcCPUPercentStream(const StatsJSON& sample, uint64_t step, const CalculationMode& mode,
                            double current);

// One value folded: the rounded running mean, the smaller or the larger (the new value at step 1).
uint64_t avgMinMax(uint64_t value, uint64_t current, uint64_t step, const CalculationMode& mode);

}  // namespace zelk::plugins::docker::collector::avgstats
