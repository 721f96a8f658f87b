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

// The call's array: every metric that a line can carry, in the order received.
Result<std::string> EncodeMetrics(const std::vector<std::shared_ptr<plugin::Metric>>& metrics,
                                  const pkg::log::Entry& lg) {
  pkg::json::Writer w;
  w.BeginArray();
  for (const auto& m : metrics) {
    const std::string ns = m->Namespace()->String();
    if (auto number = AsNumber(m->Value()); number && !std::isfinite(*number)) {
      lg.With("name", ns)
          .With("value", *number)
          .Info("Skipping single metric because measurement value is invalid");
      continue;
    }
    w.BeginObject()
        .Field("timestamp", pkg::timefmt::FormatRFC3339Nano(m->Timestamp()))
        .Field("namespace", ns)
        .Key("data");
    if (auto put = plugin::PutValueJSON(w, m->Value()); !put) return Unexpected(put.error());
    w.Field("unit", m->Unit()).Key("tags").BeginObject();
    if (const plugin::TagMap* tags = std::as_const(*m).Tags()) {
      for (const auto& [k, v] : *tags) w.Field(k, v);
    }
    w.EndObject().EndObject();
  }
  w.EndArray();
  return std::move(w).Finish();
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
  auto result = [&]() -> Result<void> {
    auto text = EncodeMetrics(ctx.ListAllMetrics(), lg);
    if (!text) {
      return Unexpected(Wrapf(text.error(), "Error while marshalling metrics to JSON: {}"));
    }
    // The line feed goes with the array, so a line reaches the file in one write.
    text->push_back('\n');
    if (auto written = WriteAll(fd, *text, path); !written) {
      return Unexpected(Wrapf(written.error(), "error writing file: {}"));
    }
    return {};
  }();
  if (::close(fd) != 0) {
    lg.WithError(pkg::paths::PathError("close", path, errno))
        .With("function", "Publish")
        .Error("deferred closing failed");
  }
  return result;
}

}  // namespace zelk::plugins::file
