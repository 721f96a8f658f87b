/*
 * Reports network counters three ways: per interface under a name that holds the interface, per
 * interface under the bare prefix, and as totals under "/all". netIOCounters reads both sets of
 * counters, settles the timer, looks up each interface's tags and passes everything to
 * addNetIOMetrics. One table drives collection, definitions and examples, so a new row reaches all
 * of them.
 */
#include "plugins/zelk-plugin-collector-psutil/network.h"

#include <fmt/format.h>

#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::psutil {
namespace {

constexpr char kPrefix[] = "/system/net";

struct netMetric {
  const char* suffix;
  // A pointer to the counter's field, which lets one loop read each metric from any
  // NetIOCountersStat.
  uint64_t hoststat::NetIOCountersStat::*value;
  const char* unit;
  const char* description;
};

// In the order of addition.
constexpr netMetric kMetrics[] = {
    {"/bytes/tx", &hoststat::NetIOCountersStat::bytes_sent, "B", "The total number of sent bytes"},
    {"/bytes/rx", &hoststat::NetIOCountersStat::bytes_recv, "B",
     "The total number of received bytes"},
    {"/packets/tx", &hoststat::NetIOCountersStat::packets_sent, "",
     "The total number of sent packets"},
    {"/packets/rx", &hoststat::NetIOCountersStat::packets_recv, "",
     "The total number of received packets"},
    {"/errors/tx", &hoststat::NetIOCountersStat::errout, "",
     "The total number of errors while sending"},
    {"/errors/rx", &hoststat::NetIOCountersStat::errin, "",
     "The total number of errors while receiving"},
    {"/drop/tx", &hoststat::NetIOCountersStat::dropout, "",
     "The total number of outgoing packets which were dropped"},
    {"/drop/rx", &hoststat::NetIOCountersStat::dropin, "",
     "The total number of incoming packets which were dropped"},
};

// The tails of the three definition prefixes after "/system/net".
constexpr const char* kDefinitionTails[] = {"/interface/[interface]", "/all", ""};

std::vector<std::string> metricsUnder(std::string_view tail) {
  std::vector<std::string> out;
  // The tail "/all" gives "/system/net/all/bytes/tx"; an empty tail gives "/system/net/bytes/tx".
  for (const netMetric& m : kMetrics) out.push_back(fmt::format("{}{}{}", kPrefix, tail, m.suffix));
  return out;
}

}  // namespace

Result<plugin::TagMap> getInterfaceConfiguration(const hoststat::Reader& reader,
                                                 const std::string& name) {
  auto iface = reader.InterfaceByName(name);
  if (!iface) return Unexpected(iface.error());
  std::string addr;
  for (const uint8_t b : iface->hardware_addr) {
    // The separator goes before each byte but the first: 0, 26, 43 become "00:1a:2b". An interface
    // without a hardware address gets an empty tag value.
    if (!addr.empty()) addr += ':';
    addr += fmt::format("{:02x}", b);
  }
  return plugin::TagMap{
      {"hardware_addr", addr}, {"mtu", std::to_string(iface->mtu)}, {"interface", iface->name}};
}

Result<void> netIOCounters(const sources& src, const std::shared_ptr<plugin::CollectContext>& ctx,
                           familyTimer& timer) {
  tookLog took("netIOCounters");
  if (!ctx->ShouldProcess(kPrefix)) return {};
  // The totals and the per-interface counters come from two separate reads, so traffic in between
  // can keep the sums from matching exactly.
  auto all = src.reader->NetIOCounters(false, timer.deadline);
  auto each = src.reader->NetIOCounters(true, timer.deadline);
  // Checked before either result's error, so the time-out takes precedence over a failed read.
  if (!timer.Settle()) return Fail("Timeout gathering Network IO stats");
  if (!all) return Unexpected(all.error());
  if (!each) return Unexpected(each.error());
  for (const hoststat::NetIOCountersStat& c : *each) {
    auto tags = getInterfaceConfiguration(*src.reader, c.name);
    if (!tags) {
      // An interface can vanish between the counter read and this lookup; that case alone is
      // skipped, and any other lookup error is returned.
      if (!tags.error().Is(hoststat::NotFound())) return Unexpected(tags.error());
      logger()
          .With("interface", c.name)
          .WithError(tags.error())
          .Debug("Skipping network interface that no longer exists");
      continue;
    }
    // One table for both prefixes of the interface.
    const plugin::Modifier tagged = plugin::MetricTags(std::move(*tags));
    // For eth0 the names begin "/system/net/interface/[interface=eth0]".
    addNetIOMetrics(*ctx, fmt::format("{}/interface/[interface={}]", kPrefix, c.name), tagged, c);
    // Here the interfaces share the same names, such as "/system/net/bytes/tx", and only the tags
    // tell them apart.
    addNetIOMetrics(*ctx, kPrefix, tagged, c);
  }
  // An empty tag set lets the totals go through the same function as the interfaces.
  static const plugin::Modifier kNoTags = plugin::MetricTags(plugin::TagMap{});
  for (const hoststat::NetIOCountersStat& c : *all) {
    addNetIOMetrics(*ctx, fmt::format("{}/all", kPrefix), kNoTags, c);
  }
  return {};
}

void addNetIOMetrics(plugin::CollectContext& ctx, const std::string& prefix,
                     const plugin::Modifier& tags, const hoststat::NetIOCountersStat& c) {
  metricName name(prefix);
  for (const netMetric& m : kMetrics) {
    // Built anew for each metric because the list is moved into AddMetric; the room is for tags,
    // kind and an optional unit.
    plugin::Modifiers mods;
    mods.reserve(3);
    mods.push_back(tags);
    mods.push_back(sumType());
    if (*m.unit != '\0') mods.push_back(unitOf(m.unit));
    (void)ctx.AddMetric(name.With(m.suffix), c.*m.value, std::move(mods));
  }
}

void netIOMetricDefinition(plugin::CollectorDefinition& def) {
  for (const std::string_view tail : kDefinitionTails) {
    const std::string prefix = fmt::format("/{}/{}{}", "system", "net", tail);
    // Of the three tails only the interface one contains a bracket, so one group is defined, ahead
    // of the metrics under it.
    if (tail.find('[') != std::string_view::npos) def.DefineGroup(prefix, "Network interface");
    for (const netMetric& m : kMetrics) {
      def.DefineMetric(prefix + m.suffix, m.unit, false, m.description);
    }
  }
}

std::vector<std::string> netExampleMetrics() { return metricsUnder("/all"); }
// The names under the bare prefix, which netIOCounters adds once per interface.
std::vector<std::string> netCompatibilityExampleMetrics() { return metricsUnder(""); }
std::vector<std::string> netOptionalExampleMetrics() {
  return metricsUnder("/interface/[interface]");
}

}  // namespace zelk::plugins::psutil
