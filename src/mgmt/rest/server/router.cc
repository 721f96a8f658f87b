/*
 * Keeps one tree of path segments per method and looks up the route for a request path. `Add`
 * splits a pattern and grows the tree; `Find` walks it and, when no route fits, tries a redirect
 * to a nearby path, then the methods other trees offer for it, and last reports not found. Tree
 * nodes and lookup results point at routes the router owns, so they hold only as long as it lives.
 * Lookups change nothing in the router.
 */
#include "mgmt/rest/server/router.h"

#include <algorithm>
#include <optional>

#include "pkg/netutil/url.h"
#include "pkg/paths/paths.h"

namespace zelk::mgmt::rest::server {

// One position between two slashes. An empty segment is an ordinary static child, so "/a/" ends
// one node deeper than "/a" and the two are different routes. `route` is for paths that end here,
// `catch_all` for those with at least one more segment.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  const api::Route* catch_all = nullptr;
  std::string catch_all_name;
  const api::Route* route = nullptr;
};

namespace {

// The views point into the path text, which must outlive the segment. `decoded` may point into the
// segment's own `storage`, so segments must not be copied or moved after they are filled.
struct Segment {
  std::string_view raw;
  // The raw text itself unless it holds an escape; then `storage`.
  std::string_view decoded;
  std::string storage;
};

// "/a/b/" -> "a", "b", "": the text after the leading "/" split at every "/".
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    // The last piece is kept even when empty, so "/" gives one empty segment and the result is
    // never empty.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> Segments(std::string_view path) {
  std::vector<Segment> out;
  // Reserved whole, so that no segment moves once a decoded one points into its storage.
  out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    Segment& s = out.emplace_back();
    s.raw = path.substr(0, slash);
    s.decoded = s.raw;
    // Unescaping after the split keeps an escaped slash inside its segment: "/a%2Fb" is the one
    // segment "a/b". Text that does not unescape is matched as it stands.
    if (s.raw.find('%') != std::string_view::npos) {
      if (auto d = pkg::netutil::PathUnescape(s.raw)) {
        s.storage = std::move(*d);
        s.decoded = s.storage;
      }
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

using Node = Router::Node;

// Tries the static child, then the parameter, then the catch-all, and backs out of a branch that
// leads nowhere. With "/a/b/c" and "/a/:id/d", the path "/a/b/d" first follows "b", fails at "d",
// and then matches with `id` = "b". A null result leaves `ps` unchanged.
const api::Route* Match(const Node& n, const std::vector<Segment>& segs, size_t i,
                        api::Params& ps) {
  if (i == segs.size()) return n.route;
  const Segment& s = segs[i];
  if (auto it = n.statics.find(s.decoded); it != n.statics.end()) {
    if (const api::Route* r = Match(*it->second, segs, i + 1, ps)) return r;
  }
  // A parameter may be empty only in the middle: "/x//y" fits "/x/:id/y", but "/x/" does not fit
  // "/x/:id".
  if (n.param && (!s.decoded.empty() || i + 1 < segs.size())) {
    // Works on a copy, so a failed branch leaves no parameter behind.
    api::Params inner = ps;
    inner.Add(n.param_name, std::string(s.decoded));
    if (const api::Route* r = Match(*n.param, segs, i + 1, inner)) {
      ps = std::move(inner);
      return r;
    }
  }
  if (n.catch_all != nullptr) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) rest.append("/").append(segs[k].decoded);
    ps.Add(n.catch_all_name, std::move(rest));
    return n.catch_all;
  }
  return nullptr;
}

// The same walk without regard to case of static segments; `out` gets the path as the route
// spells it (parameters as the request has them).
bool MatchFold(const Node& n, const std::vector<Segment>& segs, size_t i, std::string& out) {
  if (i == segs.size()) return n.route != nullptr;
  const Segment& s = segs[i];
  // The length to cut `out` back to when a branch fails.
  const size_t mark = out.size();
  // Goes through all children instead of looking one up, because several can be equal once case is
  // ignored.
  for (const auto& [text, child] : n.statics) {
    if (!EqualFold(text, s.decoded)) continue;
    out.append("/").append(text);
    if (MatchFold(*child, segs, i + 1, out)) return true;
    out.resize(mark);
  }
  if (n.param && (!s.decoded.empty() || i + 1 < segs.size())) {
    // The raw text keeps its escapes, as `out` ends up in a redirect's location.
    out.append("/").append(s.raw);
    if (MatchFold(*n.param, segs, i + 1, out)) return true;
    out.resize(mark);
  }
  if (n.catch_all != nullptr) {
    for (size_t k = i; k < segs.size(); ++k) out.append("/").append(segs[k].raw);
    return true;
  }
  return false;
}

// Cleans a path as a request path: "." and ".." resolved, doubled "/" made one, a trailing "/"
// kept.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p = path.front() == '/' ? std::string(path) : std::string("/").append(path);
  std::string clean = pkg::paths::Clean(p);
  // The test for "/" keeps a path that cleans to the root from turning into "//".
  if (p.size() > 1 && p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

Result<void> Router::Add(api::Route route) {
  // A copy, because `route` is moved away below while `parts` and the error texts still refer to
  // the pattern.
  const std::string pattern = route.Path;
  if (pattern.empty() || pattern.front() != '/') {
    return Failf("path must begin with '/' in path '{}'", pattern);
  }
  auto& root = trees_[route.Method];
  if (!root) root = std::make_unique<Node>();
  // Each route has its own allocation, so the pointers held by the nodes stay valid when `routes_`
  // grows.
  routes_.push_back(std::make_unique<api::Route>(std::move(route)));
  const api::Route* r = routes_.back().get();
  const std::vector<std::string_view> parts = Split(pattern);
  Node* n = root.get();
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (!part.empty() && part.front() == '*') {
      if (i + 1 != parts.size()) {
        return Failf("catch-all routes are only allowed at the end of the path in path '{}'",
                     pattern);
      }
      if (part.size() == 1) return Failf("wildcards must be named in path '{}'", pattern);
      if (n->catch_all != nullptr) {
        return Failf("a handle is already registered for path '{}'", pattern);
      }
      n->catch_all = r;
      n->catch_all_name = std::string(part.substr(1));
      return {};
    }
    if (!part.empty() && part.front() == ':') {
      if (part.size() == 1) return Failf("wildcards must be named in path '{}'", pattern);
      const std::string name(part.substr(1));
      // A node has one parameter child with one name: "/a/:id" and "/a/:id/x" share it, while
      // "/a/:name/x" is refused after them.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        return Failf("'{}' in new path '{}' conflicts with existing wildcard ':{}'", part, pattern,
                     n->param_name);
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->statics[std::string(part)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  if (n->route != nullptr) return Failf("a handle is already registered for path '{}'", pattern);
  n->route = r;
  return {};
}

std::string Router::Allowed(std::string_view escaped_path, std::string_view skip) const {
  std::vector<std::string> methods;
  // "*" asks about the server as a whole, so every method with a tree is listed without matching a
  // path.
  if (escaped_path == "*") {
    for (const auto& [m, root] : trees_) {
      if (m != "OPTIONS") methods.push_back(m);
    }
  } else {
    const std::vector<Segment> segs = Segments(escaped_path);
    for (const auto& [m, root] : trees_) {
      // OPTIONS is left out here and added once below, so it appears only beside another method.
      // Routes for GET and DELETE give "DELETE, GET, OPTIONS".
      if (m == skip || m == "OPTIONS") continue;
      api::Params ps;
      if (Match(*root, segs, 0, ps) != nullptr) methods.push_back(m);
    }
  }
  if (methods.empty()) return "";
  methods.emplace_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

Router::Lookup Router::Find(std::string_view method, std::string_view escaped_path) const {
  Lookup l;
  auto tree = trees_.find(method);
  if (tree != trees_.end() && !escaped_path.empty() && escaped_path.front() == '/') {
    const Node& root = *tree->second;
    const std::vector<Segment> segs = Segments(escaped_path);
    if (const api::Route* r = Match(root, segs, 0, l.params)) {
      l.outcome = Outcome::kFound;
      l.route = r;
      return l;
    }
    l.params = {};
    if (method != "CONNECT" && escaped_path != "/") {
      // 307 makes the client repeat the same method and body, which 301 does not guarantee.
      const int status = method == "GET" ? 301 : 307;
      // One slash more or less.
      std::string other(escaped_path);
      if (other.back() == '/') {
        other.pop_back();
      } else {
        other.push_back('/');
      }
      api::Params ignored;
      if (!other.empty() && Match(root, Segments(other), 0, ignored) != nullptr) {
        l.outcome = Outcome::kRedirect;
        l.status = status;
        l.location = other;
        return l;
      }
      // The cleaned path, without regard to case, with or without the trailing slash.
      const std::string clean = CleanPath(escaped_path);
      // The first pass keeps the trailing slash as it is, the second flips it. With the route
      // "/api/users/", the path "/API//Users" is cleaned to "/API/Users", fails, and matches on
      // the second pass as "/api/users/".
      for (bool toggle : {false, true}) {
        std::string candidate = clean;
        if (toggle) {
          if (candidate.size() > 1 && candidate.back() == '/') {
            candidate.pop_back();
          } else {
            candidate.push_back('/');
          }
        }
        std::string fixed;
        // A result equal to the request's path would redirect the client to the same place again
        // and again.
        if (MatchFold(root, Segments(candidate), 0, fixed) && fixed != escaped_path) {
          if (fixed.empty()) fixed.push_back('/');
          l.outcome = Outcome::kRedirect;
          l.status = status;
          l.location = fixed;
          return l;
        }
      }
    }
  }
  // A method without a tree comes straight here. A route registered for OPTIONS itself has already
  // been found above and takes precedence over this answer.
  if (method == "OPTIONS") {
    if (std::string allow = Allowed(escaped_path, method); !allow.empty()) {
      l.outcome = Outcome::kOptions;
      l.allow = std::move(allow);
      return l;
    }
  } else if (std::string allow = Allowed(escaped_path, method); !allow.empty()) {
    l.outcome = Outcome::kMethodNotAllowed;
    l.allow = std::move(allow);
    return l;
  }
  l.outcome = Outcome::kNotFound;
  return l;
}

}  // namespace zelk::mgmt::rest::server
