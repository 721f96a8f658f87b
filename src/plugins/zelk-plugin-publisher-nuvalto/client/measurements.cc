#include "plugins/zelk-plugin-publisher-nuvalto/client/measurements.h"

#include <algorithm>

#include "pkg/json/writer.h"

namespace zelk::plugins::nuvalto::client {

namespace {

using pkg::json::Writer;

void WriteTags(Writer& w, std::string_view key, const TagList& tags) {
  if (tags.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [name, value] : tags) w.Field(name, value);
  w.EndObject();
}

void WriteField(Writer& w, std::string_view key, const FieldValue& v) {
  switch (v.index()) {
    case 0:
      return;
    case 1:
      w.Key(key).Int(std::get<int64_t>(v));
      return;
    case 2:
      w.Key(key).Uint(std::get<uint64_t>(v));
      return;
    case 3:
      w.Key(key).Float32(std::get<float>(v));
      return;
    case 4:
      w.Key(key).Double(std::get<double>(v));
      return;
    default:
      w.Key(key).RawJson(std::get<RawJSON>(v).text());
      return;
  }
}

void WriteMeasurement(Writer& w, const Measurement& m) {
  w.BeginObject().Field("name", m.Name);
  WriteTags(w, "tags", m.Tags);
  WriteField(w, "value", m.Value);
  WriteField(w, "count", m.Count);
  WriteField(w, "sum", m.Sum);
  WriteField(w, "min", m.Min);
  WriteField(w, "max", m.Max);
  WriteField(w, "last", m.Last);
  WriteField(w, "stddev", m.StdDev);
  WriteField(w, "stddev_m2", m.StdDevM2);
  WriteTags(w, "attributes", m.Attributes);
  w.EndObject();
}

}  // namespace

Result<void> MarshalBatchTo(const MeasurementsBatch& batch, std::string& out) {
  Writer w = Writer::Into(std::move(out));
  w.BeginObject().Field("time", batch.Time);
  if (batch.Period != 0) w.Field("period", batch.Period);
  WriteTags(w, "tags", batch.Tags);
  if (!batch.Measurements.empty()) {
    w.Key("measurements").BeginArray();
    for (const auto& m : batch.Measurements) WriteMeasurement(w, m);
    w.EndArray();
  }
  w.Key("host_metadata");
  hostinfo::WriteHostMetadata(w, batch.Host);
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

Result<std::string> MarshalBatch(const MeasurementsBatch& batch) {
  std::string out;
  if (auto r = MarshalBatchTo(batch, out); !r) return std::unexpected(r.error());
  return out;
}

void SetTag(TagList& tags, std::string name, std::string value) {
  auto it = std::lower_bound(tags.begin(), tags.end(), name,
                             [](const auto& tag, const std::string& n) { return tag.first < n; });
  if (it != tags.end() && it->first == name) {
    it->second = std::move(value);
    return;
  }
  tags.emplace(it, std::move(name), std::move(value));
}

}  // namespace zelk::plugins::nuvalto::client
