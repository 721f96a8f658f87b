// The logger a context carries: library code and plugin code log through the logger found in
// the context of the call at hand, so that entries carry what the caller put there (task id,
// plugin name).
//
//   auto ctx = WithLogger(parent, pkg::log::Entry().With("task-id", id));
//   WithCtx(ctx).With("module", "common-proxy").Warn("task has been canceled");
#pragma once

#include "pkg/log/log.h"
#include "pkg/sync/context.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {

// The library's own key: no other component's "logger" value is found under it.
inline const pkg::sync::ContextKey<pkg::log::Entry> kLoggerKey{"logger"};

// A context that carries `logger` and otherwise behaves as `parent`.
pkg::sync::Context WithLogger(const pkg::sync::Context& parent, pkg::log::Entry logger);

// The logger stored in `ctx`, or the process's default logger without fields.
pkg::log::Entry WithCtx(const pkg::sync::Context& ctx);

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
