// Jobs: one call of one plugin through a plugins controller, queued by the work manager and run
// on one of its workers. A firing makes one collector job, then one process job per process node
// (fed with its parent's output) and one publish job per publish node.
//
//   auto collect = newCollectorJob(wf.Metrics, 55s, controller, wf.ConfigTree, task_id, wf.Tags,
//                                  "<collector-job-name>");
//   auto errs = manager->Work(collect)->Promise()->Await();
//   auto publish = newPublishJob(collect, "file", version, node_config, controller, task_id);
//
// A job is made by the thread that submits it and shared with the worker (until its promise is
// complete) and with its children, which read its Metrics and Deadline once its promise has
// completed. Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdata/tree.h"
#include "core/ctypes/ctypes.h"
#include "core/metric/metric.h"
#include "pkg/chrono/chrono.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/value/value.h"
#include "scheduler/plugin/plugins_controller.h"

namespace zelk::scheduler {

using Metrics = plugin::Metrics;
using RequestedMetrics = plugin::RequestedMetrics;
using TimePoint = pkg::chrono::TimePoint;

// The job names of a firing's collector job and of a streamed batch's job.
inline constexpr std::string_view kCollectorJobName = "<collector-job-name>";
inline constexpr std::string_view kStreamingCollectorJobName = "<streaming-collector-job-name>";

// Job types; the numbers are not those of PluginType. Each type has its own queue.
enum class jobType : int {
  kCollector = 0,
  kPublisher = 1,
  kProcessor = 2,
};

// "collector", "publisher", "processor"; "unknown" for any other value.
std::string_view TypeString(jobType t);

class job {
 public:
  virtual ~job() = default;

  // Appends `errors`.
  virtual void AddErrors(const std::vector<Error>& errors) = 0;
  // The moment after which no worker starts the job (daemon clock).
  virtual TimePoint Deadline() const = 0;
  virtual std::vector<Error> Errors() const = 0;
  // The job's output: what the collector or processor returned; always empty for a publish job.
  virtual plugin::Metrics Metrics() const = 0;
  // The plugin name; kCollectorJobName or kStreamingCollectorJobName for the collector kinds.
  virtual std::string Name() const = 0;
  // Carries the job out: one call of the plugins controller.
  virtual void Run() = 0;
  virtual TimePoint StartTime() const = 0;
  virtual std::string TaskID() const = 0;
  virtual jobType Type() const = 0;
  std::string_view TypeString() const { return scheduler::TypeString(Type()); }
  // The plugin version; 0.0.0 for the collector kinds.
  virtual pkg::semverutil::Version Version() const = 0;
};

// What every kind shares.
class coreJob : public job {
 public:
  coreJob(std::string name, pkg::semverutil::Version version, std::string task_id, jobType type,
          TimePoint deadline);

  void AddErrors(const std::vector<Error>& errors) override;
  TimePoint Deadline() const override { return deadline_; }
  std::vector<Error> Errors() const override;
  std::string Name() const override { return name_; }
  TimePoint StartTime() const override { return starttime_; }
  std::string TaskID() const override { return taskID_; }
  jobType Type() const override { return jtype_; }
  pkg::semverutil::Version Version() const override { return version_; }

 protected:
  // The fields every log entry of Run carries; "job-errors" as they are now.
  pkg::log::Fields LogFields() const;

  mutable std::mutex mu_;

 private:
  const std::string name_;
  const pkg::semverutil::Version version_;
  const std::string taskID_;
  const jobType jtype_;
  const TimePoint deadline_;
  const TimePoint starttime_;
  std::vector<Error> errors_;
};

// The configuration table of a process or publish node as log entries show it: secret keys
// masked, passwords in URLs masked.
pkg::value::Value RedactedConfig(const core::ctypes::ConfigTable& config);

// Collects the metrics of a firing (or, made by newStreamCollectorJob, holds one streamed batch
// and only parents that batch's jobs).
std::shared_ptr<job> newCollectorJob(RequestedMetrics requested, std::chrono::nanoseconds deadline,
                                     std::shared_ptr<plugin::Collector> collector,
                                     std::shared_ptr<const core::cdata::ConfigDataTree> tree,
                                     std::string task_id, core::metric::TagsByNamespace tags,
                                     std::string name);
// Its Run must never be called (it is never queued): it logs the fatal error "should have never
// been called".
std::shared_ptr<job> newStreamCollectorJob(plugin::Metrics batch, std::chrono::nanoseconds deadline,
                                           std::shared_ptr<plugin::Collector> collector,
                                           std::shared_ptr<const core::cdata::ConfigDataTree> tree,
                                           std::string task_id, core::metric::TagsByNamespace tags,
                                           std::string name);
// Processes the parent's metrics; inherits the parent's deadline.
std::shared_ptr<job> newProcessJob(std::shared_ptr<job> parent, std::string plugin_name,
                                   pkg::semverutil::Version plugin_version,
                                   core::ctypes::ConfigTable config,
                                   std::shared_ptr<plugin::Processor> processor,
                                   std::string task_id);
// Publishes the parent's metrics; inherits the parent's deadline.
std::shared_ptr<job> newPublishJob(std::shared_ptr<job> parent, std::string plugin_name,
                                   pkg::semverutil::Version plugin_version,
                                   core::ctypes::ConfigTable config,
                                   std::shared_ptr<plugin::Publisher> publisher,
                                   std::string task_id);

}  // namespace zelk::scheduler
