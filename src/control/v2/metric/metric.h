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
//
// A metric that a collector in this process handed over as plugin library v2's record shares that
// record's namespace elements (ShareElements) instead of copying their texts; its Namespace_ is
// then empty, and the core namespace the views hand out is built from the shared elements when a
// reader asks for it.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/metric/metric.h"
#include "core/metric/namespace.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v2/internal/types.h"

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
  using LibraryElements = plugin_lib::v2::internal::NamespaceElements;

  Metric() = default;
  // Copies and moves carry every field, the shared elements included.
  Metric(const Metric& other)
      : Namespace_(other.Namespace_),
        Timestamp_(other.Timestamp_),
        Data_(other.Data_),
        Tags_(other.Tags_),
        Description_(other.Description_),
        Unit_(other.Unit_),
        elements_(other.elements_) {}
  Metric(Metric&& other) noexcept
      : Namespace_(std::move(other.Namespace_)),
        Timestamp_(other.Timestamp_),
        Data_(std::move(other.Data_)),
        Tags_(std::move(other.Tags_)),
        Description_(std::move(other.Description_)),
        Unit_(std::move(other.Unit_)),
        elements_(std::move(other.elements_)) {
    other.DropBuilt();
  }
  Metric& operator=(const Metric& other) {
    if (this != &other) *this = Metric(other);
    return *this;
  }
  Metric& operator=(Metric&& other) noexcept {
    if (this != &other) {
      Namespace_ = std::move(other.Namespace_);
      Timestamp_ = other.Timestamp_;
      Data_ = std::move(other.Data_);
      Tags_ = std::move(other.Tags_);
      Description_ = std::move(other.Description_);
      Unit_ = std::move(other.Unit_);
      elements_ = std::move(other.elements_);
      DropBuilt();
      other.DropBuilt();
    }
    return *this;
  }
  ~Metric() override { DropBuilt(); }

  // The metric's namespace when it holds the daemon's own elements; empty when it shares a
  // library record's (SharedElements), and then not read.
  core::metric::Namespace Namespace_;
  pkg::timefmt::TimePoint Timestamp_{};
  pkg::value::Value Data_;
  SharedTags Tags_;
  std::string Description_;
  std::string Unit_;

  // Makes the metric's namespace the elements of a library record, shared with it; they never
  // change while the metric holds them. Namespace_ is cleared. Empty elements let the shared
  // ones go, and Namespace_ is the metric's namespace again.
  void ShareElements(LibraryElements elements) {
    Namespace_ = core::metric::Namespace();
    elements_ = std::move(elements);
    DropBuilt();
  }
  // The library elements the metric shares; empty when it holds its own (Namespace_).
  const LibraryElements& SharedElements() const {
    static const LibraryElements none;
    return Namespace_.empty() ? elements_ : none;
  }

  // A v2 metric carries no configuration (null), the version 0.0.0 and the unset (zero) time as
  // its last advertised time.
  std::shared_ptr<core::cdata::ConfigDataNode> Config() const override { return nullptr; }
  pkg::value::Value Data() const override { return Data_; }
  std::string Description() const override { return Description_; }
  pkg::timefmt::TimePoint LastAdvertisedTime() const override { return pkg::timefmt::kZeroTime; }
  core::metric::Namespace Namespace() const override {
    if (!Namespace_.empty() || elements_.empty()) return Namespace_;
    if (const auto* built = built_.load(std::memory_order_acquire)) return *built;
    return Build(elements_);
  }
  core::metric::Tags Tags() const override { return Tags_.get(); }
  pkg::timefmt::TimePoint Timestamp() const override { return Timestamp_; }
  std::string Unit() const override { return Unit_; }
  pkg::semverutil::Version Version() const override { return {}; }
  // For shared elements, a namespace built from them on the first call, kept with the metric;
  // readers on several threads may ask at once.
  const core::metric::Namespace* HeldNamespace() const override {
    if (!Namespace_.empty() || elements_.empty()) return &Namespace_;
    const core::metric::Namespace* built = built_.load(std::memory_order_acquire);
    if (built == nullptr) {
      auto* made = new core::metric::Namespace(Build(elements_));
      if (built_.compare_exchange_strong(built, made, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        built = made;
      } else {
        delete made;  // another reader built it first
      }
    }
    return built;
  }
  const core::metric::Tags* HeldTags() const override { return &Tags_.get(); }

 private:
  static core::metric::Namespace Build(const LibraryElements& elements) {
    std::vector<core::metric::NamespaceElement> out;
    out.reserve(elements.size());
    for (const auto& e : elements) {
      out.push_back(core::metric::NamespaceElement{
          .Value = e.Value_, .Description = e.Description_, .Name = e.Name_});
    }
    return core::metric::Namespace(std::move(out));
  }
  void DropBuilt() noexcept { delete built_.exchange(nullptr, std::memory_order_acq_rel); }

  LibraryElements elements_;
  // The namespace HeldNamespace built from elements_, or null.
  mutable std::atomic<const core::metric::Namespace*> built_{nullptr};
};

}  // namespace zelk::control::v2::metric
