/*
 * Turns the "endpoints" setting into a list of servers, queries them in order and merges their
 * metrics into one answer. CollectMetrics parses the setting with getConfig, creates a client per
 * server and converts the trees it returns. A bad setting fails the whole call, whereas a server's
 * failure is only logged. GetMetricTypes lists the metrics from the statistics tree without
 * contacting a server.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/memcached.h"

#include <memory>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/client/client.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/metrics/metrics.h"
#include "zelk-nvutils/strings/strings.h"

namespace zelk::plugins::memcache::memcached {

namespace {

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "memcached"); }

// Text made up only of the given characters gives an empty view; returning early keeps the length
// calculation from using npos.
std::string_view Trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

}  // namespace

// The line "Binary | h:1" gives the protocol "binary" and the address "h:1"; a line without a bar
// uses "text". Protocol names are not checked here, so "udp" is passed on as it stands.
Result<std::vector<endpointConfig>> getConfig(const plugin::Config& cfg) {
  auto text = cfg.GetString("endpoints");
  if (!text) return Unexpected(Errorf("missing endpoints: {}", text.error().Text()));
  std::vector<endpointConfig> out;
  for (const std::string& line : nvutils::strings::SplitEOLList(*text)) {
    // Only the first bar separates: "a|b|c" means protocol "a" and address "b|c".
    const size_t bar = line.find('|');
    if (bar == std::string::npos) {
      out.push_back({std::string(Trim(line, kWhiteSpace)), "text"});
      continue;
    }
    std::string protocol(Trim(std::string_view(line).substr(0, bar + 1), " |"));
    for (char& c : protocol) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back({std::string(Trim(std::string_view(line).substr(bar + 1), kWhiteSpace)),
                   std::move(protocol)});
  }
  return out;
}

Result<std::vector<plugin::Metric>> Memcached::CollectMetrics(
    std::vector<plugin::Metric> requested) {
  // Nothing requested: nothing to read, and no configuration to read it with.
  if (requested.empty()) return std::vector<plugin::Metric>{};
  // The configuration of the first requested metric applies to the whole call.
  auto endpoints = getConfig(requested[0].Config);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::vector<plugin::Metric> out;
  // Sized for one server's worth of metrics; the vector grows when several answer.
  out.reserve(requested.size());
  // Every client's connection stays open until the call returns.
  std::vector<std::unique_ptr<client::mcClient>> clients;
  const auto parser = std::make_shared<client::mcValueParser>();
  const pkg::log::Entry lg = Log();
  for (const endpointConfig& ep : *endpoints) {
    clients.push_back(client::NewMcClient(ep.address, ep.protocol, parser, requested));
    auto [trees, err] = clients.back()->All();
    // No early exit here: trees that came back along with an error are still converted, and the
    // next server still gets its turn.
    if (err) {
      lg.WithError(*err)
          .With("address", ep.address)
          .With("protocol", ep.protocol)
          .Error("Could not gather metrics");
    }
    for (auto& tree : trees) {
      auto metrics = tree.GetZelkMetrics({"memcached", "*"}, true);
      if (!metrics) continue;
      for (auto& m : *metrics) out.push_back(std::move(m));
    }
  }
  lg.With("count", uint64_t{out.size()}).Debug("Collected metrics");
  return out;
}

Result<plugin::ConfigPolicy> Memcached::GetConfigPolicy() {
  plugin::ConfigPolicy policy = plugin::NewConfigPolicy();
  if (auto r = policy.AddNewStringRule({"memcached"}, "endpoints", true); !r) {
    return std::unexpected(r.error());
  }
  return policy;
}

Result<std::vector<plugin::Metric>> Memcached::GetMetricTypes(plugin::Config) {
  auto types = metrics::StatisticsTree().GetZelkMetrics({"memcached", "*"}, false);
  // A failed lookup is answered with an empty list, not an error.
  if (!types) return std::vector<plugin::Metric>{};
  return std::move(*types);
}

}  // namespace zelk::plugins::memcache::memcached
