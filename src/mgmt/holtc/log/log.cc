#include "mgmt/holtc/log/log.h"

namespace zelk::mgmt::holtc::log {

pkg::log::Entry FromCtx(const pkg::sync::Context& ctx) {
  if (const pkg::log::Entry* entry = ctx.Value(kLogKey)) return *entry;
  return pkg::log::Entry();
}

}  // namespace zelk::mgmt::holtc::log
