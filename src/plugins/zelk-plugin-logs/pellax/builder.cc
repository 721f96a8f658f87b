#include "plugins/zelk-plugin-logs/pellax/builder.h"

#include <algorithm>
#include <utility>

#include "pkg/stringutils/stringutils.h"
#include "plugins/zelk-plugin-logs/pellax/client.h"
#include "zelk-nvutils/maps/maps.h"

namespace zelk::plugins::logs::pellax {

namespace plugin = plugin_lib::v2::plugin;

namespace {
constexpr std::string_view kCollectorPluginTag = "collector_plugin";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 0;
    const char32_t r = pkg::stringutils::DecodeRune(s.substr(i), size);
    if (r == 0xFFFD && size == 1) {
      out += kReplacement;
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

Result<> messageBuilderPellaxEvents::WriteMetric(plugin::Metric& metric) {
  const auto* line = std::get_if<std::string>(&metric.Value());
  if (line == nullptr) return Fail("invalid metric type");
  plugin::TagMap empty;
  plugin::TagMap* tags = metric.Tags();
  if (tags == nullptr) tags = &empty;
  tags->erase(std::string(kCollectorPluginTag));
  const std::string key = nvutils::maps::ToString(*tags, "%s.%s", ",");
  if (auto it = msgs.find(key); it != msgs.end()) {
    it->second.Messages.push_back(ValidUTF8(*line));
    counter = std::max(counter, it->second.Messages.size());
    return {};
  }
  BatchContent c;
  auto ip = tags->find("ip_address");
  c.Source = ip != tags->end() ? ValidUTF8(ip->second) : "localhost";
  c.Messages.push_back(ValidUTF8(*line));
  for (std::string_view name : kMetadataTags) {
    auto it = tags->find(name);
    if (it == tags->end()) continue;
    c.Metadata[std::string(name)] = it->second;
    tags->erase(it);
  }
  for (const std::string& t : nvutils::maps::ToSlice(*tags, "%s.%s")) {
    c.Tags.push_back(ValidUTF8(t));
  }
  counter = std::max<size_t>(counter, 1);
  msgs.emplace(key, std::move(c));
  return {};
}

Result<std::vector<BatchContent>> messageBuilderPellaxEvents::Done() {
  std::vector<BatchContent> out;
  out.reserve(msgs.size());
  for (auto& [key, c] : msgs) out.push_back(c);
  return out;
}

}  // namespace zelk::plugins::logs::pellax
