#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-publisher-nuvalto/convert/rules.h"

namespace zelk::plugins::nuvalto::convert {

namespace {

using client::FieldValue;
using client::Measurement;
using client::MeasurementsBatch;
using client::TagList;
using pkg::log::Level;

constexpr std::string_view kUnitAttribute = "display_units_short";
constexpr std::string_view kRunningOnTag = "plugin_running_on";

template <typename T>
constexpr bool kIsNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Appends a tag in place, cleaned; SortTags puts the list in order afterwards.
void AddTag(TagList& tags, std::string_view name, std::string_view value) {
  auto& tag = tags.emplace_back();
  AppendCleanTagName(tag.first, name);
  AppendCleanTagValue(tag.second, value);
}

// Sorts tags added in precedence order (a later tag of the same name wins) and keeps one tag per
// name. Tags mostly come in order already, which costs one pass.
void SortTags(TagList& tags) {
  bool ordered = true;
  for (size_t i = 1; i < tags.size() && ordered; i++) ordered = tags[i - 1].first < tags[i].first;
  if (ordered) return;
  // A handful of tags: a stable insertion sort, without the buffer std::stable_sort takes.
  for (size_t i = 1; i < tags.size(); i++) {
    for (size_t j = i; j > 0 && tags[j].first < tags[j - 1].first; j--) {
      std::swap(tags[j], tags[j - 1]);
    }
  }
  // Of a run of equal names the last one was added last: keep it.
  size_t out = 0;
  for (size_t i = 0; i < tags.size(); i++) {
    if (i + 1 < tags.size() && tags[i].first == tags[i + 1].first) continue;
    if (out != i) tags[out] = std::move(tags[i]);
    out++;
  }
  tags.resize(out);
}

int64_t UnixSeconds(pkg::timefmt::TimePoint t) {
  if (pkg::timefmt::IsZero(t)) return pkg::timefmt::kZeroTimeUnixSeconds;
  constexpr int64_t kNanos = 1'000'000'000;
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / kNanos;
  if (ns % kNanos < 0) s--;
  return s;
}

// The timestamp rounded down to a whole multiple of `floor_seconds` counted from the zero time
// (0001-01-01T00:00:00Z), in Unix seconds; without a floor, just the whole seconds.
int64_t Bucket(pkg::timefmt::TimePoint t, int64_t floor_seconds) {
  int64_t s = UnixSeconds(t);
  if (floor_seconds <= 0) return s;
  // Every time a TimePoint holds lies at or after the zero time, so this is never negative.
  int64_t since_zero = s - pkg::timefmt::kZeroTimeUnixSeconds;
  return pkg::timefmt::kZeroTimeUnixSeconds + since_zero / floor_seconds * floor_seconds;
}

// The metric's value as the skip lines show it.
pkg::value::Value LogValue(const Datum& d) {
  return std::visit(
      [](const auto& v) -> pkg::value::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, pkg::timefmt::TimePoint>) {
          return pkg::value::Value::Stringer(
              pkg::timefmt::FormatRFC3339Nano(v, pkg::timefmt::Zone::kUTC), "time.Time");
        } else if constexpr (std::is_same_v<T, Bytes>) {
          pkg::value::List bytes;
          bytes.reserve(v.size());
          for (uint8_t b : v) bytes.emplace_back(b);
          return bytes;
        } else if constexpr (std::is_same_v<T, OtherValue>) {
          return pkg::value::Value::Stringer(v.text);
        } else {
          return pkg::value::Value(v);
        }
      },
      d);
}

void LogSkip(Level level, std::string_view message, std::string_view name, const Datum& d) {
  auto logger = pkg::log::Default();
  if (!logger->Enabled(level)) return;
  pkg::log::Entry(std::move(logger))
      .With("name", std::string(name))
      .With("value", LogValue(d))
      .Log(level, message);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A JSON value as a measurement field: numbers as float64, null as unset, anything else copied
// as JSON.
FieldValue JsonField(const nlohmann::json& v) {
  if (v.is_null()) return {};
  if (v.is_number()) return v.get<double>();
  auto text = pkg::json::Marshal(v);
  if (!text) return {};
  return client::RawJSON{std::move(*text)};
}

// getFloat of a JSON value's plain text form: a number is itself, a text is read, anything else
// (true, <nil>, [1 2], map[...]) reads as no float.
Result<double> JsonFloat(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return getFloat(v.get_ref<const std::string&>());
  return Fail(fmt::format("parsing {}: invalid syntax", pkg::json::KindName(v)));
}

// The parts of one metric's name and tags (in precedence order, unsorted), built into the
// measurement in place.
void ConvertNamespaceInto(std::span<const NamespaceElement* const> elements, std::string& name,
                          TagList& tags) {
  bool first = true;
  for (const NamespaceElement* e : elements) {
    if (e->IsDynamic()) {
      AddTag(tags, e->Name(), e->Value());
      continue;
    }
    if (!first) name.push_back('.');
    first = false;
    AppendCleanName(name, e->Value());
  }
}

// A metric's value as a measurement value; false when the metric is skipped.
bool SetValue(const Datum& d, Measurement& m, std::string_view name) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_floating_point_v<T>) {
          if (!std::isfinite(v)) {
            LogSkip(Level::kInfo, "Skipping single metric because measurement value is invalid",
                    name, d);
            return false;
          }
          m.Value = v;
          return true;
        } else if constexpr (kIsNumber<T> && std::is_signed_v<T>) {
          m.Value = static_cast<int64_t>(v);
          return true;
        } else if constexpr (kIsNumber<T>) {
          m.Value = static_cast<uint64_t>(v);
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (auto i = ParseInteger(v)) {
            m.Value = *i;
            return true;
          }
          if (auto f = ParseFloat(v)) {
            if (!std::isfinite(*f)) {
              LogSkip(Level::kInfo, "Skipping single metric because measurement value is invalid",
                      name, d);
              return false;
            }
            m.Value = *f;
            return true;
          }
          LogSkip(Level::kDebug, "Ignoring string value", name, d);
          return false;
        } else if constexpr (std::is_same_v<T, pkg::timefmt::TimePoint>) {
          m.Value = UnixSeconds(v);
          return true;
        } else {
          LogSkip(Level::kDebug, "Ignoring unknown value", name, d);
          return false;
        }
      },
      d);
}

}  // namespace

NameAndTags convertNamespace(std::span<const NamespaceElement* const> elements) {
  NameAndTags out;
  ConvertNamespaceInto(elements, out.name, out.tags);
  SortTags(out.tags);
  return out;
}

client::TimeBatches ToTimeBatches(std::span<const Metric* const> metrics, std::string_view prefix,
                                  int64_t floorSeconds, int64_t period) {
  client::TimeBatches out;

  // First the buckets, so that each batch holds room for all its measurements before any is
  // made; a batch is made for every metric's bucket, even when its value is then skipped.
  std::vector<int64_t> buckets(metrics.size());
  {
    // Runs of metrics of one bucket (a publish call mostly holds one or two), then one batch per
    // bucket with room for all of its runs.
    std::vector<std::pair<int64_t, size_t>> runs;
    for (size_t i = 0; i < metrics.size(); i++) {
      if (metrics[i] == nullptr) continue;
      int64_t b = Bucket(metrics[i]->Timestamp(), floorSeconds);
      buckets[i] = b;
      if (runs.empty() || runs.back().first != b) runs.emplace_back(b, 0);
      runs.back().second++;
    }
    std::sort(runs.begin(), runs.end());
    for (size_t i = 0; i < runs.size();) {
      const int64_t b = runs[i].first;
      size_t n = 0;
      for (; i < runs.size() && runs[i].first == b; i++) n += runs[i].second;
      MeasurementsBatch& batch = out.try_emplace(out.end(), b)->second;
      batch.Time = b;
      batch.Period = period;
      batch.Measurements.reserve(n);
    }
  }

  MeasurementsBatch* batch = nullptr;
  int64_t batch_time = 0;
  for (size_t i = 0; i < metrics.size(); i++) {
    const Metric* metric = metrics[i];
    if (metric == nullptr) continue;
    if (batch == nullptr || buckets[i] != batch_time) {
      batch_time = buckets[i];
      batch = &out.find(batch_time)->second;
    }

    // Made in place (the batch has room for it) and dropped again when the value is skipped.
    std::vector<Measurement>& into = batch->Measurements;
    Measurement& m = into.emplace_back();
    auto elements = metric->NamespaceElements();
    const TagMap* metric_tags = metric->Tags();
    size_t name_size = prefix.size();
    size_t dynamic = 0;
    for (const NamespaceElement* e : elements) {
      if (e->IsDynamic()) {
        dynamic++;
      } else {
        name_size += e->Value().size() + 1;
      }
    }
    m.Name.reserve(name_size);
    m.Name.append(prefix);
    m.Tags.reserve(dynamic + (metric_tags != nullptr ? metric_tags->size() : 0));
    ConvertNamespaceInto(elements, m.Name, m.Tags);
    if (metric_tags != nullptr) {
      for (const auto& [k, v] : *metric_tags) {
        if (k == kRunningOnTag) continue;
        AddTag(m.Tags, k, v);
      }
    }
    SortTags(m.Tags);
    std::erase_if(m.Tags, [](const auto& tag) { return tag.second.empty(); });
    if (std::string_view unit = metric->Unit(); !unit.empty()) {
      m.Attributes.emplace_back(kUnitAttribute, unit);
    }

    const std::string_view name = std::string_view(m.Name).substr(prefix.size());
    Datum d = metric->Data();
    if (const Bytes* bytes = std::get_if<Bytes>(&d)) {
      std::string_view doc(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      auto extra = parseJSONData(doc, prefix, name, m.Tags, m.Attributes);
      if (!extra) LogSkip(Level::kDebug, "Ignoring JSON data", name, d);
      into.pop_back();
      if (extra) std::move(extra->begin(), extra->end(), std::back_inserter(into));
      continue;
    }
    if (!SetValue(d, m, name)) into.pop_back();
  }
  return out;
}

Result<std::vector<client::Measurement>> parseJSONData(std::string_view data,
                                                       std::string_view prefix,
                                                       std::string_view name,
                                                       const client::TagList& tags,
                                                       const client::TagList& attributes) {
  auto doc = pkg::json::ParseObject(data, {.numbers = pkg::json::Numbers::kFloat64});
  if (!doc) {
    auto logger = pkg::log::Default();
    if (logger->Enabled(Level::kWarning)) {
      pkg::log::Entry(std::move(logger))
          .With("_module", "publisher-nuvalto")
          .With("block", "parseJSONData")
          .WithError(doc.error())
          .With("name", std::string(name))
          .With("value", std::string(data))
          .Warn("json.Unmarshal error parsing byte value");
    }
    return Unexpected(doc.error());
  }

  // Keys lower-cased; of keys equal after that, the last in the document's key order counts.
  std::vector<std::pair<std::string, const nlohmann::json*>> members;
  members.reserve(doc->size());
  for (const auto& [k, v] : doc->items()) members.emplace_back(AsciiLower(k), &v);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i + 1 < members.size();) {
    if (members[i].first == members[i + 1].first) {
      members.erase(members.begin() + static_cast<ptrdiff_t>(i));
    } else {
      i++;
    }
  }
  const bool has_count =
      std::any_of(members.begin(), members.end(), [](const auto& m) { return m.first == "count"; });

  Measurement base;
  base.Name.reserve(prefix.size() + name.size());
  base.Name.append(prefix).append(name);
  base.Tags = tags;
  base.Attributes = attributes;

  std::vector<Measurement> out;
  out.reserve(members.size() + 1);
  const nlohmann::json* mean = nullptr;
  const nlohmann::json* count = nullptr;
  for (const auto& [key, v] : members) {
    if (key == "value") {
      base.Value = JsonField(*v);
    } else if (key == "count") {
      base.Count = JsonField(*v);
      count = v;
    } else if (key == "sum") {
      base.Sum = JsonField(*v);
    } else if (key == "min" || key == "lower") {
      base.Min = JsonField(*v);
    } else if (key == "max" || key == "upper") {
      base.Max = JsonField(*v);
    } else if (key == "stddev") {
      base.StdDev = JsonField(*v);
    } else if (key == "mean" && has_count) {
      mean = v;
    } else {
      Measurement extra;
      extra.Name.reserve(base.Name.size() + 1 + key.size());
      extra.Name.append(base.Name).append(".").append(key);
      extra.Tags = tags;
      extra.Value = JsonField(*v);
      extra.Attributes = attributes;
      out.push_back(std::move(extra));
    }
  }
  if (mean != nullptr && count != nullptr && base.Count.index() != 0 && base.Sum.index() == 0) {
    auto m = JsonFloat(*mean);
    auto c = JsonFloat(*count);
    // A sum that is no finite number cannot be written, and would fail the whole request body.
    if (m && c && std::isfinite(*m * *c)) base.Sum = *m * *c;
  }
  out.push_back(std::move(base));
  return out;
}

Result<double> getFloat64(const Datum& value) {
  return std::visit(
      [](const auto& v) -> Result<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (kIsNumber<T>) {
          return static_cast<double>(v);
        } else {
          return Fail("could not convert non-numeric type to float64");
        }
      },
      value);
}

Result<double> getFloat(std::string_view text) { return ParseFloat(text); }

}  // namespace zelk::plugins::nuvalto::convert
