// What the Docker sub-collector knows about each container, by container id: the Engine's
// inspection, the statistics records, the Engine's statistics samples (polled and streamed) and
// the tags. The collection cycle, its per-container workers, the event handler and the statistics
// listeners all read and write it at once.
//
//   std::shared_ptr<cache::ContainerCache> c = cache::New(fs::StdLib::Shared(),
//                                                         mount::MountLib::Shared());
//   c->SetInspection(id, inspected);                // makes the record when it is new
//   if (c->Exists(id)) use(c->AllStatistics(id));
//   for (const auto& running : c->IDs(false)) ...   // those whose inspection says running
//
// Guarantees a caller relies on:
// - Each operation is atomic and returns when it is done; operations one thread makes one after
//   another take effect in that order. SetAllAPIStatsByType reads and writes in one step too.
// - A missing id is no error: reads give the part of an empty record (not stored), Exists gives
//   false, a write makes the record, Delete does nothing.
// - Reads hand out copies that share the record's tables (and writes store them): never change a
//   table got from a read or handed to a write; build a new one and write it. The one exception is
//   the tag table, which the container's own metric producer fills in place.
// - A failure while serving an operation is logged ("Recovered from ... in cache ...") and the
//   caller gets the empty result; no caller is ever left waiting. After Destroy, reads give empty
//   results and writes are dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/docker/docker.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/fs/fs.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/types/types.h"

namespace zelk::plugins::docker::collector::cache {

// A container's tags: tag name to value. Absent (null) in a write means "leave them".
using TagData = statistics::Table<std::string, std::string>;

class ContainerCache {
 public:
  virtual ~ContainerCache() = default;

  virtual statistics::types::AllAPIStatsData AllAPIStats(const std::string& id) = 0;
  virtual statistics::types::AllStatistics AllStatistics(const std::string& id) = 0;
  virtual void Delete(const std::string& id) = 0;
  virtual void Destroy() = 0;
  virtual bool Exists(const std::string& id) = 0;
  // Every id with `all`; else those whose inspection says running. In no defined order.
  virtual std::vector<std::string> IDs(bool all) = 0;
  virtual pkg::docker::ContainerJSON Inspection(const std::string& id) = 0;
  virtual void SetAllAPIStats(const std::string& id,
                              const statistics::types::AllAPIStatsData& data) = 0;
  // Puts `sample` under `mode` in the streamed samples, leaving the other modes, the polled
  // sample, the count and the CPU percents as they were.
  virtual void SetAllAPIStatsByType(const std::string& id,
                                    const statistics::types::CalculationMode& mode,
                                    const statistics::StatsJSON& sample) = 0;
  virtual void SetAllStatistics(const std::string& id,
                                const statistics::types::AllStatistics& stats) = 0;
  virtual void SetInspection(const std::string& id,
                             const pkg::docker::ContainerJSON& inspection) = 0;
  virtual void SetTags(const std::string& id, const TagData& tags) = 0;
  virtual TagData Tags(const std::string& id) = 0;
};

// An empty cache whose new records hold statistics records made with these seams.
std::shared_ptr<ContainerCache> New(std::shared_ptr<const fs::FileSystem> file_system,
                                    std::shared_ptr<const mount::Mount> mount);

// The inspection of an empty record: state, configurations present and empty; not running.
pkg::docker::ContainerJSON EmptyInspection();
// The API statistics of an empty record: zero samples under "avg", "min" and "max", a zero polled
// sample, count 0 and an empty CPU percent table.
statistics::types::AllAPIStatsData EmptyAPIStats();

}  // namespace zelk::plugins::docker::collector::cache
