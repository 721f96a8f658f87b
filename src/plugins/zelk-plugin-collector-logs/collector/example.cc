/*
 * Holds the sample task as one literal that nothing here parses or checks. Lines with a single #
 * are settings switched off, ready to be uncommented, while ## marks explanations. The defaults it
 * quotes (port 6514, line lengths 1024 and 65535, the placeholder hosts) repeat constants of the
 * configuration header by hand, so a change there has to be made here too.
 */
#include <string>

#include "plugins/zelk-plugin-collector-logs/collector/collector.h"

namespace zelk::plugins::collectorlogs::collector {

std::string exampleConfig() {
  // A raw literal keeps backslashes as written, so the pattern \.gz$ needs no escaping, but a
  // closing parenthesis directly followed by a double quote would end the text early. The
  // durations are plain nanosecond counts: 30000000000 is 30 × 10^9, or 30s. The values in angle
  // brackets must be replaced before use: the sample token has 19 characters and is no UUID, so
  // Validate would answer "invalid token length".
  return R"(---
version: 2
schedule:
  type: simple
  interval: 60s
  deadline: 55s
plugins:
  - plugin_name: logs
    metrics:
      - /logs/lines_total
      - /logs/lines_forwarded
      - /logs/bytes_forwarded
      - /logs/lines_skipped
      - /logs/lines_failed
      - /logs/bytes_failed
      - /logs/lines_succeeded
      - /logs/bytes_succeeded
      - /logs/attempts_total
      - /logs/failed_attempts_total
    config:
      logging_service:
        ## The host name written into every packet; by default the system's host name.
        # hostname: web01
        ## Bounds of one connection attempt and of one packet write, in nanoseconds (30s).
        # timeouts:
        #   connect: 30000000000
        #   write: 30000000000
        ## Exactly one log service: travik or kandrel.
        travik:
          token: <your travik token>
          host: syslog.travik.example
          ## Use 6514 with tls, or 514 with tcp.
          port: 6514
          protocol: tls
          ## CA certificates (PEM) trusted for the connection; by default the system's roots.
          ca_certificate_path: <path to the CA certificate file>
        # kandrel:
        #   token: <your kandrel token>
        #   host: syslog.kandrel.example
        #   port: <the port of your kandrel destination>
        #   protocol: tls
      sources:
        # common:
        #   ## The longest line forwarded, in bytes; 0 means no limit (65535). 1024 by default.
        #   max_line_length: 1024
        log_files:
          ## The pause between two searches for new files, in nanoseconds (30s); at least 1s.
          # new_file_check_interval: 30000000000
          file_paths:
            - Path: /var/log/syslog
            - Path: /var/log/messages
            ## A glob pattern, and an entry whose lines carry a tag of their own (by default
            ## the file's base name):
            # - Path: /var/log/*.log
            # - Path: /var/log/nginx/access.log
            #   Tag: nginx
          ## Files whose path matches one of these regular expressions are not followed.
          # exclude_files_patterns:
          #   - \.gz$
          ## Lines that match one of these regular expressions are not forwarded. When the
          ## agent's own log files are followed, exclude ".*self-skip-logs-collector.*": the
          ## forwarder's own log entries would otherwise be forwarded in a loop.
          # exclude_lines_patterns:
          #   - .*self-skip-logs-collector.*
    publish:
      - plugin_name: publisher-nuvalto
        binary_name: zelk-plugin-publisher-nuvalto
)";
}

}  // namespace zelk::plugins::collectorlogs::collector
