// The metric of plugin control v2: what a collector plugin of API v2 sent, as the daemon hands it
// to the task scheduler. A plain record that is also the core metric view, so the scheduler's
// jobs and the publishers read it like any other metric.
//
//   auto m = std::make_shared<Metric>();
//   m->Namespace_ = core::metric::Namespace().AddStaticElements({"zelk", "cpu"});
//   m->Data_ = pkg::value::Value(0.5);
//   m->Tags_.Mutable()["host"] = "h1";
//   core::metric::Metric& view = *m;   // view.Version() is 0.0.0, view.Config() is null
//
// The fields are public: collect actions tag a metric in place (Tags_) before it is handed on.
// Metrics of one collect that carry the same tags share one table; Mutable() gives a metric a
// table of its own before it changes it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::control::v2::metric {

// A tag table that several metrics may share. Reading never copies; Mutable() copies the table
// first when another holder shares it. A shared table is never changed, so metrics sharing it may
// be read from several threads.
class SharedTags {
 public:
  using Tags = core::metric::Tags;

  SharedTags() = default;
  SharedTags(Tags tags) : table_(std::make_shared<Tags>(std::move(tags))) {}  // NOLINT
  SharedTags(std::initializer_list<Tags::value_type> tags) : table_(std::make_shared<Tags>(tags)) {}

  const Tags& get() const { return table_ ? *table_ : Empty(); }
  Tags::const_iterator begin() const { return get().begin(); }
  Tags::const_iterator end() const { return get().end(); }
  size_t size() const { return table_ ? table_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& at(const std::string& key) const { return get().at(key); }
  Tags::const_iterator find(const std::string& key) const { return get().find(key); }

  // The table to change, this holder's own.
  Tags& Mutable() {
    if (!table_) {
      table_ = std::make_shared<Tags>();
    } else if (table_.use_count() > 1) {
      table_ = std::make_shared<Tags>(*table_);
    }
    return *table_;
  }

  // Whether this holder has a table that no other holder shares.
  bool Owned() const { return table_ && table_.use_count() == 1; }
  // Whether both hold the same table (not merely equal ones).
  bool SharesWith(const SharedTags& other) const { return table_ == other.table_; }

 private:
  static const Tags& Empty() {
    static const Tags empty;
    return empty;
  }

  std::shared_ptr<Tags> table_;
};

class Metric final : public core::metric::Metric {
 public:
  core::metric::Namespace Namespace_;
  pkg::timefmt::TimePoint Timestamp_{};
  pkg::value::Value Data_;
  SharedTags Tags_;
  std::string Description_;
  std::string Unit_;

  // A v2 metric carries no configuration (null), the version 0.0.0 and the unset (zero) time as
  // its last advertised time.
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  pkg::value::Value Data() const override { return Data_; }
  std::string Description() const override { return Description_; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return pkg::timefmt::kZeroTime; }
  core::metric::Namespace Namespace() const override { return Namespace_; }
  core::metric::Tags Tags() const override { return Tags_.get(); }
  pkg::timefmt::TimePoint Timestamp() const override { return Timestamp_; }
  std::string Unit() const override { return Unit_; }
  pkg::semverutil::Version Version() const override { return {}; }
  const core::metric::Namespace* HeldNamespace() const override { return &Namespace_; }
  const core::metric::Tags* HeldTags() const override { return &Tags_.get(); }
};

}  // namespace zelk::control::v2::metric
