// The request body of the measurements endpoint: one batch of measurements of one time bucket,
// with the host's metadata.
//
//   MeasurementsBatch b{.Time = 1714644000, .Period = 60};
//   b.Measurements.push_back({.Name = "host.cpu.usage", .Tags = {{"core", "0"}},
//                             .Value = 12.5, .Attributes = {{"display_units_short", "%"}}});
//   Result<std::string> body = MarshalBatch(b);
//   // {"time":1714644000,"period":60,"measurements":[{"name":"host.cpu.usage","tags":{"core":"0"},
//   //  "value":12.5,"attributes":{"display_units_short":"%"}}],"host_metadata":{}}
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-publisher-nuvalto/hostinfo/record.h"

namespace zelk::plugins::nuvalto::client {

// A JSON text copied into the body as it is (a value taken from a metric's JSON document). Held
// by pointer: most fields hold numbers, and a field stays small.
class RawJSON {
 public:
  RawJSON() = default;
  RawJSON(std::string text)  // NOLINT: a text is a raw JSON value
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  const std::string& text() const {
    static const std::string kNone;
    return text_ ? *text_ : kNone;
  }
  friend bool operator==(const RawJSON& a, const RawJSON& b) { return a.text() == b.text(); }

 private:
  std::shared_ptr<const std::string> text_;
};

// One measurement field: unset (left out), an integer, a float (float32 values keep their
// float32 form) or raw JSON.
using FieldValue = std::variant<std::monostate, int64_t, uint64_t, float, double, RawJSON>;

// Tags and attributes: sorted by name, names unique, written as objects.
using TagList = std::vector<std::pair<std::string, std::string>>;

struct Measurement {
  std::string Name{};
  TagList Tags{};
  FieldValue Value{};
  FieldValue Count{};
  FieldValue Sum{};
  FieldValue Min{};
  FieldValue Max{};
  FieldValue Last{};
  FieldValue StdDev{};
  FieldValue StdDevM2{};
  TagList Attributes{};
};

struct MeasurementsBatch {
  int64_t Time = 0;
  int64_t Period = 0;
  TagList Tags{};
  std::vector<Measurement> Measurements{};
  hostinfo::HostMetadata Host{};
};

// The batch as the request body: members time, period (not 0), tags (not empty), measurements
// (not empty), host_metadata (always). A NaN or infinite float fails with the writer's error.
Result<std::string> MarshalBatch(const MeasurementsBatch& batch);
// The same, appended to `out` (cleared first), for callers that reuse one buffer.
Result<void> MarshalBatchTo(const MeasurementsBatch& batch, std::string& out);

// Sets `name` in a sorted tag list, replacing a tag of that name.
void SetTag(TagList& tags, std::string name, std::string value);

}  // namespace zelk::plugins::nuvalto::client
