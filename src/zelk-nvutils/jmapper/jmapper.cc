/*
 * Maps JSON documents to metrics by path tables. MetricTypes lists the metrics the mappings offer,
 * with "*" where a part of the name comes from the data. ReadMetrics takes one requested metric,
 * finds the mapping that owns it and builds one result per array index, with tags and name parts
 * that may come from other, linked documents. Problems are collected as errors next to the metrics
 * found, so one bad index does not stop the rest.
 */
#include "zelk-nvutils/jmapper/jmapper.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "zelk-nvutils/metrics/metrics.h"

namespace zelk::nvutils::jmapper {

namespace {

// Every '#' gets the same index: "a.#.b.#" with index 2 gives "a.2.b.2". A path without '#' comes
// back unchanged.
std::string WithIndex(std::string_view path, size_t index) {
  const std::string digits = std::to_string(index);
  std::string out;
  out.reserve(path.size() + digits.size());
  for (const char c : path) {
    if (c == '#') {
      out += digits;
    } else {
      out += c;
    }
  }
  return out;
}

// The documents of one evaluation: the own one and those links name, each read at most once.
class Documents {
 public:
  // The map is held by reference and must outlive this object; the own document is read right
  // away.
  Documents(const std::map<std::string, MetricMappingData>& data, const MetricMappingData& own)
      : data_(data), own_(Read(own)) {}

  const JSONDocument& Of(const std::string& link) {
    if (link.empty()) return *own_;
    // The link is entered first and filled only when new, so a repeated link costs one lookup. An
    // unknown link gets a default document, which is kept in the same way.
    auto [it, added] = linked_.try_emplace(link);
    if (added) {
      const auto entry = data_.find(link);
      it->second =
          entry == data_.end() ? std::make_shared<const JSONDocument>() : Read(entry->second);
    }
    return *it->second;
  }

 private:
  static std::shared_ptr<const JSONDocument> Read(const MetricMappingData& d) {
    // A document parsed beforehand is shared; otherwise the body is parsed here.
    if (d.Doc) return d.Doc;
    return std::make_shared<const JSONDocument>(JSONDocument::Parse(d.JBody));
  }

  const std::map<std::string, MetricMappingData>& data_;
  std::shared_ptr<const JSONDocument> own_;
  std::map<std::string, std::shared_ptr<const JSONDocument>> linked_;
};

plugin::Data ToData(const pkg::value::Value& v) {
  using Kind = pkg::value::Value::Kind;
  switch (v.kind()) {
    case Kind::kNil:
      return plugin::Data();
    case Kind::kBool:
      return plugin::Data(v.AsBool());
    case Kind::kFloat:
      return plugin::Data(v.AsFloat());
    case Kind::kString:
      return plugin::Data(v.AsString());
    default:
      return plugin::Data::Unsupported(v);
  }
}

}  // namespace

MetricMappingData MetricMappingData::Of(MetricMapping mm, std::string body) {
  MetricMappingData d{.MM = std::move(mm), .JBody = std::move(body), .Doc = nullptr};
  // Parses the stored body, because the parameter has already been moved from.
  d.Doc = std::make_shared<const JSONDocument>(JSONDocument::Parse(d.JBody));
  return d;
}

std::vector<plugin::Metric> MetricTypes(const std::vector<MetricMapping>& mappings) {
  std::vector<plugin::Metric> out;
  for (const MetricMapping& mm : mappings) {
    for (const auto& [pattern, path] : mm.Mapping) {
      plugin::Namespace ns;
      size_t start = 0;
      // At the end of the pattern, start becomes size + 1, which ends the loop.
      while (start <= pattern.size()) {
        size_t end = pattern.find('/', start);
        if (end == std::string::npos) end = pattern.size();
        const std::string element = pattern.substr(start, end - start);
        start = end + 1;
        // The leading slash yields an empty element, which is no part of the name.
        if (element.empty()) continue;
        if (element.size() >= 2 && element.front() == '<' && element.back() == '>') {
          const auto link = mm.DynMetricMapping.find(element);
          // A placeholder without a dynamic mapping is left out of the name.
          if (link == mm.DynMetricMapping.end()) continue;
          // Name keeps the angle brackets, because ReadMetrics rebuilds the mapping key from it.
          ns.push_back({.Value = "*", .Description = link->second.Description, .Name = element});
        } else {
          ns.push_back({.Value = element, .Description = "", .Name = ""});
        }
      }
      plugin::Metric m;
      m.Namespace = std::move(ns);
      out.push_back(std::move(m));
    }
  }
  return out;
}

ReadResult ReadMetrics(const plugin::Metric& requested,
                       const std::map<std::string, MetricMappingData>& data) {
  ReadResult out;
  std::string key;
  for (const plugin::NamespaceElement& e : requested.Namespace) {
    key += '/';
    // Dynamic elements contribute their placeholder and not their value: "a" followed by "*" named
    // "<id>" gives "/a/<id>", the form used as mapping key.
    key += e.Name.empty() ? e.Value : e.Name;
  }

  const MetricMappingData* own = nullptr;
  const std::string* value_path = nullptr;
  for (const auto& [id, d] : data) {
    const auto it = d.MM.Mapping.find(key);
    if (it != d.MM.Mapping.end()) {
      own = &d;
      value_path = &it->second;
      // If several mappings hold the key, the first in map order is used.
      break;
    }
  }

  if (own != nullptr) {
    Documents docs(data, *own);
    const JSONDocument& doc = docs.Of("");
    const size_t hash = value_path->find('#');
    size_t count = 1;
    if (hash != std::string::npos) {
      // The path up to and including the first '#' is asked for the number of items: for
      // "ports.#.rx" that is "ports.#". Zero or less means no rounds, and then the error at the
      // end is added.
      const int64_t n = doc.Get(std::string_view(*value_path).substr(0, hash + 1)).Int();
      count = n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (size_t i = 0; i < count; ++i) {
      const PathResult value =
          doc.Get(hash == std::string::npos ? *value_path : WithIndex(*value_path, i));
      if (!value.Exists()) {
        out.errors.push_back(
            Errorf("API incompatibility. Could not find key={}, index={}", *value_path, i));
        // A missing index is reported and the remaining ones are still read.
        continue;
      }
      plugin::Metric m;
      m.Namespace = requested.Namespace;
      m.Data = ToData(value.Value());
      m.Config = requested.Config;
      m.Version = requested.Version;
      m.Timestamp =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      m.Tags = requested.Tags;
      for (const TagLink& tag : own->MM.TagMapping) {
        const PathResult r = docs.Of(tag.Link).Get(WithIndex(tag.Value, i));
        // A tag that is missing or an array is skipped without an error, and a requested tag of
        // the same name keeps its value.
        if (r.Exists() && !r.IsArray()) m.Tags[tag.Name] = r.String();
      }

      bool keep = true;
      // Works on the copy in m, so the requested name still has its placeholders for the next
      // index.
      for (plugin::NamespaceElement& e : m.Namespace) {
        if (e.Name.empty()) continue;
        const auto link = own->MM.DynMetricMapping.find(e.Name);
        // A named element without a dynamic mapping stays as requested.
        if (link == own->MM.DynMetricMapping.end()) continue;
        e.Name = link->second.Name;
        e.Description = link->second.Description;
        const std::string path = WithIndex(link->second.Value, i);
        const PathResult r = docs.Of(link->second.Link).Get(path);
        if (!r.Exists()) {
          out.errors.push_back(Errorf("could not resolve dynamic element. key={}", path));
          keep = false;
          break;
        }
        if (r.IsArray()) {
          out.errors.push_back(Errorf(
              "invalid size of dynamic element, did not expect array. key={}", link->second.Value));
          keep = false;
          break;
        }
        const std::string text = r.String();
        // A requested value other than "*" is a filter: an item whose text does not contain it is
        // dropped without an error.
        if (e.Value != "*" && text.find(e.Value) == std::string::npos) {
          keep = false;
          break;
        }
        // Sanitizing comes after the filter, which therefore compares the raw text.
        e.Value = metrics::Sanitize(text, "_");
      }
      // The breaks above leave only the loop over name elements, so this flag carries their
      // verdict here.
      if (keep) out.metrics.push_back(std::move(m));
    }
  }

  // Covers an unknown metric, an empty array and a filter that matched nothing; it is added after
  // any errors already collected.
  if (out.metrics.empty()) {
    out.errors.push_back(
        Errorf("could not find any value for metric {}", requested.Namespace.String()));
  }
  return out;
}

}  // namespace zelk::nvutils::jmapper
