// The memcached collector's catalogue: every statistic it can report, under memcached/*endpoint,
// in the general, settings, items, slabs and connection groups, followed by the rest markers that
// admit statistics the catalogue does not name. Built once; read-only afterwards.
//
//   const MetricTree& stats = StatisticsTree();
//   stats.GetZelkMetrics({"memcached", "*"}, false);  // the 181 metric types
#pragma once

#include "plugins/zelk-plugin-collector-memcache/metrictree/metric_tree.h"

namespace zelk::plugins::memcache::metrics {

// The catalogue, built on first use and logged at debug level.
metrictree::MetricTree& StatisticsTree();

// A fresh catalogue.
metrictree::MetricTree BuildStatisticsTree();

}  // namespace zelk::plugins::memcache::metrics
