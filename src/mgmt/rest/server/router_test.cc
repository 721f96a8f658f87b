/*
 * Builds one routing table before each test and checks what lookups and additions on it answer.
 * The table mixes static paths, named parameters and a catch-all, so that the cases can set them
 * against each other. Two tests run tables of requests through Find and compare the outcome, the
 * matched pattern, the parameters, the redirect target or the allow list; the third adds patterns
 * that clash with the table and expects a refusal. The tests call no handler: a found route is
 * recognised by its Path.
 */
#include "mgmt/rest/server/router.h"

#include <gtest/gtest.h>

namespace zelk::mgmt::rest::server {
namespace {

using Outcome = Router::Outcome;

// The handler keeps its own copy of the name but just a pointer to `hit`, so that string has to be
// alive whenever the handler is called.
api::Handler Named(std::string name, std::string* hit) {
  return [name = std::move(name), hit](api::ResponseWriter&, api::Request&, const api::Params&) {
    *hit = name;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "/v1/plugins/collector/special" overlaps the parameter routes:
    // "/v1/plugins/collector/a%20b+c/1.0" also begins with the static "collector", yet has to end
    // at the ":type" route.
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/plugins"},
             {"POST", "/v1/plugins"},
             {"GET", "/v1/plugins/:type"},
             {"GET", "/v1/plugins/:type/:name/:version"},
             {"DELETE", "/v1/plugins/:type/:name/:version"},
             {"GET", "/v1/plugins/:type/:name/:version/config"},
             {"GET", "/v1/plugins/collector/special"},
             {"GET", "/v1/metrics"},
             {"GET", "/v1/metrics/*namespace"},
             {"GET", "/debug/pprof/"},
             {"GET", "/"},
         }) {
      // A refused route is a fatal failure in SetUp, after which the test body does not run on
      // half a table.
      ASSERT_TRUE(router_.Add({.Method = method, .Path = path, .Handle = Named(path, &hit_)}));
    }
  }

  Router router_;
  std::string hit_;
};

TEST_F(RouterTest, FindsRoutesAndDecodesParameters) {
  struct Case {
    std::string method, path, route;
    std::vector<api::Params::Param> params;
  };
  // Segments are split before they are decoded, so "a%2Fb" stays one segment and yields "a/b". A
  // "+" in a path is a plain character. A catch-all value keeps its leading slash, hence "/" for
  // "/v1/metrics/".
  const Case cases[] = {
      {"GET", "/v1/plugins", "/v1/plugins", {}},
      {"POST", "/v1/plugins", "/v1/plugins", {}},
      {"GET", "/v1/plugins/collector", "/v1/plugins/:type", {{"type", "collector"}}},
      {"GET", "/v1/plugins/collector/special", "/v1/plugins/collector/special", {}},
      {"GET",
       "/v1/plugins/collector/a%20b+c/1.0",
       "/v1/plugins/:type/:name/:version",
       {{"type", "collector"}, {"name", "a b+c"}, {"version", "1.0"}}},
      {"GET",
       "/v1/plugins/collector/a%2Fb/1.0",
       "/v1/plugins/:type/:name/:version",
       {{"type", "collector"}, {"name", "a/b"}, {"version", "1.0"}}},
      // An empty inner segment is a parameter value of its own.
      {"GET",
       "/v1/plugins/collector//1.0/config",
       "/v1/plugins/:type/:name/:version/config",
       {{"type", "collector"}, {"name", ""}, {"version", "1.0"}}},
      {"GET", "/v1/metrics", "/v1/metrics", {}},
      {"GET", "/v1/metrics/", "/v1/metrics/*namespace", {{"namespace", "/"}}},
      {"GET", "/v1/metrics/zelk/m%20x/", "/v1/metrics/*namespace", {{"namespace", "/zelk/m x/"}}},
      {"GET", "/debug/pprof/", "/debug/pprof/", {}},
      {"GET", "/", "/", {}},
  };
  for (const Case& c : cases) {
    Router::Lookup l = router_.Find(c.method, c.path);
    // Fatal, because the next line follows `route`, which is null when nothing was found.
    ASSERT_EQ(l.outcome, Outcome::kFound) << c.path;
    EXPECT_EQ(l.route->Path, c.route) << c.path;
    EXPECT_EQ(l.params.All(), c.params) << c.path;
  }
}

TEST_F(RouterTest, RedirectsOptionsMethodNotAllowedAndNotFound) {
  struct Case {
    std::string method, path;
    Outcome outcome;
    int status;
    // Read as the location for a redirect and as the allow list for kOptions and
    // kMethodNotAllowed; kNotFound rows leave it unchecked.
    std::string location_or_allow;
  };
  // Redirects correct the case of static segments and keep that of parameter values:
  // "/V1/METRICS/Zelk/x" becomes "/v1/metrics/Zelk/x". 307 makes a client repeat a POST with its
  // method and body. "OPTIONS *" asks for the methods of the whole table.
  const Case cases[] = {
      {"GET", "/v1/plugins/", Outcome::kRedirect, 301, "/v1/plugins"},
      {"POST", "/v1/plugins/", Outcome::kRedirect, 307, "/v1/plugins"},
      {"GET", "/debug/pprof", Outcome::kRedirect, 301, "/debug/pprof/"},
      {"GET", "/V1/Plugins", Outcome::kRedirect, 301, "/v1/plugins"},
      {"GET", "/v1//plugins/../plugins/Collector", Outcome::kRedirect, 301,
       "/v1/plugins/Collector"},
      {"GET", "/V1/METRICS/Zelk/x", Outcome::kRedirect, 301, "/v1/metrics/Zelk/x"},
      // The last segment is never an empty parameter: the trailing slash is fixed instead.
      {"GET", "/v1/plugins/collector/", Outcome::kRedirect, 301, "/v1/plugins/collector"},
      {"CONNECT", "/v1/plugins/", Outcome::kNotFound, 0, ""},
      {"DELETE", "/v1/plugins", Outcome::kMethodNotAllowed, 0, "GET, OPTIONS, POST"},
      {"PUT", "/v1/plugins/collector/x/1", Outcome::kMethodNotAllowed, 0, "DELETE, GET, OPTIONS"},
      {"OPTIONS", "/v1/plugins", Outcome::kOptions, 0, "GET, OPTIONS, POST"},
      {"OPTIONS", "*", Outcome::kOptions, 0, "DELETE, GET, OPTIONS, POST"},
      {"GET", "/v2/plugins", Outcome::kNotFound, 0, ""},
      {"OPTIONS", "/nothing", Outcome::kNotFound, 0, ""},
  };
  for (const Case& c : cases) {
    Router::Lookup l = router_.Find(c.method, c.path);
    EXPECT_EQ(l.outcome, c.outcome) << c.method << " " << c.path;
    if (c.outcome == Outcome::kRedirect) {
      EXPECT_EQ(l.status, c.status) << c.path;
      EXPECT_EQ(l.location, c.location_or_allow) << c.path;
    } else if (c.outcome == Outcome::kOptions || c.outcome == Outcome::kMethodNotAllowed) {
      EXPECT_EQ(l.allow, c.location_or_allow) << c.path;
    }
  }
}

TEST_F(RouterTest, RefusesBadAndConflictingPatterns) {
  auto h = Named("x", &hit_);
  // The last four rows are refused because of what SetUp registered; on an empty router
  // "/v1/plugins" would be a good pattern.
  const std::pair<std::string, std::string> bad[] = {
      {"GET", "v1/plugins"},            // no leading slash
      {"GET", "/v1/metrics/*ns/more"},  // catch-all not last
      {"GET", "/v1/plugins/:"},         // unnamed parameter
      {"GET", "/v1/plugins/:kind/x"},   // another name at the same place
      {"GET", "/v1/plugins"},           // registered already
      {"GET", "/v1/metrics/*other"},    // a second catch-all
  };
  for (const auto& [m, p] : bad) {
    EXPECT_FALSE(router_.Add({.Method = m, .Path = p, .Handle = h})) << p;
  }
  // The same path under another method is no duplicate, and the refusals above have left the
  // router able to take it.
  EXPECT_TRUE(router_.Add({.Method = "PUT", .Path = "/v1/plugins", .Handle = h}));
}

}  // namespace
}  // namespace zelk::mgmt::rest::server
