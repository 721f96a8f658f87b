// The contract between the REST server and the generations of its API (v1, v2, v3): each
// generation is one `API` object that keeps the managers the daemon binds into it and hands the
// server its route table. The managers are seen only through the views `Plugins`, `Tasks`,
// `Metrics` and `Config`, defined beside the managers that implement them.
//
//   class apiV3 : public api::API {
//     std::vector<api::Route> GetRoutes() override {
//       return {{.Method = "GET", .Path = "/v3/plugins/:type", .Handle = [this](auto& w, auto& r,
//                                                                             auto& ps) { ... }}};
//     }
//     ...
//   };
//
// The server registers every route of v1, then v2, then v3 before it serves the first request;
// the bind calls all come before that, so handlers only read what was bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mgmt/rest/api/http.h"

namespace zelk::scheduler::workflow {
enum class TaskVersion : int64_t;
}  // namespace zelk::scheduler::workflow

namespace zelk::mgmt::rest::api {

// The manager views, defined with their implementations.
class Plugins;
class Tasks;
class Metrics;
class Config;

// The path parameters of a matched route, by name.
class Params {
 public:
  using Param = std::pair<std::string, std::string>;

  Params() = default;
  explicit Params(std::vector<Param> params) : params_(std::move(params)) {}

  // The value of `name`; "" when the route has no such parameter.
  std::string_view ByName(std::string_view name) const {
    for (const auto& [k, v] : params_) {
      if (k == name) return v;
    }
    return {};
  }
  const std::vector<Param>& All() const { return params_; }
  void Add(std::string name, std::string value) {
    params_.emplace_back(std::move(name), std::move(value));
  }

 private:
  std::vector<Param> params_;
};

using Handler = std::function<void(ResponseWriter& w, Request& r, const Params& ps)>;

// One route: an HTTP method, a path pattern and its handler. In a pattern ":name" takes one path
// segment (also an empty one between two slashes) and "*name", which must end the pattern, the
// rest of the path with its leading "/". Parameter values are percent-decoded ("+" stays).
struct Route {
  std::string Method;
  std::string Path;
  Handler Handle;
  // The most body bytes the route reads: 0 keeps the server's limit (8 MiB), a negative value
  // lifts it (upload routes bound the body themselves). A declared length above the limit is
  // answered 413 before the handler runs; a chunked body past it fails the handler's read with
  // BodyTooLarge().
  int64_t MaxBodyBytes = 0;
};

class API {
 public:
  virtual ~API() = default;

  virtual void BindConfigManager(std::shared_ptr<Config> config) = 0;
  virtual void BindMetricManager(std::shared_ptr<Metrics> metrics) = 0;
  // The plugin manager of one task version (1 or 2); what each generation keeps is its own.
  virtual void BindPluginManager(scheduler::workflow::TaskVersion version,
                                 std::shared_ptr<Plugins> plugins) = 0;
  virtual void BindTaskManager(std::shared_ptr<Tasks> tasks) = 0;
  virtual std::vector<Route> GetRoutes() = 0;
};

}  // namespace zelk::mgmt::rest::api
