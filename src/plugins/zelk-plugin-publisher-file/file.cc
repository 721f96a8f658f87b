#include "plugins/zelk-plugin-publisher-file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/json/writer.h"
#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "pkg/redact/redact.h"
#include "pkg/timefmt/timefmt.h"
#include "zelk-plugin-lib/v2/plugin/value_json.h"

namespace zelk::plugins::file {

namespace {

constexpr std::string_view kDestinationKey = "destination";

// The value as a float64 when it is a number: integers are always finite, so only the two float
// kinds can hold what a line cannot carry.
std::optional<double> AsNumber(const plugin::MetricValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(v);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// What a thread that publishes keeps from one call to the next: the line's text, the text of the
// last tag table written, and the texts of the call's values. A firing of thousands of metrics
// reuses their storage instead of growing new texts (and faulting their pages in) each time; a
// line longer than kKeptLineBytes is let go after its call, so one huge call does not stay
// resident for good.
struct LineScratch {
  std::string line;
  std::string tags;
  std::string values;
};
constexpr size_t kKeptLineBytes = size_t{8} << 20;

// One written metric, its members in the line's order. The keys are constants that need no
// escaping and the time's text holds digits, "-", ":", "T", ".", "+" and "Z" only, so both go
// into the line as they are; the texts that come from the metric are escaped.
struct MetricToPublish {
  plugin::TimePoint timestamp;
  std::string_view ns;
  // The value's JSON, written by the call's value writer.
  std::string_view data;
  std::string_view unit;
  // The tag table's JSON object.
  std::string_view tags;

  void AppendTo(std::string& line) const {
    line += R"({"timestamp":")";
    pkg::timefmt::AppendRFC3339Nano(line, timestamp);
    line += R"(","namespace":)";
    pkg::json::Writer::AppendString(line, ns);
    line += R"(,"data":)";
    line += data;
    line += R"(,"unit":)";
    if (unit.empty()) {
      line += R"("")";
    } else {
      pkg::json::Writer::AppendString(line, unit);
    }
    line += R"(,"tags":)";
    line += tags;
    line += '}';
  }
};

// The JSON object of a tag table, keys in order, appended to `out`.
void AppendTags(std::string& out, const plugin::TagMap* tags) {
  out += '{';
  if (tags != nullptr) {
    bool first = true;
    for (const auto& [k, v] : *tags) {
      if (!std::exchange(first, false)) out += ',';
      pkg::json::Writer::AppendString(out, k);
      out += ':';
      pkg::json::Writer::AppendString(out, v);
    }
  }
  out += '}';
}

// The call's array: every metric that a line can carry, in the order received, written into
// `scratch.line`. Consecutive metrics that share one tag table (the library hands the metrics of
// one source with equal tags that way) are written with that table's text, encoded once.
Result<void> EncodeMetrics(const std::vector<std::shared_ptr<plugin::Metric>>& metrics,
                           const pkg::log::Entry& lg, LineScratch& scratch) {
  std::string& line = scratch.line;
  line.assign(1, '[');
  // Each value a top-level value of its own writer, one after the other in its text.
  pkg::json::Writer values = pkg::json::Writer::Into(std::move(scratch.values));
  const plugin::TagMap* last_tags = nullptr;
  bool have_tags = false;
  bool first = true;
  for (const auto& m : metrics) {
    const std::string ns = m->Namespace()->String();
    if (auto number = AsNumber(m->Value()); number && !std::isfinite(*number)) {
      lg.With("name", ns)
          .With("value", *number)
          .Info("Skipping single metric because measurement value is invalid");
      continue;
    }
    const size_t from = values.text().size();
    if (auto put = plugin::PutValueJSON(values, m->Value()); !put) return Unexpected(put.error());
    if (!values.ok()) return Unexpected(*values.error());
    const plugin::TagMap* tags = std::as_const(*m).Tags();
    if (!have_tags || tags != last_tags || tags == nullptr) {
      scratch.tags.clear();
      AppendTags(scratch.tags, tags);
      last_tags = tags;
      have_tags = true;
    }
    if (!std::exchange(first, false)) line += ',';
    MetricToPublish{.timestamp = m->Timestamp(),
                    .ns = ns,
                    .data = std::string_view(values.text()).substr(from),
                    .unit = m->Unit(),
                    .tags = scratch.tags}
        .AppendTo(line);
  }
  line += ']';
  auto text = std::move(values).Finish();
  if (!text) return Unexpected(text.error());
  scratch.values = std::move(*text);
  return {};
}

// Writes all of `data`; a short write is carried on from where it stopped.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(pkg::paths::PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> filePublisher::Load(plugin::Context& ctx) {
  std::optional<std::string> destination = ctx.ConfigValue("file");
  if (!destination) {
    // The configuration is quoted for the user to see what was sent, which is also what the
    // task's other plugins and the daemon's configuration file gave (under "_v1_config_"), so
    // its secrets are masked.
    return Failf("invalid configuration, no destination file, json: {}",
                 pkg::redact::MaskJSONText(ctx.RawConfig()));
  }
  ctx.Store(std::string(kDestinationKey), std::move(*destination));
  return {};
}

Result<void> filePublisher::Publish(plugin::PublishContext& ctx) {
  std::string destination;
  if (auto loaded = ctx.LoadTo(kDestinationKey, &destination); !loaded) {
    return Unexpected(Wrapf(loaded.error(), "can't obtain destination file: {}"));
  }
  const pkg::log::Entry lg = ctx.Logger();
  const std::string path = pkg::paths::Clean(destination);
  // Not 0666 and never through a link: the daemon runs as root, and a world-writable output or a
  // planted link would let any local user choose what it appends to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Unexpected(Wrapf(pkg::paths::PathError("open", path, errno), "error opening file: {}"));
  }
  thread_local LineScratch scratch;
  auto result = [&]() -> Result<void> {
    if (auto encoded = EncodeMetrics(ctx.ListAllMetrics(), lg, scratch); !encoded) {
      return Unexpected(Wrapf(encoded.error(), "Error while marshalling metrics to JSON: {}"));
    }
    // The line feed goes with the array, so a line reaches the file in one write.
    scratch.line.push_back('\n');
    if (auto written = WriteAll(fd, scratch.line, path); !written) {
      return Unexpected(Wrapf(written.error(), "error writing file: {}"));
    }
    return {};
  }();
  if (scratch.line.capacity() > kKeptLineBytes) scratch.line = std::string();
  if (::close(fd) != 0) {
    lg.WithError(pkg::paths::PathError("close", path, errno))
        .With("function", "Publish")
        .Error("deferred closing failed");
  }
  return result;
}

}  // namespace zelk::plugins::file
