// The Apache httpd sub-collector's task configuration:
//
//   {"apache_mod_status_webservers": [
//      {"url": "http://127.0.0.1:8080/server-status?auto", "server_name": "web1",
//       "new_namespaces": true, "safe": false}]}
//
// Without a list, or with an empty one, one server: the default url (the status page of the
// loopback address, port 80) named after the loopback host name. A list's first entry is read
// over that default entry, so what it leaves out keeps the default's values (its server name
// too); later entries start empty, and an empty server name becomes the url's host and port
// without ":" ("web1:8080" gives "web18080").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/netutil/url.h"

namespace zelk::plugins::apache::config {

inline constexpr char kDefaultURL[] = "http://127.0.0.1:80/server-status?auto";
inline constexpr char kLoopbackHost[] = "localhost";

struct WebServerConfig {
  std::string URL;
  std::string ServerName;
  std::optional<bool> NewNamespaces;
  std::optional<bool> Safe;
  pkg::netutil::Url Parsed;  // filled by Parse
};

struct CollectorConfig {
  std::vector<WebServerConfig> Webservers;
};

// Errors: the JSON decoding's ("Could not parse config" logged) and the url parser's ("Could
// not parse url <url>" logged).
Result<CollectorConfig> Parse(std::string_view raw);

}  // namespace zelk::plugins::apache::config
