#include "plugins/zelk-plugin-collector-docker/v48/docker/config/config.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "pkg/json/bind.h"
#include "pkg/json/json.h"

namespace zelk::plugins::docker::config {
namespace {

namespace json = pkg::json;

const json::Record<ContainersListOpts>& ContainersListRecord() {
  static const auto* r = new json::Record<ContainersListOpts>(
      json::Record<ContainersListOpts>("ContainersListOpts")
          // Kept as written; read into FilterValues once decoding is done.
          .Field("filters",
                 [](const nlohmann::json& v, ContainersListOpts& out) -> Result<void> {
                   out.FilterValuesJSON.clear();
                   if (json::bind_detail::IsNull(v)) return {};
                   auto text = json::Marshal(v);
                   if (!text) return Unexpected(text.error());
                   out.FilterValuesJSON = std::move(*text);
                   return {};
                 })
          .Field("all_containers", &ContainersListOpts::AllContainers));
  return *r;
}

json::Codec<std::chrono::nanoseconds> NanosecondsCodec() {
  const json::Codec<int64_t> ints = json::IntCodec<int64_t>();
  return json::Codec<std::chrono::nanoseconds>(
      ints.type_name(), [ints](const nlohmann::json& v, std::chrono::nanoseconds& out,
                               json::DecodeState& st, std::string_view) {
        int64_t n = out.count();
        ints.Decode(v, n, st);
        out = std::chrono::nanoseconds(n);
      });
}

const json::Record<CollectorConfig>& CollectorConfigRecord() {
  static const auto* r = new json::Record<CollectorConfig>(
      json::Record<CollectorConfig>("CollectorConfig")
          .Field("endpoint", &CollectorConfig::Endpoint)
          .Field("procfs", &CollectorConfig::ProcFS)
          .Field("containers_list", &CollectorConfig::ContainersList, ContainersListRecord())
          .Field("stream_stats", &CollectorConfig::StreamStats)
          .Field("timeout", &CollectorConfig::Timeout, NanosecondsCodec()));
  return *r;
}

}  // namespace

Result<CollectorConfig> Parse(std::string_view raw) {
  CollectorConfig c;
  if (auto r = json::Decode(raw, c, CollectorConfigRecord()); !r) return Unexpected(r.error());
  auto filters = pkg::docker::ParseFilters(c.ContainersList.FilterValuesJSON);
  if (!filters) return Unexpected(filters.error());
  c.ContainersList.FilterValues = std::move(*filters);
  if (c.Timeout.count() <= 0) {
    return Failf("timeout must be greater than zero, got {} ns", c.Timeout.count());
  }
  return c;
}

}  // namespace zelk::plugins::docker::config
