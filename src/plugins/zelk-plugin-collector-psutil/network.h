// The network family: the cumulative traffic, error and drop counters of every interface and of
// all interfaces together. Each interface's counters are reported twice, under its own element
// and under the plain "/system/net" prefix that older task definitions ask for, both tagged with
// the interface's configuration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/zelk-plugin-collector-psutil/family.h"

namespace zelk::plugins::psutil {

// "/system/net/interface/[interface=<name>]", "/system/net" and "/system/net/all". Errors: a
// reader's, an interface lookup's, "Timeout gathering Network IO stats". An interface that is gone
// by the time it is looked up (a container's veth pair, say) is skipped with a debug line; the
// others and the sums are still reported.
Result<void> netIOCounters(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                           familyTimer& timer);
// Adds the eight metrics of one counters record under `prefix`, each with the tags modifier
// `tags` (one table, which the interface's two prefixes share).
void addNetIOMetrics(plugin::CollectContext& ctx, const std::string& prefix,
                     const plugin::Modifier& tags, const hoststat::NetIOCountersStat& c);
// The tags "hardware_addr" (lower-case hexadecimal bytes joined by ":", empty when the interface
// has no address), "mtu" and "interface" of the interface called `name`.
Result<plugin::TagMap> getInterfaceConfiguration(const hoststat::Reader& reader,
                                                 const std::string& name);
void netIOMetricDefinition(plugin::CollectorDefinition& def);
// "/system/net/all" metrics, the eight kept for older tasks and the eight per interface.
std::vector<std::string> netExampleMetrics();
std::vector<std::string> netCompatibilityExampleMetrics();
std::vector<std::string> netOptionalExampleMetrics();

}  // namespace zelk::plugins::psutil
