// The REST server's path router: routes by method and pattern, where ":name" takes one path
// segment (an empty one too, unless it is the last) and "*name" the rest of the path. Static
// segments win over parameters, parameters over the rest of the path. The router only decides;
// the server writes the answer it names.
//
//   Router r;
//   r.Add({.Method = "GET", .Path = "/v3/plugins/:type", .Handle = h});
//   Router::Lookup l = r.Find("GET", "/v3/plugins/collector");   // kFound, ps["type"]
//   r.Find("GET", "/v3/plugins/");       // kRedirect 301 to "/v3/plugins" when that is a route
//   r.Find("DELETE", "/v3/plugins");     // kMethodNotAllowed, allow "GET, OPTIONS, POST"
//
// Routes are added before serving starts and only read afterwards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/rest/api/api.h"
#include "pkg/errors/errors.h"

namespace zelk::mgmt::rest::server {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. A pattern that does not begin with "/", a "*name" that is not last, an empty
  // parameter name, two parameter names at one place, or a pattern the method already has fail.
  Result<void> Add(api::Route route);

  enum class Outcome {
    kFound,             // route, params
    kRedirect,          // status (301 for GET, 307 otherwise), location (path only)
    kOptions,           // 200 with allow
    kMethodNotAllowed,  // 405 with allow
    kNotFound,          // 404
  };
  struct Lookup {
    Outcome outcome = Outcome::kNotFound;
    const api::Route* route = nullptr;
    api::Params params;
    int status = 0;
    std::string location;
    std::string allow;
  };

  // Looks up the percent-encoded path of a request (parameters come out decoded).
  Lookup Find(std::string_view method, std::string_view escaped_path) const;

  // The methods with a route for the path, plus OPTIONS, in byte order joined by ", "; "" when
  // none has. `skip` is left out.
  std::string Allowed(std::string_view escaped_path, std::string_view skip) const;

  struct Node;

 private:
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<std::unique_ptr<api::Route>> routes_;
};

}  // namespace zelk::mgmt::rest::server
