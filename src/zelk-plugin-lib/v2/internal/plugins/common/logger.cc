#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

#include <utility>

namespace zelk::plugin_lib::v2::internal::plugins::common {

pkg::sync::Context WithLogger(const pkg::sync::Context& parent, pkg::log::Entry logger) {
  return pkg::sync::WithValue(parent, kLoggerKey, std::move(logger));
}

pkg::log::Entry WithCtx(const pkg::sync::Context& ctx) {
  if (const pkg::log::Entry* e = ctx.Value(kLoggerKey)) return *e;
  return pkg::log::Entry();
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
