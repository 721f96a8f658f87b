/*
 * Builds the modifier objects behind the factory functions; each stores its argument and, when
 * applied, passes it to one setter of the metric. FixedTagTable looks inside a modifier so that a
 * caller can share its tag table instead of copying the tags.
 */
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

#include <typeinfo>
#include <utility>

#include "zelk-plugin-lib/v2/plugin/modifier_tables.h"

namespace zelk::plugin_lib::v2::plugin {
namespace {

class metricTags final : public MetricModifier {
 public:
  // `fixed` may be true only when no one outside holds a mutable pointer to the table, since
  // FixedTagTable hands it out for sharing.
  metricTags(std::shared_ptr<const TagMap> tags, bool fixed)
      : tags(std::move(tags)), fixed(fixed) {}
  void UpdateMetric(MetricSetter& metric) const override { metric.AddTags(*tags); }

  std::shared_ptr<const TagMap> tags;
  // The table is the modifier's own: no one else can change it.
  bool fixed;
};

class metricUnit final : public MetricModifier {
 public:
  explicit metricUnit(std::string unit) : unit(std::move(unit)) {}
  void UpdateMetric(MetricSetter& metric) const override { metric.SetUnit(unit); }

  std::string unit;
};

class metricType final : public MetricModifier {
 public:
  explicit metricType(MetricType type) : type_(type) {}
  void UpdateMetric(MetricSetter& metric) const override { metric.SetType(type_); }

  MetricType type_;
};

}  // namespace

Modifier MetricTag(std::string key, std::string value) {
  // The TagMap argument selects the overload that owns its table, so a single tag also counts as
  // fixed.
  return MetricTags(TagMap{{std::move(key), std::move(value)}});
}

Modifier MetricTags(std::shared_ptr<const TagMap> tags) {
  // A null table becomes an empty one, because UpdateMetric dereferences the pointer unchecked.
  if (!tags) tags = std::make_shared<const TagMap>();
  return std::make_shared<metricTags>(std::move(tags), false);
}

Modifier MetricTags(TagMap tags) {
  return std::make_shared<metricTags>(std::make_shared<const TagMap>(std::move(tags)), true);
}

const std::shared_ptr<const TagMap>* FixedTagTable(const MetricModifier& modifier) {
  // A comparison of types, far cheaper than a dynamic cast on every metric added.
  if (typeid(modifier) != typeid(metricTags)) return nullptr;
  // The exact type match above makes this static_cast valid. The returned pointer points into the
  // modifier and is valid only while the modifier lives.
  const auto& tags = static_cast<const metricTags&>(modifier);
  return tags.fixed ? &tags.tags : nullptr;
}

Modifier MetricUnit(std::string unit) { return std::make_shared<metricUnit>(std::move(unit)); }

Modifier MetricTypeGauge() { return std::make_shared<metricType>(MetricType::kGauge); }

Modifier MetricTypeSum() { return std::make_shared<metricType>(MetricType::kSum); }

}  // namespace zelk::plugin_lib::v2::plugin
