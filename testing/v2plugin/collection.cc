#include "testing/v2plugin/collection.h"

#include <utility>

#include <gtest/gtest.h>

#include "pkg/sync/context.h"

namespace zelk::testing::v2plugin {

Collection ReadCollection(plugin_lib::v2::internal::service::ChunkQueue chunks,
                          std::chrono::milliseconds wait) {
  Collection out;
  for (;;) {
    auto [ctx, cancel] = pkg::sync::WithTimeout(pkg::sync::Context(), wait);
    auto c = chunks.Recv(ctx);
    cancel();
    EXPECT_TRUE(c) << "no chunk within " << wait.count() << " ms";
    if (!c || !*c) return out;
    if ((*c)->Err) out.err = (*c)->Err;
    for (auto& m : (*c)->Metrics) out.metrics.push_back(std::move(m));
  }
}

std::string TagOf(const plugin_lib::v2::internal::Metric& m, const std::string& key) {
  const auto* tags = m.Tags();
  if (tags == nullptr) return "<none>";
  auto it = tags->find(key);
  return it == tags->end() ? "<none>" : it->second;
}

}  // namespace zelk::testing::v2plugin
