/*
 * Turns a log record into JSON text in two stages: the record's fields and the entry's own members
 * are gathered in two sorted maps, then merged into a single ascending run of keys. A recursive
 * helper writes each field value by its kind, while the entry's own members are written as
 * strings. The finished text gets its newline and passes the secret filter last, so message, field
 * names and nested values are all filtered together.
 */
#include "pkg/log/json_layout.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "pkg/duration/duration.h"
#include "pkg/json/writer.h"
#include "pkg/redact/redact.h"

namespace zelk::pkg::log {
namespace {

// Writes exactly one JSON value at the writer's current position, so inside an object the key must
// already be written. Lists, maps and records recurse.
void WriteValue(json::Writer& w, const value::Value& v) {
  using K = value::Value::Kind;
  switch (v.kind()) {
    case K::kNil:
      w.Null();
      return;
    case K::kBool:
      w.Bool(v.AsBool());
      return;
    case K::kInt:
      w.Int(v.AsInt());
      return;
    case K::kUint:
      w.Uint(v.AsUint());
      return;
    case K::kFloat:
      // JSON has no NaN or infinity; the entry is still worth writing, with the number's text.
      if (!std::isfinite(v.AsFloat())) {
        w.String(value::Sprint(v));
      } else if (v.type_name() == "float32") {
        // Narrowing back to float lets the writer pick the short form: 0.1f comes out as 0.1 and
        // not with the extra digits it has as a double.
        w.Float32(static_cast<float>(v.AsFloat()));
      } else {
        w.Double(v.AsFloat());
      }
      return;
    case K::kString:
    case K::kError:
      w.String(v.AsString());
      return;
    case K::kStringer:
      // A duration is a count of nanoseconds in JSON; its text reads back exactly.
      if (v.type_name() == "time.Duration") {
        // Ninety seconds becomes 90000000000. Text that does not parse falls through and is
        // written as a string.
        if (auto n = duration::Parse(v.AsString())) {
          w.Int(*n);
          return;
        }
      }
      w.String(v.AsString());
      return;
    case K::kList:
      w.BeginArray();
      for (const auto& e : v.AsList()) WriteValue(w, e);
      w.EndArray();
      return;
    case K::kMap: {
      // Keys are written as texts and sorted as texts.
      std::vector<std::pair<std::string, const value::Value*>> entries;
      for (const auto& [k, e] : v.AsMap()) {
        // Non-string keys become text first, so 2 and 10 sort as "10", "2". The stable sort keeps
        // the map's order for keys whose texts are equal.
        entries.emplace_back(k.kind() == K::kString ? k.AsString() : value::Sprint(k), &e);
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, e] : entries) {
        w.Key(k);
        WriteValue(w, *e);
      }
      w.EndObject();
      return;
    }
    case K::kRecord:
      w.BeginObject();
      // Record fields keep their own order, unlike map keys.
      for (const auto& f : v.AsRecord().fields) {
        w.Key(f.name);
        WriteValue(w, f.value);
      }
      w.EndObject();
      return;
  }
  // A kind outside the enumeration still yields a value, so a key already written is not left
  // without one.
  w.Null();
}

}  // namespace

std::string JSONLayout::Format(const Record& r) const {
  // Higher numbers are more verbose, so this holds for debug (5) and trace (6).
  bool caller = r.level >= Level::kDebug;
  std::string time = timefmt::FormatRFC3339Nano(r.time, options_.zone);
  std::string func = r.function;
  std::string file = r.file.empty() && r.line == 0 ? "" : fmt::format("{}:{}", r.file, r.line);

  // Every member by key; a field whose key the entry itself uses moves to "fields.<key>".
  std::map<std::string, const value::Value*> fields;
  for (const auto& [k, v] : r.fields) {
    bool clash =
        k == "time" || k == "msg" || k == "level" || (caller && (k == "func" || k == "file"));
    if (clash) {
      // Assignment lets a renamed field replace one already called "fields.time", for example.
      fields["fields." + k] = &v;
    } else {
      fields.emplace(k, &v);
    }
  }
  // The values are views into the locals above and the record, which must outlive the merge.
  std::map<std::string, std::string_view> own;
  own["time"] = time;
  own["level"] = LevelName(r.level);
  own["msg"] = r.message;
  if (caller) {
    if (!func.empty()) own["func"] = func;
    if (!file.empty()) own["file"] = file;
  }
  for (const auto& [k, v] : own) fields.erase(k);

  json::Writer w(options_.indent ? json::IndentedOptions() : json::WriterOptions{});
  w.BeginObject();
  auto f = fields.begin();
  auto o = own.begin();
  // Merges two sorted maps and relies on their having no key in common; a shared key would be
  // written twice.
  while (f != fields.end() || o != own.end()) {
    if (o == own.end() || (f != fields.end() && f->first < o->first)) {
      w.Key(f->first);
      WriteValue(w, *f->second);
      ++f;
    } else {
      w.Key(o->first).String(o->second);
      ++o;
    }
  }
  w.EndObject();
  auto text = std::move(w).Finish();
  std::string out;
  if (text) {
    out = std::move(*text);
  } else {
    // Not reachable with the values above; keep the entry readable rather than lose it.
    json::Writer fb;
    fb.BeginObject()
        .Field("level", LevelName(r.level))
        .Field("msg", r.message + " (fields could not be written: " + text.error().Text() + ")")
        .Field("time", time)
        .EndObject();
    out = fb.text();
  }
  out += '\n';
  return redact::Obfuscate(out);
}

}  // namespace zelk::pkg::log
