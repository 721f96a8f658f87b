// Blocks of v2 records, one per received batch of metrics, kept for reuse within the process
// (and blocks of the plugin library's records, one per publish to a plugin in the process). The
// records of a run go together when the last metric handed out of their block goes; instead of
// freeing every record's namespace and texts then, the block is kept, and the next batch received
// refills its records in place (toCoreMetric sets every field of a record it fills).
//
//   auto block = TakeRecordBlock(set.size());   // n records: kept ones, else new
//   toCoreMetric(std::move(msg), (*block)[i]);
//   metrics.push_back(std::shared_ptr<metric::Metric>(block, &(*block)[i]));   // keeps it alive
//
// Safe from any thread. A kept record holds no tag table of the run it served, only the storage of
// its texts, and at most kSpareRecords records are kept in all: a block returned beyond that is
// freed.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "control/v2/metric/metric.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::control::v2::plugin::communication::grpc {

// The most records kept for reuse, over every block.
inline constexpr size_t kSpareRecords = 20000;

// A block of `n` records, given back for reuse when its last holder lets go. Records refilled
// from a kept block hold the values of an earlier batch until they are filled.
std::shared_ptr<std::vector<metric::Metric>> TakeRecordBlock(size_t n);

// How many records are kept for reuse now.
size_t SpareRecordCount();

// The same for the plugin library's records the publisher client fills for a plugin in this
// process (toLocalRecord sets every field of a record it fills), kept apart under the same bound.
std::shared_ptr<std::vector<plugin_lib::v2::internal::Metric>> TakeLibraryRecordBlock(size_t n);
size_t SpareLibraryRecordCount();

}  // namespace zelk::control::v2::plugin::communication::grpc
