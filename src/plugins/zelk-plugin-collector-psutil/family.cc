/*
 * Logs how long a scope ran when it ends, testing the debug level before any formatting.
 */
#include "plugins/zelk-plugin-collector-psutil/family.h"

namespace zelk::plugins::psutil {

tookLog::~tookLog() {
  const pkg::log::Entry lg = logger();
  if (!lg.Enabled(pkg::log::Level::kDebug)) return;
  lg.Debugf("{} took {}", what_, Duration(Clock::now() - start_).String());
}

}  // namespace zelk::plugins::psutil
