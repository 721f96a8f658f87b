// The logger holtc's client and manager log through: the entry the caller put in the context
// under "log" (so its fields, such as "module" and "block", come along), or the daemon logger's
// plain entry.
//
//   auto ctx = pkg::sync::WithValue(parent, log::kLogKey,
//                                   pkg::log::Entry().With("module", "holtc-client"));
//   log::FromCtx(ctx).With("function", "Connect").Info("Connected to HOLTC");
#pragma once

#include "pkg/log/log.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::holtc::log {

// The context key of holtc's logger entry.
inline const pkg::sync::ContextKey<pkg::log::Entry> kLogKey{"log"};

// The entry `ctx` carries under kLogKey, else a new entry of the daemon logger without fields.
pkg::log::Entry FromCtx(const pkg::sync::Context& ctx);

}  // namespace zelk::mgmt::holtc::log
