/*
 * Builds the namespace of a log line by putting its source into a fixed pattern, whose elements
 * and separator have to stay in step with the metric names that the header gives the collectors to
 * define.
 */
#include "plugins/zelk-plugin-logs/senders/metric.h"

#include <fmt/core.h>

namespace zelk::plugins::logs::senders {

std::string DockerLogsNamespace(std::string_view container) {
  return fmt::format("/docker-logs/[container={}]/string_line", container);
}

std::string K8sEventsNamespace(std::string_view ns) {
  return fmt::format("/k8s-events/[namespace={}]/string_line", ns);
}

std::string LogFilesNamespace(std::string_view file) {
  return fmt::format("|log-files|[file={}]|string_line", file);
}

std::string SyslogNamespace(std::string_view ip_address, std::string_view hostname) {
  return fmt::format("/syslog/[ip_address={}]/[hostname={}]/string_line", ip_address, hostname);
}

}  // namespace zelk::plugins::logs::senders
