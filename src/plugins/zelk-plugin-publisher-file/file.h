// The compiled-in `file` publisher: every publish call appends the call's metrics to the task's
// destination file as one JSON array on a line of its own.
//
//   task configuration   {"file": "/var/log/Quorvel/Zelk/host-metrics.json"}
//   one line per call [{"timestamp":"2024-05-02T10:00:00.5+02:00","namespace":"/system/mem/free",
//                          "data":123,"unit":"B","tags":{"collector_plugin":"nvsystem"}}, ...]
//
// The file is opened for each call and closed before it returns: O_APPEND, created with mode
// 0644 (before the umask), never through a symbolic link as its last element. Each line goes out
// in one write, so the lines of calls running at the same time (several tasks naming one file)
// never mix. A call whose line could not be written fails with "error writing file: ...".
// Numbers that are NaN or infinite are left out of the line with an info entry; the other metrics
// of the call are written.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/plugin/publisher.h"

namespace zelk::plugins::file {

namespace plugin = plugin_lib::v2::plugin;

// The name and release version the daemon files the plugin under.
inline constexpr std::string_view kName = "file";
inline constexpr std::string_view kVersion = "16.1.8";

// The plugin object. It holds nothing: the destination lives in each task's context.
class filePublisher final : public plugin::Publisher, public plugin::LoadablePublisher {
 public:
  std::string Name() const { return std::string(kName); }
  std::string Version() const { return std::string(kVersion); }

  // Keeps the configuration's top-level text "file" as the task's destination. Without it the
  // load fails with "invalid configuration, no destination file, json: <raw configuration>".
  Result<void> Load(plugin::Context& ctx) override;
  // Appends one line holding the call's metrics (an empty call writes "[]"). Errors:
  // "can't obtain destination file: ...", "error opening file: ...", "Error while marshalling
  // metrics to JSON: ..." (nothing is written) and "error writing file: ...".
  Result<void> Publish(plugin::PublishContext& ctx) override;
};

}  // namespace zelk::plugins::file
