#include <string>

#include "plugins/zelk-plugin-logs/syslog/syslog.h"

namespace zelk::plugins::logs::syslog {

std::string exampleConfig() {
  return R"(---
version: 2
schedule:
  type: streaming
plugins:
  - plugin_name: syslog
    config:
      server:
        ## One of: udp, tcp, unix (a unix datagram socket at the path "<host>:<port>").
        protocol: udp
        ## An empty host listens on every interface.
        host: 127.0.0.1
        ## Ports below 1024 need permissions.
        # port: 4514
        ## Read time-out of TCP connections; 0 for none.
        # timeout: 0
        ## The length of the internal queue of received messages.
        # message_buffer_size: 1024
        ## The receive buffer requested for the UDP socket (10 MB).
        # udp_read_buffer_size: 10485760
        ## TCP connections served at once; past it new ones are closed.
        # max_connections: 256
        ## The unix socket is writable by every local user. A folder that other users may write
        ## (and so replace the socket in) is refused unless this is true.
        # unix_allow_shared_folder: false
      ## TLS for the tcp protocol. Clients must present a certificate signed by the CA of
      ## ca_path; the common name of that certificate names the peer.
      # tls:
      #   cert_path: /etc/zelk/syslog/server.crt
      #   key_path: /etc/zelk/syslog/server.key
      #   ca_path: /etc/zelk/syslog/ca.crt
      #   insecure: false
      # syslog:
      #   ## One of: auto, rfc3164, rfc5424, rfc6587 (default rfc5424).
      #   format: rfc5424
      #   ## Messages with a smaller priority or severity value are dropped; 0: no filtering.
      #   min_priority: 0
      #   min_severity: 0

    # metrics:
    #   - /syslog/[ip_address]/[hostname]/string_line

    # tags:
    #   /syslog/[ip_address=127.0.0.1]/[hostname=server]/string_line:
    #     environment: production

    publish:
      - plugin_name: travik-http-bulk
)";
}

}  // namespace zelk::plugins::logs::syslog
