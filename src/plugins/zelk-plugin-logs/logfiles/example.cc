#include <string>

#include "plugins/zelk-plugin-logs/logfiles/logfiles.h"

namespace zelk::plugins::logs::logfiles {

std::string exampleConfig() {
  return R"(---
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: log-files
    config:
      ## How often the file patterns are expanded again to find new files (at least 1s).
      # new_file_check_interval: 30s
      ##
      ## Files to tail, as file-name patterns (*, ?, [a-z]; no **). They are read with the
      ## rights of the user the daemon runs as. A file present when the task starts is read
      ## from its end, a file that appears later from its first line.
      file_paths:
        - /var/log/syslog
        - /var/log/messages
        # - /var/log/*.log
        # - /var/log/httpd/access_log
      ##
      ## When the daemon's own log (tolzelkd) is tailed, add the exclusion pattern
      ## ".*self-skip-logs-collector.*" to exclude_lines_patterns: the collector's own log lines
      ## carry that field and would otherwise be collected again.
      ##
      ## Files whose path matches any of these regular expressions are not tailed.
      # exclude_files_patterns:
      #   - \.gz$
      #   - \.\d+$
      ##
      ## Lines that match any of these regular expressions are dropped.
      # exclude_lines_patterns:
      #   - healthcheck passed
      #   - DEBUG
      ##
      ## Lines longer than this many bytes are cut (0 or less: 65535).
      # max_line_length: 1024
      ##
      ## Joins the lines of one entry (a stack trace, say) into one line, per file.
      # multiline:
      #   ## first, last, nonfirst or nonlast: whether a line matching a pattern begins or ends
      #   ## an entry, or a line matching none of them does.
      #   match: nonfirst
      #   patterns:
      #     - ^\s
      #   ## Put between the joined lines. For publishers such as travik-http-bulk,
      #   ## travik-syslog, kandrel-syslog and tol-logs-http-bulk use the two characters
      #   ## backslash and n ("\\n") instead of a line feed.
      #   separator: "\n"
      #   ## An entry that gets no more lines is sent once its first line is this old.
      #   flush_after: 500ms
      #
      ## Example patterns for stack traces:
      ##   Java:    match: nonfirst, patterns: ['^\s+at\s', '^\s+\.\.\.', '^Caused by:']
      ##   Python:  match: nonfirst, patterns: ['^\s', '^Traceback', '^\w+Error:']
      ##   Go:      match: nonfirst, patterns: ['^\s', '^goroutine \d+', '^panic:']
      ##   Ruby:    match: nonfirst, patterns: ['^\s+from\s']
      ##   C#:      match: nonfirst, patterns: ['^\s+at\s', '^\s+---']
    # metrics:
    #   - "|log-files|[file]|string_line"
    # tags:
    #   "|log-files|[file=/tmp/application.log]|string_line":
    #     application: my-app
    publish:
      - plugin_name: travik-http-bulk
)";
}

}  // namespace zelk::plugins::logs::logfiles
