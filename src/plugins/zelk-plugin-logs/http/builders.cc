/*
 * Groups log lines by their tags and renders each group as one unit to send, as plain text or as a
 * JSON array. In both builders WriteMetric checks the value, takes the group key, which also
 * strips the collector's tag from the metric, and appends the finished line to that group. Done
 * then walks the groups in key order and joins their lines. The line and byte figures are kept up
 * to date on each write, so reading them costs nothing.
 */
#include "plugins/zelk-plugin-logs/http/builders.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/json/writer.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::plugins::logs::http {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Points into the metric, so it must not outlive it; null when the value is not a string.
const std::string* LineOf(const plugin::Metric& metric) {
  return std::get_if<std::string>(&metric.Value());
}

void DropCollectorTag(plugin::Metric& metric) {
  const plugin::Metric& view = metric;
  // Looks through the const view first, so the mutable tags are asked for just when there is
  // something to erase.
  if (const auto* tags = view.Tags(); tags != nullptr && tags->contains(kCollectorPluginTag)) {
    metric.Tags()->erase(std::string(kCollectorPluginTag));
  }
}

}  // namespace

std::string GroupKey(plugin::Metric& metric) {
  DropCollectorTag(metric);
  const plugin::Metric& view = metric;
  std::vector<std::string> parts;
  if (const auto* tags = view.Tags()) {
    for (const auto& [k, v] : *tags) parts.push_back(k + "." + v);
  }
  // Sorting makes the key independent of tag order. Whole "name.value" strings are compared, so
  // {a=1, a-b=2} gives "a-b.2,a.1", because "-" sorts before ".".
  std::sort(parts.begin(), parts.end());
  return Join(parts, ",");
}

// "file./var/log/app.log" becomes "file.varlogapp.log". Groups are kept by the raw key, so two of
// them may share a route and still be separate units.
std::string CleanRoute(std::string_view key) {
  std::string out;
  for (char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == ',') {
      out += c;
    }
  }
  return out;
}

std::vector<BatchContent> MessageBuilderTextFactory::Split(const BatchContent& unit) const {
  const size_t breaks = static_cast<size_t>(std::count(unit.Data.begin(), unit.Data.end(), '\n'));
  if (breaks == 0) return {};
  size_t at = std::string::npos;
  // npos + 1 wraps to 0, so the first search starts at the beginning. With 4 line feeds the loop
  // runs 3 times and stops at the third: 3 lines go first, 2 second. For one or more line feeds,
  // breaks / 2 + 1 never exceeds their number, so a match is found.
  for (size_t seen = 0; seen <= breaks / 2; ++seen) at = unit.Data.find('\n', at + 1);
  BatchContent first = unit;
  BatchContent second = unit;
  first.Data = unit.Data.substr(0, at);
  // Skips the line feed itself, which belongs to neither half.
  second.Data = unit.Data.substr(at + 1);
  return {std::move(first), std::move(second)};
}

Result<> messageBuilderText::WriteMetric(plugin::Metric& metric) {
  const std::string* line = LineOf(metric);
  // Checked before GroupKey, so a refused metric keeps its tags and the builder stays unchanged.
  if (line == nullptr) return Fail("invalid metric type");
  std::string key = GroupKey(metric);
  auto [it, added] = mls.try_emplace(key);
  // A group's key is counted once, when its first line arrives.
  if (added) bytes_ += key.size() + messagebuilder::kGroupOverhead;
  auto& group = it->second;
  if (prefixWithTags && !key.empty()) {
    group.push_back("[" + key + "] " + *line);
  } else {
    group.push_back(*line);
  }
  bytes_ += group.back().size() + messagebuilder::kLineOverhead;
  // The size of the largest group, not the total: groups of 2, 1 and 1 lines give 2.
  counter = std::max(counter, group.size());
  return {};
}

Result<std::vector<BatchContent>> messageBuilderText::Done() {
  std::vector<BatchContent> out;
  for (const auto& [key, lines] : mls) {
    BatchContent c;
    c.Data = Join(lines, "\n");
    if (routeTags) c.Route = "tag/" + CleanRoute(key);
    out.push_back(std::move(c));
  }
  return out;
}

Result<> messageBuilderJSONWrapper::WriteMetric(plugin::Metric& metric) {
  const std::string* line = LineOf(metric);
  if (line == nullptr) return Fail("invalid metric type");
  // Must run before the tags are read below, or the collector's tag would end up in the entry.
  std::string key = GroupKey(metric);
  const plugin::Metric& view = metric;
  std::vector<std::string> members;
  if (const auto* tags = view.Tags()) {
    for (const auto& [k, v] : *tags) {
      std::string m;
      pkg::json::Writer::AppendString(m, k);
      m += ":";
      pkg::json::Writer::AppendString(m, v);
      members.push_back(std::move(m));
    }
  }
  // Gives the members a fixed order whatever order the tags come in.
  std::sort(members.begin(), members.end());
  std::string entry = "{\"timestamp\":\"";
  entry += pkg::timefmt::FormatRFC3339(metric.Timestamp(), pkg::timefmt::Zone::kLocal);
  entry += "\", \"tags\":{" + Join(members, ",") + "}, \"message\":";
  if (nlohmann::json::accept(*line)) {
    entry += *line;
  } else {
    pkg::json::Writer::AppendString(entry, *line);
  }
  entry += "}";
  auto [it, added] = mls.try_emplace(key);
  if (added) bytes_ += key.size() + messagebuilder::kGroupOverhead;
  auto& group = it->second;
  // The size has to be read before the move on the next line, which leaves `entry` unspecified.
  bytes_ += entry.size() + messagebuilder::kLineOverhead;
  group.push_back(std::move(entry));
  counter = std::max(counter, group.size());
  return {};
}

Result<std::vector<BatchContent>> messageBuilderJSONWrapper::Done() {
  std::vector<BatchContent> out;
  for (const auto& [key, lines] : mls) {
    BatchContent c;
    c.Data = "[";
    c.Data += Join(lines, ",");
    c.Data += ']';
    if (routeTags) c.Route = "tag/" + key;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zelk::plugins::logs::http
