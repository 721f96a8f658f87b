/*
 * Turns metrics, configuration tables and subscribed plugins into generic value trees that can be
 * printed, for instance in debug logs. The list functions call the single-item ones, and both
 * metrics and plugins go through DescribeConfig, so the masking of secret settings happens in one
 * place. Nothing here changes its input. Missing items become empty values instead of failing.
 */
#include "control/v1/control_util.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/redact/redact.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::control::v1 {

namespace {

using pkg::value::Field;
using pkg::value::Record;
using pkg::value::Value;

Value ConfigItem(const core::ctypes::ConfigValue& v) {
  return std::visit(
      [](const auto& kind) -> Value {
        using K = std::decay_t<decltype(kind)>;
        // The JSON kind is held through a pointer, so it is written out as text, with "null"
        // standing for an absent value. The other kinds are passed on with their own type.
        if constexpr (std::is_same_v<K, core::ctypes::ConfigValueInterface>) {
          return Value(kind.Value ? kind.Value->dump() : std::string("null"));
        } else {
          return Value(kind.Value);
        }
      },
      v.variant());
}

Value TimeValue(pkg::timefmt::TimePoint t) {
  return Value::Stringer(pkg::timefmt::FormatRFC3339Nano(t), "time.Time");
}

}  // namespace

// Whether a value is masked depends on its key, and a masked value is replaced before it enters
// the tree. Settings printed by another route would bypass this.
Value DescribeConfig(const core::cdata::ConfigDataNode* node) {
  if (node == nullptr) return Value();
  pkg::value::Map items;
  for (const auto& [key, v] : node->TableCopy()) {
    items.emplace_back(Value(key), pkg::redact::IsSecretKey(key) ? Value(pkg::redact::MaskValue())
                                                                 : ConfigItem(v));
  }
  return Value(Record{.type_name = "cdata.ConfigDataNode",
                      .fields = {Field{"table", Value(std::move(items))}},
                      .pointer = true});
}

Value DescribeMetric(const core::metric::Metric& m) {
  pkg::value::Map tags;
  for (const auto& [k, v] : m.Tags()) tags.emplace_back(Value(k), Value(v));
  // Keeps the node alive while DescribeConfig reads it through a raw pointer. A metric without
  // configuration yields a null pointer, which is accepted there.
  const auto config = m.Config();
  return Value(Record{
      .type_name = "core.Metric",
      .fields = {Field{"Namespace", Value(m.Namespace().String())},
                 Field{"Version", Value::Stringer(m.Version().String(), "*semver.Version")},
                 Field{"Config", DescribeConfig(config.get())}, Field{"Data", m.Data()},
                 Field{"Tags", Value(std::move(tags))},
                 Field{"Timestamp", TimeValue(m.Timestamp())},
                 Field{"LastAdvertisedTime", TimeValue(m.LastAdvertisedTime())},
                 Field{"Unit", Value(m.Unit())}, Field{"Description", Value(m.Description())}}});
}

// A null metric still takes a place in the list, so positions match the input.
Value DescribeMetrics(const std::vector<std::shared_ptr<core::metric::Metric>>& ms) {
  pkg::value::List out;
  for (const auto& m : ms) out.push_back(m ? DescribeMetric(*m) : Value());
  return Value(std::move(out));
}

Value DescribePlugin(const core::SubscribedPlugin& p) {
  const auto config = p.Config();
  return Value(
      Record{.type_name = "control.subscribedPlugin",
             .fields = {Field{"typeName", Value(p.TypeName())}, Field{"name", Value(p.Name())},
                        Field{"version", Value::Stringer(p.Version().String(), "*semver.Version")},
                        Field{"config", DescribeConfig(config.get())}},
             .pointer = true});
}

Value DescribePlugins(const core::SubscribedPlugins& ps) {
  pkg::value::List out;
  for (const auto& p : ps) out.push_back(p ? DescribePlugin(*p) : Value());
  return Value(std::move(out));
}

}  // namespace zelk::control::v1
