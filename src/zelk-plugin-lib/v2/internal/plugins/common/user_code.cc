/*
 * Turns a caught exception into a log record and a returned error that carry the same text.
 */
#include "zelk-plugin-lib/v2/internal/plugins/common/user_code.h"

#include <string>

#include "pkg/recovery/recovery.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {

Error UserCodePanic(const pkg::log::Entry& lg, const std::exception_ptr& crash) {
  const std::string what = pkg::recovery::CrashText(crash);
  lg.With("error", what).Error("user-defined function has ended with panic");
  // Checked first so that the stack is put together only when trace records are wanted.
  if (lg.Enabled(pkg::log::Level::kTrace)) {
    lg.With("block", "recover").Trace(pkg::recovery::StackTrace());
  }
  return Errorf("user-defined function has ended with panic: {}", what);
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
