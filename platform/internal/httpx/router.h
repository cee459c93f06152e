// Routing: a pure Router (pattern table and matching, no sockets) and the
// Engine that serves requests through global middleware, route groups with
// their own middleware, per-route middleware and a fallback.
//
// Patterns: segments separated by "/"; ":name" is a parameter (matches one
// non-empty segment); a last segment "*name" takes the rest of the path with
// its leading "/" ("/files/*path" on "/files/a/b" gives path "/a/b"). At each
// position a fixed segment is tried before a parameter, and a parameter before
// a catch-all, so "/webhooks/github" wins over "/webhooks/:type". Each method
// has its own table; a path that exists only for other methods is "no route"
// (no 405).
//
// Matching runs on the percent-decoded path, so an encoded slash ("%2F")
// separates segments like a plain one.
//
// Registration errors (a pattern registered twice for a method, two parameter
// names at one position, a bad pattern) are kept: Engine::Err() reports the
// first, and Server::Start refuses to serve an Engine that has one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpx/http.h"

namespace tolvanix::httpx {

// A middleware that carries a name, so a route table can be inspected
// (tests list which guards each route has).
Middleware Named(std::string name, Middleware m);
// The name given with Named; "" for an unnamed middleware.
std::string MiddlewareName(const Middleware& m);

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Middleware> middleware;  // group chain, then the route's own
  Handler handler;
  std::optional<int64_t> max_body;  // body cap; unset: the server's default
  bool essential = false;           // runs on the server's reserved workers
  bool hands_off = false;           // runs on the server's hand-off workers
  bool never_blocks = false;        // runs on the I/O thread that read the request
};

struct RouteMatch {
  enum class Kind { kNotFound, kFound, kRedirect };
  Kind kind = Kind::kNotFound;
  const Route* route = nullptr;  // kFound
  Params params;                 // kFound
  std::string redirect_path;     // kRedirect: the path with the trailing slash added or removed
  int redirect_status = 0;       // kRedirect: 301 for GET, 307 otherwise
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route; the returned pointer stays valid for the Router's life.
  Result<Route*> Add(Route route);
  RouteMatch Match(std::string_view method, std::string_view path) const;
  // In registration order.
  std::vector<const Route*> Routes() const;

 private:
  struct Node;
  const Route* Find(std::string_view method, std::string_view path, Params* params) const;

  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // per method
  std::vector<std::unique_ptr<Route>> routes_;
};

class Engine;

// Handle to a registered route, for per-route settings.
class RouteRef {
 public:
  explicit RouteRef(Route* route) : route_(route) {}
  // Largest request body accepted for this route (413 beyond).
  RouteRef& MaxBody(int64_t bytes);
  // A short route that must answer however much long work fills the worker
  // pool (health checks, heartbeats, administration): it runs on workers kept
  // for such routes (ServerOptions::reserved_workers).
  RouteRef& Essential();
  // A route whose handler only makes its checks and then hands its wait to
  // the I/O side (the A2A relay): it runs on a pool of fixed size
  // (ServerOptions::hand_off_workers) and queues beyond, so that a burst of
  // such requests, however large, does not grow the thread count.
  RouteRef& HandsOff();
  // A route whose middleware and handler never wait (the A2A relay, whose
  // waits are all asynchronous): they run on the I/O thread that read the
  // request, saving two hand-overs between threads. What the handler must
  // do that may block it hands to Deferred::Post, which runs it on the
  // route's workers (the hand-off pool with HandsOff). The handler must not
  // stream, upgrade or hijack synchronously.
  RouteRef& NeverBlocks();

 private:
  Route* route_;  // null when registration failed
};

// A set of routes under a path prefix with its own middleware. Copies are
// cheap; Use affects routes registered through this object afterwards.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view prefix, std::vector<Middleware> middleware = {}) const;
  void Use(Middleware m) { middleware_.push_back(std::move(m)); }

  RouteRef Handle(std::string_view method, std::string_view path, Handler h,
                  std::vector<Middleware> middleware = {});
  RouteRef GET(std::string_view path, Handler h, std::vector<Middleware> mw = {});
  RouteRef POST(std::string_view path, Handler h, std::vector<Middleware> mw = {});
  RouteRef PUT(std::string_view path, Handler h, std::vector<Middleware> mw = {});
  RouteRef PATCH(std::string_view path, Handler h, std::vector<Middleware> mw = {});
  RouteRef DELETE(std::string_view path, Handler h, std::vector<Middleware> mw = {});

 protected:
  RouterGroup(Engine* engine, std::string prefix, std::vector<Middleware> middleware)
      : engine_(engine), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

 private:
  Engine* engine_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

// Dispatch: a trailing-slash redirect is answered at once, without any
// middleware; a matched route runs global middleware, then its group and
// route middleware, then its handler; anything else runs the global
// middleware and then the fallback (default: 404 "404 page not found").
// A handler that returns without answering gets a logged 500.
class Engine : public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware: every request, the fallback included, in order of Use.
  void Use(Middleware m) { global_.push_back(std::move(m)); }
  void Fallback(Handler h) { fallback_ = std::move(h); }

  void ServeHTTP(Request& req, Response& res) const;
  // The body cap of the route the request would reach; nullopt for the default.
  std::optional<int64_t> MaxBody(std::string_view method, std::string_view path) const;
  // What the server decides before the handler runs, from one route lookup.
  struct Traits {
    std::optional<int64_t> max_body;  // nullopt: the server's default
    bool essential = false;
    bool hands_off = false;
    bool never_blocks = false;
  };
  Traits RouteTraits(std::string_view method, std::string_view path) const;
  // The first registration error.
  Status Err() const;

  const Router& router() const { return router_; }

 private:
  friend class RouterGroup;
  RouteRef Register(Route route);

  Router router_;
  std::vector<Middleware> global_;
  Handler fallback_;
  std::optional<Error> err_;
};

}  // namespace tolvanix::httpx
