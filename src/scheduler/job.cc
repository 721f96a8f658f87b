/*
 * Implements the steps of a workflow as jobs: collecting metrics from a plugin, processing a
 * parent job's metrics, and publishing them. A job gets its inputs at construction, does its
 * plugin call in Run, and afterwards offers the results through Metrics and Errors. Child jobs
 * hold their parent and read its metrics when they run, so a parent has to finish first. Results
 * and errors are guarded by the mu_ of the base class, which is released during plugin calls.
 */
#include "scheduler/job.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "pkg/redact/redact.h"

namespace zelk::scheduler {
namespace {

namespace log = pkg::log;
namespace value = pkg::value;

// Built once: the hot paths only ask it whether a level is on.
const log::Entry& JobLog() {
  // Never deleted, so jobs still running while the process exits can go on logging.
  static const auto* e = new log::Entry(log::Entry().With("_module", "scheduler-job"));
  return *e;
}

// Packs the errors into one list value so that they fit a single log field; no errors give an
// empty list.
value::Value ErrorList(const std::vector<Error>& errors) {
  value::List out;
  out.reserve(errors.size());
  for (const auto& e : errors) out.emplace_back(e);
  return value::Value(std::move(out));
}

// What the collector kinds share.
class collectorJob : public coreJob {
 public:
  // The deadline arrives as a duration and becomes a fixed point in time here. With 5 seconds
  // given and Run called 2 seconds later, 3 seconds remain.
  collectorJob(RequestedMetrics requested, plugin::Metrics metrics,
               std::chrono::nanoseconds deadline, std::shared_ptr<plugin::Collector> collector,
               std::shared_ptr<const core::cdata::ConfigDataTree> tree, std::string task_id,
               core::metric::TagsByNamespace tags, std::string name)
      : coreJob(std::move(name), pkg::semverutil::Version{}, std::move(task_id),
                jobType::kCollector, pkg::chrono::Now() + deadline),
        collector_(std::move(collector)),
        metricTypes_(std::move(requested)),
        metrics_(std::move(metrics)),
        configDataTree_(std::move(tree)),
        tags_(std::move(tags)) {}

  // Returns the metrics by value under the lock, so a caller holds no reference into a field that
  // Run replaces. Before Run it yields what the constructor was given.
  plugin::Metrics Metrics() const override {
    std::lock_guard lock(mu_);
    return metrics_;
  }

  void Run() override {
    // Asked once, so the opening and closing entries appear together or not at all, and the log
    // fields are not built when debug is off.
    const bool debug = JobLog().Enabled(log::Level::kDebug);
    if (debug) {
      JobLog()
          .WithFields(LogFields())
          .With("requested-metrics-count", metricTypes_.size())
          .Debug("starting collector job");
      // Writes one entry per tag, so two namespaces with three tags each give six entries.
      for (const auto& [ns, kv] : tags_) {
        for (const auto& [k, v] : kv) {
          JobLog()
              .WithFields(LogFields())
              .With("ns", ns)
              .With("tag-key", k)
              .With("tag-val", v)
              .Debug("Tags sent to collectorJob");
        }
      }
    }
    // Called without mu_, so Metrics and Errors can be read from other threads however long the
    // plugin takes.
    plugin::MetricsAndErrors got = collector_->CollectMetrics(TaskID(), tags_);
    if (!got.errors.empty()) {
      // Logged before AddErrors: the new errors stand under "error", while "job-errors" still
      // shows only those recorded earlier.
      JobLog()
          .WithFields(LogFields())
          .With("error", ErrorList(got.errors))
          .Error("collector job error");
      AddErrors(got.errors);
    }
    // Counted now because the metrics are moved away below.
    size_t count = got.metrics.size();
    {
      // Errors do not discard the metrics: whatever the plugin returned beside them is stored. The
      // block ends the lock before the closing entry, as LogFields takes mu_ itself through
      // Errors.
      std::lock_guard lock(mu_);
      metrics_ = std::move(got.metrics);
    }
    if (debug) {
      JobLog()
          .WithFields(LogFields())
          .With("collected-metrics-count", count)
          .Debug("collector run completed");
    }
  }

 private:
  const std::shared_ptr<plugin::Collector> collector_;
  // Only their count is used, in a log entry.
  const RequestedMetrics metricTypes_;
  // Guarded by mu_. Replaced as a whole by Run, not appended to.
  plugin::Metrics metrics_;
  // Kept with the job; the collector call does not take it.
  const std::shared_ptr<const core::cdata::ConfigDataTree> configDataTree_;
  const core::metric::TagsByNamespace tags_;
};

// A collector job whose metrics are already there: the batch goes in through the constructor and
// children read it through the inherited Metrics. Its Run must not be called, since there is
// nothing left to collect.
class streamingCollectorJob final : public collectorJob {
 public:
  using collectorJob::collectorJob;

  void Run() override { JobLog().WithFields(LogFields()).Fatal("should have never been called"); }
};

class processJob final : public coreJob {
 public:
  // Takes over the parent's deadline, so a whole chain of jobs shares the one set by its
  // collector. The base is initialized before the members, so parent is still valid when its
  // deadline is read and is moved only afterwards.
  processJob(std::shared_ptr<job> parent, std::string plugin_name,
             pkg::semverutil::Version plugin_version, core::ctypes::ConfigTable config,
             std::shared_ptr<plugin::Processor> processor, std::string task_id)
      : coreJob(std::move(plugin_name), std::move(plugin_version), std::move(task_id),
                jobType::kProcessor, parent->Deadline()),
        processor_(std::move(processor)),
        parentJob_(std::move(parent)),
        config_(std::move(config)) {}

  plugin::Metrics Metrics() const override {
    std::lock_guard lock(mu_);
    return metrics_;
  }

  void Run() override {
    const bool debug = JobLog().Enabled(log::Level::kDebug);
    if (debug) {
      // The configuration can hold secrets, so it goes into the log only in its redacted form; the
      // plugin gets the real one.
      JobLog()
          .WithFields(LogFields())
          .With("plugin-config", RedactedConfig(config_))
          .Debug("starting processor job");
    }
    // Takes the parent's metrics at this moment. If the parent has not run yet, a plain collector
    // or processor parent supplies an empty set. The parent's errors are not consulted.
    plugin::MetricsAndErrors got =
        processor_->ProcessMetrics(parentJob_->Metrics(), config_, TaskID(), Name(), Version());
    if (!got.errors.empty()) {
      JobLog()
          .WithFields(LogFields())
          .With("error", ErrorList(got.errors))
          .Error("processor job error");
      AddErrors(got.errors);
    }
    {
      std::lock_guard lock(mu_);
      // The parent's metrics stay untouched, so several children can work from the same input.
      metrics_ = std::move(got.metrics);
    }
    if (debug) JobLog().WithFields(LogFields()).Debug("processor run completed");
  }

 private:
  const std::shared_ptr<plugin::Processor> processor_;
  // Shared ownership keeps the parent, and through it every earlier job of the chain, alive until
  // this job is gone.
  const std::shared_ptr<job> parentJob_;
  plugin::Metrics metrics_;
  const core::ctypes::ConfigTable config_;
};

// The end of a chain: it hands the parent's metrics to the plugin and records only errors.
class publisherJob final : public coreJob {
 public:
  publisherJob(std::shared_ptr<job> parent, std::string plugin_name,
               pkg::semverutil::Version plugin_version, core::ctypes::ConfigTable config,
               std::shared_ptr<plugin::Publisher> publisher, std::string task_id)
      : coreJob(std::move(plugin_name), std::move(plugin_version), std::move(task_id),
                jobType::kPublisher, parent->Deadline()),
        parentJob_(std::move(parent)),
        publisher_(std::move(publisher)),
        config_(std::move(config)) {}

  // Publishing produces no metrics, so a job that had this one as its parent would receive none.
  plugin::Metrics Metrics() const override { return {}; }

  void Run() override {
    const bool debug = JobLog().Enabled(log::Level::kDebug);
    if (debug) {
      JobLog()
          .WithFields(LogFields())
          .With("plugin-config", RedactedConfig(config_))
          .Debug("starting publisher job");
    }
    // The plugin returns nothing but errors, so an empty list means success and there is no result
    // to store under the lock.
    std::vector<Error> errors =
        publisher_->PublishMetrics(parentJob_->Metrics(), config_, TaskID(), Name(), Version());
    if (!errors.empty()) {
      JobLog()
          .WithFields(LogFields())
          .With("error", ErrorList(errors))
          .Error("publisher job error");
      AddErrors(errors);
    }
    if (debug) JobLog().WithFields(LogFields()).Debug("publisher run completed");
  }

 private:
  const std::shared_ptr<job> parentJob_;
  const std::shared_ptr<plugin::Publisher> publisher_;
  const core::ctypes::ConfigTable config_;
};

}  // namespace

// The switch has no default, which lets the compiler warn about an enumerator without a case. The
// last return serves values outside the enumeration.
std::string_view TypeString(jobType t) {
  switch (t) {
    case jobType::kCollector:
      return "collector";
    case jobType::kPublisher:
      return "publisher";
    case jobType::kProcessor:
      return "processor";
  }
  return "unknown";
}

// The start time is taken when the job is made, not when Run begins, so it includes any wait in
// between.
coreJob::coreJob(std::string name, pkg::semverutil::Version version, std::string task_id,
                 jobType type, TimePoint deadline)
    : name_(std::move(name)),
      version_(std::move(version)),
      taskID_(std::move(task_id)),
      jtype_(type),
      deadline_(deadline),
      starttime_(pkg::chrono::Now()) {}

// Appends, so errors from several calls add up in the order they were reported.
void coreJob::AddErrors(const std::vector<Error>& errors) {
  std::lock_guard lock(mu_);
  errors_.insert(errors_.end(), errors.begin(), errors.end());
}

std::vector<Error> coreJob::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

// Takes mu_ through Errors, so call it without holding that lock. Each call gives a new snapshot,
// which is why errors added during Run show up in its closing entry.
log::Fields coreJob::LogFields() const {
  return log::Fields{
      {"function", "Run"},        {"task-id", taskID_},
      {"job-type", TypeString()}, {"job-errors", ErrorList(Errors())},
      {"plugin-name", name_},     {"plugin-version", version_.String()},
  };
}

// Builds a map for logging with one entry per configuration key and leaves the configuration
// itself unchanged.
value::Value RedactedConfig(const core::ctypes::ConfigTable& config) {
  value::Map out;
  out.reserve(config.size());
  for (const auto& [key, v] : config) {
    value::Value shown;
    // The key is tested before the type, so a secret is masked whether it is a string, a number or
    // a nested value.
    if (pkg::redact::IsSecretKey(key)) {
      shown = value::Value(pkg::redact::MaskValue());
    } else if (const auto* s = v.Get<core::ctypes::ConfigValueStr>()) {
      // A string under an ordinary key can still carry credentials inside a URL, so it goes
      // through the URL masking.
      shown = value::Value(pkg::redact::MaskURLs(s->Value));
    } else if (const auto* i = v.Get<core::ctypes::ConfigValueInt>()) {
      shown = value::Value(i->Value);
    } else if (const auto* f = v.Get<core::ctypes::ConfigValueFloat>()) {
      shown = value::Value(f->Value);
    } else if (const auto* b = v.Get<core::ctypes::ConfigValueBool>()) {
      shown = value::Value(b->Value);
    } else if (const auto* j = v.Get<core::ctypes::ConfigValueInterface>()) {
      // A missing inner value leaves the entry at the default Value, as does a type not handled
      // above; the key is still listed.
      if (j->Value) {
        // Masking comes before the conversion to JSON, while nested keys can still be told apart.
        // If the conversion fails, its error text is shown in place of the value.
        auto text = pkg::json::Marshal(pkg::redact::MaskSecrets(*j->Value));
        shown = value::Value(text ? *text : text.error().Text());
      }
    }
    out.emplace_back(value::Value(key), std::move(shown));
  }
  return value::Value(std::move(out));
}

std::shared_ptr<job> newCollectorJob(RequestedMetrics requested, std::chrono::nanoseconds deadline,
                                     std::shared_ptr<plugin::Collector> collector,
                                     std::shared_ptr<const core::cdata::ConfigDataTree> tree,
                                     std::string task_id, core::metric::TagsByNamespace tags,
                                     std::string name) {
  // Starts with no metrics; Run fills them in.
  return std::make_shared<collectorJob>(std::move(requested), plugin::Metrics{}, deadline,
                                        std::move(collector), std::move(tree), std::move(task_id),
                                        std::move(tags), std::move(name));
}

std::shared_ptr<job> newStreamCollectorJob(plugin::Metrics batch, std::chrono::nanoseconds deadline,
                                           std::shared_ptr<plugin::Collector> collector,
                                           std::shared_ptr<const core::cdata::ConfigDataTree> tree,
                                           std::string task_id, core::metric::TagsByNamespace tags,
                                           std::string name) {
  // The list of requested metrics stays empty because only Run uses it, and the batch takes the
  // place of a collection.
  return std::make_shared<streamingCollectorJob>(
      RequestedMetrics{}, std::move(batch), deadline, std::move(collector), std::move(tree),
      std::move(task_id), std::move(tags), std::move(name));
}

std::shared_ptr<job> newProcessJob(std::shared_ptr<job> parent, std::string plugin_name,
                                   pkg::semverutil::Version plugin_version,
                                   core::ctypes::ConfigTable config,
                                   std::shared_ptr<plugin::Processor> processor,
                                   std::string task_id) {
  // The parent must not be null, since the constructor reads its deadline at once. The same holds
  // for publisher jobs.
  return std::make_shared<processJob>(std::move(parent), std::move(plugin_name),
                                      std::move(plugin_version), std::move(config),
                                      std::move(processor), std::move(task_id));
}

std::shared_ptr<job> newPublishJob(std::shared_ptr<job> parent, std::string plugin_name,
                                   pkg::semverutil::Version plugin_version,
                                   core::ctypes::ConfigTable config,
                                   std::shared_ptr<plugin::Publisher> publisher,
                                   std::string task_id) {
  return std::make_shared<publisherJob>(std::move(parent), std::move(plugin_name),
                                        std::move(plugin_version), std::move(config),
                                        std::move(publisher), std::move(task_id));
}

}  // namespace zelk::scheduler
