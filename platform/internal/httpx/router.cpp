/*
 * Stores route patterns in one segment tree per method and runs requests through middleware to a
 * handler. Registration goes from a RouterGroup through Engine::Register to Router::Add, which
 * owns the Route while tree nodes point at it. At request time ServeHTTP asks Match for a route, a
 * redirect or nothing, then builds the middleware chain and hands it to RunChain. Matching reads
 * the trees and routes without a lock, so registration has to be finished before requests are
 * served in parallel.
 */
#include "httpx/router.h"

#include "base/log.h"
#include "base/strings.h"

namespace tolvanix::httpx {
namespace {

// Segments of a path that begins with "/": "/" -> {""}, "/a/" -> {"a", ""}.
std::vector<std::string_view> Split(std::string_view path) {
  // The segments are views into path, which must outlive them. The path must not be empty, since
  // substr(1) would throw.
  std::vector<std::string_view> segs;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

// Joins with one slash between the parts: "/api/" and "x" give "/api/x", "/" and "/x" give "/x",
// and two empty strings give "/". An empty path adds nothing to a non-empty prefix, so "/api"
// stays "/api".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  std::string out;
  out.reserve(prefix.size() + path.size() + 1);
  out.append(prefix);
  if (out.empty() || (!path.empty() && !path.starts_with('/'))) out.push_back('/');
  if (path.starts_with('/') && out == "/") path.remove_prefix(1);
  out.append(path);
  return out;
}

std::string ToggleTrailingSlash(std::string_view path) {
  std::string out(path);
  if (out.ends_with('/')) {
    out.pop_back();
  } else {
    out.push_back('/');
  }
  return out;
}

// Escapes what cannot stand in a path as it is.
std::string EscapePath(std::string_view path) { return PercentEncode(path, "-._~/!$&'()*+,;=:@"); }

// A named type rather than a lambda, so that MiddlewareName can ask the Middleware for this target
// and read the name back.
struct NamedMiddleware {
  std::string name;
  Middleware fn;
  void operator()(Request& req, Response& res, const Handler& next) const { fn(req, res, next); }
};

// Runs the middleware at position i and gives it a next that continues at i + 1; past the end it
// calls last. A middleware that does not call next stops the chain there.
void RunChain(const std::vector<const Middleware*>& chain, size_t i, const Handler& last,
              Request& req, Response& res) {
  if (i == chain.size()) {
    last(req, res);
    return;
  }
  // Captures by reference and lives on this stack frame, so a middleware may call next only before
  // it returns.
  Handler next = [&chain, i, &last](Request& rq, Response& rs) {
    RunChain(chain, i + 1, last, rq, rs);
  };
  (*chain[i])(req, res, next);
}

}  // namespace

Middleware Named(std::string name, Middleware m) {
  return NamedMiddleware{std::move(name), std::move(m)};
}

std::string MiddlewareName(const Middleware& m) {
  const auto* named = m.target<NamedMiddleware>();
  return named != nullptr ? named->name : "";
}

// One position in a pattern tree. param_name belongs to the position, so patterns that share a
// parameter here must agree on its name. route is set where a pattern ends; a node that is merely
// passed through keeps it null.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* catch_all = nullptr;
  std::string catch_all_name;
  const Route* route = nullptr;
};

Router::Router() = default;
Router::~Router() = default;

Result<Route*> Router::Add(Route route) {
  const std::string where = route.method + " " + route.pattern;
  if (route.method.empty() || !route.pattern.starts_with('/')) {
    return InvalidArgument(fmt::format("route {}: pattern must begin with \"/\"", where));
  }
  if (!route.handler) return InvalidArgument(fmt::format("route {}: no handler", where));
  // On the heap the Route keeps its address while routes_ grows; the nodes, the RouteRef and the
  // segment views below depend on that.
  auto owned = std::make_unique<Route>(std::move(route));
  Route* r = owned.get();
  auto& tree = trees_[r->method];
  if (!tree) tree = std::make_unique<Node>();
  Node* node = tree.get();
  auto segs = Split(r->pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg.starts_with(':')) {
      std::string name(seg.substr(1));
      if (name.empty())
        return InvalidArgument(fmt::format("route {}: empty parameter name", where));
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        return InvalidArgument(fmt::format("route {}: parameter :{} conflicts with :{}", where,
                                           name, node->param_name));
      }
      node = node->param.get();
    } else if (seg.starts_with('*')) {
      std::string name(seg.substr(1));
      if (name.empty() || i + 1 != segs.size()) {
        return InvalidArgument(
            fmt::format("route {}: a catch-all needs a name and must be last", where));
      }
      if (node->catch_all != nullptr) {
        return AlreadyExists(
            fmt::format("route {} conflicts with {}", where, node->catch_all->pattern));
      }
      // The node gets the pointer only after the checks have passed; on an earlier return owned
      // frees the Route, and nothing may still point at it.
      node->catch_all = r;
      node->catch_all_name = name;
      routes_.push_back(std::move(owned));
      return r;
    } else {
      auto it = node->fixed.find(seg);
      if (it == node->fixed.end()) {
        it = node->fixed.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  if (node->route != nullptr) {
    return AlreadyExists(
        fmt::format("route {} is registered twice (as {})", where, node->route->pattern));
  }
  node->route = r;
  routes_.push_back(std::move(owned));
  return r;
}

// Appends captured parameters to params as it descends and takes them back when a branch fails.
// With "/a/b/c" and "/a/:x/d" registered, "/a/b/d" enters the fixed "b", finds no "d", returns,
// and then matches with x = "b".
const Route* Router::Find(std::string_view method, std::string_view path, Params* params) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end() || !path.starts_with('/')) return nullptr;
  const auto segs = Split(path);
  const char* path_end = path.data() + path.size();
  // Depth-first: fixed segment, then parameter, then catch-all.
  auto walk = [&](auto& self, const Node* node, size_t i) -> const Route* {
    // May be null when the path ends inside a longer pattern; the caller then tries its next
    // alternative.
    if (i == segs.size()) return node->route;
    std::string_view seg = segs[i];
    if (auto it = node->fixed.find(seg); it != node->fixed.end()) {
      if (const Route* r = self(self, it->second.get(), i + 1)) return r;
    }
    // An empty segment, as in "/workspaces//schedules", does not count as a parameter value.
    if (node->param && !seg.empty()) {
      params->emplace_back(node->param_name, std::string(seg));
      if (const Route* r = self(self, node->param.get(), i + 1)) return r;
      params->pop_back();
    }
    if (node->catch_all != nullptr) {
      // Stepping back one byte is valid because segs are views into path and a "/" stands before
      // each of them.
      const char* from = seg.data() - 1;  // keep the "/" before the segment
      params->emplace_back(node->catch_all_name, std::string(from, path_end));
      return node->catch_all;
    }
    return nullptr;
  };
  return walk(walk, tree->second.get(), 0);
}

RouteMatch Router::Match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  if (const Route* r = Find(method, path, &m.params)) {
    m.kind = RouteMatch::Kind::kFound;
    m.route = r;
    return m;
  }
  m.params.clear();
  // "/" has no other form to try: without its slash it would be empty.
  if (path.size() > 1) {
    std::string alt = ToggleTrailingSlash(path);
    Params ignored;
    if (Find(method, alt, &ignored) != nullptr) {
      m.kind = RouteMatch::Kind::kRedirect;
      m.redirect_path = std::move(alt);
      // 307 makes the client repeat the method and body, while clients may turn a POST into a GET
      // after a 301.
      m.redirect_status = method == "GET" ? 301 : 307;
    }
  }
  return m;
}

std::vector<const Route*> Router::Routes() const {
  std::vector<const Route*> out;
  for (const auto& r : routes_) out.push_back(r.get());
  return out;
}

// The setters write straight into the Route held by the router, and do nothing after a failed
// registration, so chained calls need no check. The fields are plain, so set them before requests
// are served.
RouteRef& RouteRef::Essential() {
  if (route_ != nullptr) route_->essential = true;
  return *this;
}

RouteRef& RouteRef::HandsOff() {
  if (route_ != nullptr) route_->hands_off = true;
  return *this;
}

RouteRef& RouteRef::NeverBlocks() {
  if (route_ != nullptr) route_->never_blocks = true;
  return *this;
}

RouteRef& RouteRef::MaxBody(int64_t bytes) {
  if (route_ != nullptr) route_->max_body = bytes;
  return *this;
}

RouterGroup RouterGroup::Group(std::string_view prefix, std::vector<Middleware> middleware) const {
  std::vector<Middleware> chain = middleware_;
  for (auto& m : middleware) chain.push_back(std::move(m));
  return RouterGroup(engine_, JoinPath(prefix_, prefix), std::move(chain));
}

RouteRef RouterGroup::Handle(std::string_view method, std::string_view path, Handler h,
                             std::vector<Middleware> middleware) {
  Route r;
  r.method = std::string(method);
  r.pattern = JoinPath(prefix_, path);
  // Copies the group's chain as it stands now, so a later Use on the group leaves this route
  // unchanged.
  r.middleware = middleware_;
  for (auto& m : middleware) r.middleware.push_back(std::move(m));
  r.handler = std::move(h);
  return engine_->Register(std::move(r));
}

RouteRef RouterGroup::GET(std::string_view path, Handler h, std::vector<Middleware> mw) {
  return Handle("GET", path, std::move(h), std::move(mw));
}
RouteRef RouterGroup::POST(std::string_view path, Handler h, std::vector<Middleware> mw) {
  return Handle("POST", path, std::move(h), std::move(mw));
}
RouteRef RouterGroup::PUT(std::string_view path, Handler h, std::vector<Middleware> mw) {
  return Handle("PUT", path, std::move(h), std::move(mw));
}
RouteRef RouterGroup::PATCH(std::string_view path, Handler h, std::vector<Middleware> mw) {
  return Handle("PATCH", path, std::move(h), std::move(mw));
}
RouteRef RouterGroup::DELETE(std::string_view path, Handler h, std::vector<Middleware> mw) {
  return Handle("DELETE", path, std::move(h), std::move(mw));
}

Engine::Engine()
    : RouterGroup(this, "", {}),
      fallback_([](Request&, Response& res) { res.Text(404, "404 page not found"); }) {}

// Logs each failure but keeps just the first for Err.
RouteRef Engine::Register(Route route) {
  auto r = router_.Add(std::move(route));
  if (!r.has_value()) {
    logx::Printf("httpx: {}", r.error().message());
    if (!err_) err_ = r.error();
    return RouteRef(nullptr);
  }
  return RouteRef(*r);
}

Status Engine::Err() const {
  if (err_) return Fail(*err_);
  return Ok();
}

std::optional<int64_t> Engine::MaxBody(std::string_view method, std::string_view path) const {
  return RouteTraits(method, path).max_body;
}

Engine::Traits Engine::RouteTraits(std::string_view method, std::string_view path) const {
  RouteMatch m = router_.Match(method, path);
  if (m.kind != RouteMatch::Kind::kFound) return {};
  return {m.route->max_body, m.route->essential, m.route->hands_off, m.route->never_blocks};
}

void Engine::ServeHTTP(Request& req, Response& res) const {
  RouteMatch m = router_.Match(req.method, req.path);
  if (m.kind == RouteMatch::Kind::kRedirect) {
    // Keep the client's own escaping when it still spells the target path.
    std::string location = ToggleTrailingSlash(req.raw_path);
    auto decoded = PercentDecode(location, false);
    if (!decoded.has_value() || *decoded != m.redirect_path) {
      location = EscapePath(m.redirect_path);
    }
    // A leading "//" would name another host.
    while (location.starts_with("//")) location.erase(0, 1);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    res.Redirect(m.redirect_status, location);
    return;
  }
  std::vector<const Middleware*> chain;
  // Global middleware is read per request, so it also covers routes registered before Use was
  // called.
  for (const auto& mw : global_) chain.push_back(&mw);
  const Handler* last = &fallback_;
  if (m.kind == RouteMatch::Kind::kFound) {
    req.params = std::move(m.params);
    req.data.route = m.route->pattern;
    for (const auto& mw : m.route->middleware) chain.push_back(&mw);
    last = &m.route->handler;
  }
  // The check wraps the last step and runs inside the middleware, which therefore sees the 500
  // too. A deferred response is left alone, as its answer comes later.
  Handler answered = [last](Request& rq, Response& rs) {
    (*last)(rq, rs);
    if (!rs.Written() && !rs.IsDeferred()) {
      logx::Printf("httpx: handler for {} {} returned without an answer", rq.method,
                   logx::Quote(rq.path));
      rs.Empty(500);
    }
  };
  RunChain(chain, 0, answered, req, res);
}

}  // namespace tolvanix::httpx
