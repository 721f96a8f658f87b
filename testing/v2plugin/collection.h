// One collection read from the plugin library's collector proxy, for tests that drive a plugin
// through its context manager:
//
//   auto got = ReadCollection(manager->RequestCollect("t1"));
//   EXPECT_FALSE(got.err);
//   for (const auto& m : got.metrics) ... TagOf(*m, "collector_plugin") ...
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "zelk-plugin-lib/v2/internal/service/proxy.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::testing::v2plugin {

struct Collection {
  // Every metric of the chunks, in the order they came.
  std::vector<std::shared_ptr<plugin_lib::v2::internal::Metric>> metrics;
  // The last error a chunk carried.
  std::optional<Error> err;
};

// Reads the chunks to their end, each awaited at most `wait` (a chunk not in by then fails the
// test and ends the reading).
Collection ReadCollection(plugin_lib::v2::internal::service::ChunkQueue chunks,
                          std::chrono::milliseconds wait = std::chrono::seconds(60));

// The value of `m`'s tag `key`, or "<none>".
std::string TagOf(const plugin_lib::v2::internal::Metric& m, const std::string& key);

}  // namespace zelk::testing::v2plugin
