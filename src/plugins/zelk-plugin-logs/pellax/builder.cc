/*
 * Groups log lines into events by their tags and repairs their text so that it can go into a
 * protobuf string. WriteMetric turns a line's tags into a key and either appends to the unit filed
 * under it or opens a new one, keeping the totals behind Len and Bytes in step. Done copies the
 * units out, and Split halves one of them by messages.
 */
#include "plugins/zelk-plugin-logs/pellax/builder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pkg/stringutils/stringutils.h"
#include "plugins/zelk-plugin-logs/pellax/client.h"
#include "zelk-nvutils/maps/maps.h"

namespace zelk::plugins::logs::pellax {

namespace plugin = plugin_lib::v2::plugin;

namespace {
constexpr std::string_view kCollectorPluginTag = "collector_plugin";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The end of the valid UTF-8 run of `s` from `from`; ASCII is passed over eight bytes at a time.
size_t ValidPrefix(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size = 0;
    // A U+FFFD that really stands in the text decodes with size 3, so size 1 is what marks a bad
    // byte.
    if (pkg::stringutils::DecodeRune(s.substr(i), size) == 0xFFFD && size == 1) break;
    i += size;
  }
  return i;
}
}  // namespace

std::string ValidUTF8(std::string_view s) {
  size_t i = ValidPrefix(s, 0);
  if (i == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t from = 0;
  while (i < s.size()) {
    // For "a\xFF\xFE" then "b" the first pass writes "a" and a replacement, the second an empty
    // run and another; "b" follows after the loop.
    out.append(s.substr(from, i - from));
    out += kReplacement;
    from = i + 1;
    i = ValidPrefix(s, from);
  }
  out.append(s.substr(from));
  return out;
}

Result<> messageBuilderPellaxEvents::WriteMetric(plugin::Metric& metric) {
  const auto* line = std::get_if<std::string>(&metric.Value());
  if (line == nullptr) return Fail("invalid metric type");
  plugin::TagMap empty;
  plugin::TagMap* tags = metric.Tags();
  if (tags == nullptr) tags = &empty;
  // Taken out before the key is built, so lines that differ only in this tag share a group.
  tags->erase(std::string(kCollectorPluginTag));
  // The group key, as ToString(tags, "%s.%s", ",") writes it, without a format to read per line.
  std::vector<std::string> parts;
  parts.reserve(tags->size());
  size_t size = 0;
  for (const auto& [k, v] : *tags) {
    parts.push_back(k + "." + v);
    size += parts.back().size() + 1;
  }
  // Sorting makes the key independent of the order in which the table is walked.
  std::sort(parts.begin(), parts.end());
  std::string key;
  key.reserve(size);
  for (const auto& p : parts) {
    if (!key.empty()) key += ',';
    key += p;
  }
  if (auto it = msgs.find(key); it != msgs.end()) {
    it->second.Messages.push_back(ValidUTF8(*line));
    bytes_ += it->second.Messages.back().size() + messagebuilder::kLineOverhead;
    counter = std::max(counter, it->second.Messages.size());
    return {};
  }
  BatchContent c;
  auto ip = tags->find("ip_address");
  c.Source = ip != tags->end() ? ValidUTF8(ip->second) : "localhost";
  c.Messages.push_back(ValidUTF8(*line));
  // The key already holds these tags, so groups stay apart by them; erasing keeps them out of
  // c.Tags, but also changes the metric's own table.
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
  // A line "b" tagged file=b alone has the key "file.b" and counts 12 + 9 ("localhost") + 1 + 32 +
  // 128 = 182.
  bytes_ += 2 * key.size() + c.Source.size() + c.Messages.back().size() +
            messagebuilder::kLineOverhead + messagebuilder::kGroupOverhead;
  for (const auto& [k, v] : c.Metadata)
    bytes_ += k.size() + v.size() + messagebuilder::kLineOverhead;
  msgs.emplace(key, std::move(c));
  return {};
}

// The units are copies and msgs stays filled, so a second call returns the same lines again.
Result<std::vector<BatchContent>> messageBuilderPellaxEvents::Done() {
  std::vector<BatchContent> out;
  out.reserve(msgs.size());
  for (auto& [key, c] : msgs) out.push_back(c);
  return out;
}

std::vector<BatchContent> MessageBuilderPellaxEventsFactory::Split(const BatchContent& unit) const {
  if (unit.Messages.size() < 2) return {};
  // An odd count leaves the extra message in the second part: five become two and three.
  const auto half = unit.Messages.begin() + static_cast<std::ptrdiff_t>(unit.Messages.size() / 2);
  BatchContent first = unit;
  BatchContent second = unit;
  first.Messages.assign(unit.Messages.begin(), half);
  second.Messages.assign(half, unit.Messages.end());
  return {std::move(first), std::move(second)};
}

}  // namespace zelk::plugins::logs::pellax
