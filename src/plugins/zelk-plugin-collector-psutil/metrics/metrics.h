// What the metric families of nvsystem add with every metric, made once instead of per metric:
// the modifiers of a metric's kind and unit, shared by the whole process, and a metric's
// namespace built in place in one text that keeps its room.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zelk-plugin-lib/v2/plugin/metric.h"

namespace zelk::plugins::psutil {

namespace plugin = plugin_lib::v2::plugin;

// The modifiers the families add to every metric, made once for the process and shared (a
// modifier only reads itself): the metric's kind, and its unit ("%", "B" and "ms" are made once;
// another unit is made on each call).
const plugin::Modifier& gaugeType();
const plugin::Modifier& sumType();
plugin::Modifier unitOf(std::string_view unit);

// A metric's namespace built in place: the family's prefix, then one suffix at a time, in one
// text that keeps its room from one metric to the next.
//
//   metricName name("/system/mem");
//   ctx->AddMetric(name.With("/total"), m.total, {gaugeType(), unitOf("B")});
class metricName {
 public:
  explicit metricName(std::string_view prefix) : text_(prefix), prefix_(prefix.size()) {
    text_.reserve(prefix_ + 32);
  }
  std::string_view With(std::string_view suffix) {
    text_.resize(prefix_);
    text_ += suffix;
    return text_;
  }

 private:
  std::string text_;
  size_t prefix_;
};

}  // namespace zelk::plugins::psutil
