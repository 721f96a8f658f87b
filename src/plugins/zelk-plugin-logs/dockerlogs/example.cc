/*
 * Builds the sample YAML task for the docker-logs plugin as one fixed text, with no input and no
 * state, so each call returns an equal string. As it stands the task only names a streaming
 * schedule, the plugin and one publisher; the other settings are present as YAML comments.
 */
#include <string>

#include "plugins/zelk-plugin-logs/dockerlogs/dockerlogs.h"

namespace zelk::plugins::logs::dockerlogs {

// Two comment marks keep prose apart from settings: "##" explains, a single "# " hides a setting.
// Deleting just that "# " must leave valid YAML, so the spaces around it count: "      # timeout:
// 15s" becomes "      timeout: 15s", two columns deeper than "config:". Until one is uncommented
// there, a YAML parser reads "config" as null.
std::string exampleConfig() {
  // The "yaml" delimiter is needed because patterns such as "^(./|/)" contain a parenthesis
  // followed by a quote, which would end a plain raw string early. Backslashes reach the output
  // untouched and are unescaped by the YAML parser: "^\\s" becomes the regex ^\s, and "\n" a line
  // feed. The text begins right after the parenthesis, so "---" is its first line.
  return R"yaml(---
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: docker-logs
    config:
      ## The Docker Engine API: a unix socket URL, or tcp://host:port (plain HTTP: the engine is
      ## then reached without authentication, so keep it on loopback).
      # endpoint: "unix:///var/run/docker.sock"
      ##
      ## Time limit of one call to the engine (listing, inspecting).
      # timeout: 15s
      ##
      ## Wait before the pump starts again after the engine was lost or a container's log
      ## stream failed.
      # retry_interval: 60s
      ##
      ## Joins the lines of one entry (a stack trace, say) into one line, per container.
      # multiline:
      #   ## first, last, nonfirst or nonlast: whether a line matching a pattern begins or ends
      #   ## an entry, or a line matching none of them does.
      #   match: nonfirst
      #   patterns:
      #     - "^\\s"
      #   ## Put between the joined lines. For travik-http-bulk, travik-syslog, kandrel-syslog
      #   ## and tol-logs-http-bulk use the two characters backslash and n ("\\n") instead of a
      #   ## line feed.
      #   separator: "\n"
      #   ## An entry that gets no more lines is sent once its first line is this old.
      #   flush_after: 500ms
      ##
      ## Example pattern sets:
      ##   C stack trace:                  match: nonfirst, patterns: ["^(./|/)"]
      ##   C stack trace with core dump:   match: nonfirst, patterns: ["^(Program|\\[.|#\\d)"]
      ##   C++ stack trace:                match: nonlast,  patterns: ["^(Stack trace|#\\d)"]
      ##   Golang stack trace:             match: nonfirst, patterns: ["^(goroutine|main.|runtime|\\s|$)"]
      ##   Python stack trace:             match: nonlast,  patterns: ["^(Traceback|\\s)"]
      ##   Java stack trace:               match: nonlast,  patterns: ["^(java.lang|\\s)"]
      ##
      ## Which containers to follow and how; the first entry that accepts a container decides.
      ## Without "logs" every running container is followed with the default options below.
      ## "filters" takes the keys of the Engine API's container list (API version 1.39: id,
      ## name, label, since, before, exited, expose, publish, status, ancestor), "options" the
      ## keys of its container logs operation. A container with the environment entry
      ## LOGS=ignore is never followed; "exclude_variables" skips containers by label
      ## ("name=value", or "name" for an empty value).
      # logs:
      #   - filters:
      #       name:
      #         my_container: true
      #     options:
      #       showstdout: true
      #       showstderr: true
      #       follow: true
      #       tail: all
      #       ## since: RFC 3339; by default the moment the task starts
      #     allow_tty: false
      #     exclude_variables:
      #       - team=test
    # metrics:
    #   - /docker-logs/[container]/string_line
    # tags:
    #   /docker-logs/[container=my_container]/string_line:
    #     application: my-app
    publish:
      - plugin_name: travik-http-bulk
)yaml";
}

}  // namespace zelk::plugins::logs::dockerlogs
