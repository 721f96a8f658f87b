/*
 * Turns what the inputs report into collector metrics. An inputAccumulator rounds timestamps and
 * passes measurements to an adder: SliceAdder collects them under a mutex until they are taken,
 * ChanAdder puts them in bounded queues. addMetric then takes one measurement, builds its
 * namespace and tags by the rules of its input, and adds one metric per field, or a single one for
 * a lone "value" field or for JSON encoding. Namespace elements pass through SanitizeInto on the
 * way, while trace logs show them as they were before.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"

#include <fmt/format.h>

#include <array>

#include "pkg/json/to_value.h"
#include "pkg/json/writer.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v2/plugin/collector.h"
#include "zelk-plugin-lib/v2/plugin/modifiers.h"

namespace zelk::plugins::bridge::common {

namespace v2 = plugin_lib::v2::plugin;
using pkg::value::Value;

namespace {
// Guards the text behind VersionText, so callers of that function must hold it. FullVersion
// returns a copy for the same reason.
std::mutex version_mu;
std::string& VersionText() {
  // Allocated once and never freed, so it stays usable while other static objects are destroyed at
  // exit.
  static std::string* v = new std::string("0.0.0");
  return *v;
}
}  // namespace

void SetFullVersion(std::string version) {
  std::lock_guard lock(version_mu);
  VersionText() = std::move(version);
}

std::string FullVersion() {
  std::lock_guard lock(version_mu);
  return VersionText();
}

void SliceAdder::AddError(Error err) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(err));
}

void SliceAdder::AddMetric(InputMetric m) {
  std::lock_guard lock(mu_);
  metrics_.push_back(std::move(m));
}

// Takes the lock once for the whole batch, so measurements from other threads cannot land in the
// middle of it.
void SliceAdder::AddMetrics(std::vector<InputMetric> ms) {
  std::lock_guard lock(mu_);
  for (auto& m : ms) metrics_.push_back(std::move(m));
}

std::vector<InputMetric> SliceAdder::TakeMetrics() {
  std::lock_guard lock(mu_);
  // Leaves an empty vector behind, so each take returns only what was added since the one before.
  return std::exchange(metrics_, {});
}

std::vector<Error> SliceAdder::TakeErrors() {
  std::lock_guard lock(mu_);
  return std::exchange(errors_, {});
}

ChanAdder::ChanAdder(size_t capacity)
    : Metrics(pkg::sync::BatchQueue<InputMetric>::Limits{.items = capacity, .bytes = SIZE_MAX}),
      Errors(capacity) {}

void ChanAdder::AddError(Error err) { Errors.Send(std::move(err)); }

void ChanAdder::AddMetric(InputMetric m) { Metrics.Send(std::move(m)); }

void ChanAdder::AddMetrics(std::vector<InputMetric> ms) {
  // An empty batch never reaches the queue.
  if (!ms.empty()) Metrics.SendAll(std::move(ms), 0);
}

void ChanAdder::End() {
  Metrics.Close();
  Errors.Close();
}

// Rounds to the nearest multiple of the precision, with halves going to the later time; a
// precision of zero or less leaves the time as it is. With a precision of 1000 ns, 1499 becomes
// 1000 and 1500 becomes 2000. A missing time is taken from the clock and rounded in the same way.
TimePoint getTime(std::optional<TimePoint> time, std::chrono::nanoseconds precision) {
  TimePoint t = time ? *time
                     : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now());
  if (precision.count() <= 0) return t;
  int64_t ns = t.time_since_epoch().count();
  int64_t p = precision.count();
  int64_t r = ns % p;
  // The remainder of a negative number is negative in C++. Moving it into 0..p-1 makes times
  // before 1970 round in the same direction: -1500 gives r = 500, then -2000, then -1000.
  if (r < 0) r += p;
  ns -= r;
  if (r + r >= p) ns += p;
  return TimePoint(std::chrono::nanoseconds(ns));
}

void inputAccumulator::AddFields(std::string name, Fields fields, Tags tags,
                                 std::optional<TimePoint> time) {
  adder_->AddMetric(
      InputMetric{std::move(name), std::move(fields), std::move(tags), getTime(time, precision_)});
}

void inputAccumulator::AddMetric(inputs::Metric m) {
  adder_->AddMetric(InputMetric{std::move(m.name), std::move(m.fields), std::move(m.tags),
                                getTime(m.time, precision_)});
}

void inputAccumulator::AddMetrics(std::vector<inputs::Metric> ms) {
  std::vector<InputMetric> out;
  out.reserve(ms.size());
  for (auto& m : ms) {
    out.push_back(InputMetric{std::move(m.name), std::move(m.fields), std::move(m.tags),
                              getTime(m.time, precision_)});
  }
  // Handed over in one call, so the adder receives the batch as a unit.
  adder_->AddMetrics(std::move(out));
}

void inputAccumulator::AddError(std::optional<Error> err) {
  // An empty optional is ignored, so callers can pass on an outcome without testing it first.
  if (err) adder_->AddError(std::move(*err));
}

namespace {

// Strips spaces only; tabs and line feeds stay. Text made of spaces alone gives an empty view.
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The fixed replacements all start at one character and no two at the same one, so a position
// needs one table look-up instead of a comparison per pair; the table's order of the pairs does
// not matter for that reason.
struct FixedTable {
  std::array<std::string_view, 256> to{};
  // Needed beside the replacements because some of them are empty: a space or a parenthesis is
  // removed, which the text alone could not tell from a character without an entry.
  std::array<bool, 256> hit{};
  constexpr FixedTable() {
    constexpr std::pair<char, std::string_view> pairs[] = {
        {' ', ""},        {'(', ""},     {')', ""},   {'%', "Percent"}, {'&', "And"},
        {'>', "Greater"}, {'<', "Less"}, {'@', "At"}, {'\'', "_"},      {'=', "Eq"},
        {':', "_"},       {'#', "_"},    {'*', "_"},  {'[', "_"},       {']', "_"}};
    for (const auto& [from, with] : pairs) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
      to[static_cast<unsigned char>(from)] = with;
      hit[static_cast<unsigned char>(from)] = true;
    }
  }
};
constexpr FixedTable kFixed;

// One element trimmed and replaced into `out` (appended): at each position the first of the
// `extra` pairs that starts there, else the fixed pair of that character, else the character.
void SanitizeInto(std::string_view element, const std::vector<std::string>& extra,
                  std::string& out) {
  std::string_view s = Trim(element);
  size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    // Pairs lie flat as from, to, from, to; a last entry without a partner is ignored. An empty
    // "from" has to be skipped, since it would match without advancing and the loop would never
    // end. Replacement text goes straight to the output and is not scanned again.
    for (size_t e = 0; e + 1 < extra.size(); e += 2) {
      const std::string& from = extra[e];
      if (!from.empty() && s.compare(i, from.size(), from) == 0) {
        out += extra[e + 1];
        i += from.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    const auto c = static_cast<unsigned char>(s[i]);
    // For example "a (b)%" becomes "abPercent": the space and both parentheses vanish and the
    // percent sign is spelled out.
    if (kFixed.hit[c]) {
      out += kFixed.to[c];
      ++i;
      continue;
    }
    // Copy the run of characters no pair can start at in one go.
    size_t j = i + 1;
    // With extra pairs the run stays at one character, because a pair might start at the very next
    // position.
    if (extra.empty()) {
      while (j < s.size() && !kFixed.hit[static_cast<unsigned char>(s[j])]) ++j;
    }
    out.append(s.data() + i, j - i);
    i = j;
  }
}

// Always returns at least one element, which SplitFields relies on when it takes the last one.
// Empty pieces are kept: "a..b" split at "." gives "a", "" and "b". An empty separator returns the
// text whole.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The metric value of a field, or nothing for a kind that is not passed on.
std::optional<v2::MetricValue> ToMetricValue(const Value& v, bool any_kind) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return v2::MetricValue(v.AsInt());
    case Value::Kind::kUint:
      return v2::MetricValue(v.AsUint());
    case Value::Kind::kFloat:
      return v2::MetricValue(v.AsFloat());
    case Value::Kind::kString:
      return v2::MetricValue(v.AsString());
    case Value::Kind::kBool:
      if (any_kind) return v2::MetricValue(v.AsBool());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

class metricTimestamp final : public v2::MetricModifier {
 public:
  explicit metricTimestamp(TimePoint t) : t_(t) {}
  void UpdateMetric(v2::MetricSetter& m) const override { m.SetTimestamp(t_); }

 private:
  TimePoint t_;
};

// Gives text such as "map[a:1 b:2]" for the trace log.
std::string TagsText(const Tags& tags) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : tags) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

class EntryLogger final : public inputs::Logger {
 public:
  explicit EntryLogger(pkg::log::Entry e) : e_(std::move(e)) {}
  void Error(std::string_view m) override { e_.Error(m); }
  void Warn(std::string_view m) override { e_.Warn(m); }
  void Info(std::string_view m) override { e_.Info(m); }
  void Debug(std::string_view m) override { e_.Debug(m); }

 private:
  pkg::log::Entry e_;
};

}  // namespace

// Keeps one output element per input element, even when nothing is left of it, so positions still
// match.
std::vector<std::string> SanitizeNamespace(const std::vector<std::string>& ns,
                                           const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(ns.size());
  for (const std::string& element : ns) {
    std::string r;
    SanitizeInto(element, extra, r);
    out.push_back(std::move(r));
  }
  return out;
}

// Moves a prefix shared by all field names into the namespace. With delimiter ".", "cpu.user" and
// "cpu.system" become "user" and "system" under an added element "cpu". If the prefixes differ, or
// a name has none, fields and namespace come back unchanged. A longer prefix such as "a.b" is
// added as one element.
std::pair<Fields, std::vector<std::string>> SplitFields(Fields fields, std::vector<std::string> ns,
                                                        std::string_view delimiter) {
  Fields split;
  std::optional<std::string> common_prefix;
  bool same = true;
  for (const auto& [name, v] : fields) {
    std::vector<std::string> parts = Split(name, delimiter);
    std::string short_name = parts.back();
    parts.pop_back();
    std::string prefix = Join(parts, delimiter);
    if (!common_prefix) {
      common_prefix = prefix;
    } else if (*common_prefix != prefix) {
      same = false;
    }
    // Short names can only collide when their prefixes differ, and in that case this map is
    // discarded, so no field is lost.
    split[short_name] = v;
  }
  if (same && common_prefix && !common_prefix->empty()) {
    ns.push_back(*common_prefix);
    return {std::move(split), std::move(ns)};
  }
  return {std::move(fields), std::move(ns)};
}

// Reads tags out of a name: "hits#env=prod,dc=eu" gives "hits" with two tags. A name without
// exactly one "#" is returned whole, without tags or error. One bad pair rejects all the tags and
// returns the whole name with an error, and "hits#" counts as such a case because its empty tag
// part is no pair. For a repeated key the last value wins.
StatsdName ParseNVStatsdName(const std::string& name) {
  std::vector<std::string> parts = Split(name, "#");
  if (parts.size() != 2) return {name, std::nullopt, std::nullopt};
  Tags tags;
  for (const std::string& item : Split(parts[1], ",")) {
    std::vector<std::string> kv = Split(item, "=");
    if (kv.size() != 2) return {name, std::nullopt, Error("cannot parse x=y pairs")};
    tags[kv[0]] = kv[1];
  }
  return {parts[0], std::move(tags), std::nullopt};
}

void SetInputLogger(const std::string& name, inputs::Input& input) {
  input.SetLog(std::make_shared<EntryLogger>(pkg::log::Entry().With("input", name)));
}

Result<std::string> FieldsJSON(const Fields& fields) {
  pkg::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : fields) {
    w.Key(k);
    pkg::json::WriteValue(w, v);
  }
  w.EndObject();
  return std::move(w).Finish();
}

// The order matters: the name is settled first, then the namespace and tags built from it, then
// the fields. The measurement is taken by value because its name and fields are changed on the
// way.
void addMetric(const pkg::log::Entry& base, v2::CollectContext& ctx, InputMetric m,
               const LoadedInput& l) {
  std::string sep = "/";
  std::optional<Tags> statsd_tags;
  std::vector<std::string> extra;
  std::vector<std::string> tag_extra;
  if (l.inputName == "statsd") {
    StatsdName parsed = ParseNVStatsdName(m.Name);
    m.Name = parsed.name;
    statsd_tags = std::move(parsed.tags);
    // The measurement is not dropped; it goes on under its whole name, without tags from the name.
    if (parsed.error) base.WithError(*parsed.error).Error("Failed parsing statsD metric");
    if (l.namespaceSeparator) sep = *l.namespaceSeparator;
  } else if (l.inputName == "sqlserver") {
    // Elements are joined with "|" here, and a slash inside a name becomes an underscore.
    sep = "|";
    extra = {"/", "_"};
  } else if (l.inputName == "nginx_plus_api" || l.inputName == "nginx_plus") {
    // Removes the input's own name from namespace elements and tag keys, so "nginx_plus_api_http"
    // is reported as "http".
    std::string p = l.inputName + "_";
    extra = {p, ""};
    tag_extra = {p, ""};
  }
  if (base.Enabled(pkg::log::Level::kDebug)) base.With("mt.name", m.Name).Debug("metric name");

  std::string n = m.Name + l.suffix.value_or("");
  std::vector<std::string> b;
  // A prefix that is set but empty leaves only the metric name, while no prefix at all puts the
  // plugin name in front. In the latter case an equal name is not repeated: plugin "cpu" with
  // metric "cpu" gives one element, but with suffix "_x" it gives "cpu" and "cpu_x".
  if (l.prefix) {
    if (!l.prefix->empty()) b.push_back(*l.prefix);
    b.push_back(n);
  } else {
    b.push_back(l.pluginName);
    if (n != l.pluginName) b.push_back(n);
  }

  v2::TagMap tags;
  for (const auto& [k, v] : m.Tags) {
    std::string key = k;
    if (!tag_extra.empty()) {
      // Searches from the start after each removal, so a match formed by joining the remaining
      // parts goes too. If two keys become equal, the later one overwrites the earlier.
      for (size_t at; (at = key.find(tag_extra[0])) != std::string::npos;) {
        key.erase(at, tag_extra[0].size());
      }
    }
    tags[key] = v;
  }
  if (statsd_tags) {
    // Tags from the name override the measurement's own. The plugin tag below comes last and only
    // fills a gap, so a "collector_plugin" tag that is already there is kept.
    for (const auto& [k, v] : *statsd_tags) tags[k] = v;
  }
  tags.try_emplace("collector_plugin", l.pluginName);

  // Built once and shared by every metric added from this measurement, so all its fields carry the
  // same tags and time.
  v2::Modifiers mods = {v2::MetricTags(std::move(tags)),
                        std::make_shared<metricTimestamp>(m.Timestamp)};
  bool trace = base.Enabled(pkg::log::Level::kTrace);
  // The separator before each sanitised element; the fields' namespaces share the base's text.
  auto ns_text = [&](const std::vector<std::string>& elements) {
    std::string out;
    for (const std::string& e : elements) {
      out += sep;
      SanitizeInto(e, extra, out);
    }
    return out;
  };
  auto add = [&](const std::string& ns, v2::MetricValue value) {
    // A rejected metric is logged and the remaining fields are still tried.
    if (auto r = ctx.AddMetric(ns, std::move(value), mods); !r) {
      base.WithError(r.error()).Warn("Cannot add metric");
    }
  };

  // A lone "value" field is reported under the base namespace itself, and neither the field
  // delimiter nor JSON encoding applies to it.
  if (m.Fields.size() == 1 && m.Fields.begin()->first == "value") {
    const Value& v = m.Fields.begin()->second;
    if (trace) {
      base.With("namespace", Join(b, "/"))
          .With("value", v)
          .With("tags", TagsText(m.Tags))
          .Trace("AddMetric ns single value");
    }
    if (auto mv = ToMetricValue(v, true)) add(ns_text(b), std::move(*mv));
    return;
  }
  if (!l.fieldDelimiter.empty() && !m.Fields.empty()) {
    // Done before the JSON branch, so the encoded object has the short names and the shared prefix
    // is already in the namespace.
    std::tie(m.Fields, b) = SplitFields(std::move(m.Fields), std::move(b), l.fieldDelimiter);
  }
  if (l.useJSONFields) {
    auto text = FieldsJSON(m.Fields);
    if (!text) {
      base.With("fields", static_cast<int64_t>(m.Fields.size()))
          .WithError(text.error())
          .Error("json.Marshal error");
      return;
    }
    if (trace) {
      base.With("namespace", Join(b, "/"))
          .With("value", *text)
          .Trace("AddMetric ns encoded fields");
    }
    // All fields travel as one byte value, including kinds that would be dropped as separate
    // metrics. An empty field set still goes out, as an empty object.
    add(ns_text(b), v2::MetricValue(v2::Bytes(text->begin(), text->end())));
    return;
  }
  const std::string base_text = ns_text(b);
  std::string field_text;
  for (const auto& [name, v] : m.Fields) {
    auto mv = ToMetricValue(v, false);
    if (!mv) continue;
    // Starts again from the base text for each field, reusing the buffer. A field called "value"
    // among others adds no element: under "/cpu", the fields "value" and "max" become "/cpu" and
    // "/cpu/max".
    field_text = base_text;
    if (name != "value") {
      field_text += sep;
      SanitizeInto(name, extra, field_text);
    }
    if (trace) {
      std::vector<std::string> fns = b;
      if (name != "value") fns.push_back(name);
      base.With("namespace", Join(fns, "/")).With("value", v).Trace("AddMetric fieldNS");
    }
    add(field_text, std::move(*mv));
  }
}

}  // namespace zelk::plugins::bridge::common
