// The log line metric: what every log collector adds for one line and every log publisher reads
// back. Its namespace names the collector, then the line's source in one or two dynamic
// elements, then "string_line"; its value is the line's text; its tags are the collector's
// ("source" always) followed by the task's own.
//
//   def.DefineMetric(senders::kLogFilesMetric, "", true, senders::kLogFilesDescription);
//   ctx.AddMetric(senders::LogFilesNamespace("/var/log/app.log"), line, {plugin::MetricTags(t)});
#pragma once

#include <string>
#include <string_view>

namespace zelk::plugins::logs::senders {

// The metric each collector defines, with its description. The log-files metric is written with
// the vertical bar as separator, as it is added, so that a file path stays one element and the
// definition is found under the same key.
inline constexpr std::string_view kDockerLogsMetric = "/docker-logs/[container]/string_line";
inline constexpr std::string_view kDockerLogsDescription = "container log line";
inline constexpr std::string_view kK8sEventsMetric = "/k8s-events/[namespace]/string_line";
inline constexpr std::string_view kK8sEventsDescription = "event line";
inline constexpr std::string_view kLogFilesMetric = "|log-files|[file]|string_line";
inline constexpr std::string_view kLogFilesDescription = "file log line";
inline constexpr std::string_view kSyslogMetric = "/syslog/[ip_address]/[hostname]/string_line";

// The namespaces of one line: "/docker-logs/[container=web]/string_line",
// "/k8s-events/[namespace=default]/string_line", "|log-files|[file=/var/log/a.log]|string_line",
// "/syslog/[ip_address=10.0.0.1]/[hostname=db]/string_line".
std::string DockerLogsNamespace(std::string_view container);
std::string K8sEventsNamespace(std::string_view ns);
std::string LogFilesNamespace(std::string_view file);
std::string SyslogNamespace(std::string_view ip_address, std::string_view hostname);

}  // namespace zelk::plugins::logs::senders
