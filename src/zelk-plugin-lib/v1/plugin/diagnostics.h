// The diagnostic report a collector prints when a person runs it without a launch argument: the
// runtime details, the configuration policy as a table with warnings about required settings the
// configuration lacks, the metric catalogue and one real collection, each section followed by the
// time it took.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v1/plugin/config.h"
#include "zelk-plugin-lib/v1/plugin/meta.h"
#include "zelk-plugin-lib/v1/plugin/plugin.h"

namespace zelk::plugin_lib::v1::plugin {

using Printer = std::function<void(std::string_view)>;

// Prints the report with `out`. An error ends it early (the sections before it stay printed, the
// closing text does not) and is returned unprinted; the final timing line comes in every case.
Result<void> ShowDiagnostics(Collector& plugin, const Config& cfg, const Meta& meta,
                             const Printer& out);

// Aligns tab-separated cells into columns as wide as their widest cell plus one, rounded up to a
// multiple of 8 and filled with tabs. The text after a line's last tab is not aligned.
std::string AlignColumns(std::string_view text);

// A float in plain decimal ("1000000", "0.0000001", "+Inf"); the short form is ShortFloat of
// metric.h.
std::string PlainFloat(double f);

}  // namespace zelk::plugin_lib::v1::plugin
