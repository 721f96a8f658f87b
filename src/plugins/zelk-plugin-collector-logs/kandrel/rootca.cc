/*
 * Passes on the publisher's certificate lookup, error or text, and keeps nothing between calls.
 */
#include "plugins/zelk-plugin-collector-logs/kandrel/rootca.h"

#include "plugins/zelk-plugin-logs/syslogpub/config.h"

namespace zelk::plugins::collectorlogs::kandrel {

Result<std::string> RootCA() { return logs::syslogpub::SystemCertBundle(); }

}  // namespace zelk::plugins::collectorlogs::kandrel
