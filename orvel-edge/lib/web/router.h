// The daemon's HTTP router: routes with path parameters (":name") and a trailing
// wildcard ("*name"), groups, middleware chains, and a not-found handler. One router is
// shared by every socket of the process and grows while it serves: routes may be added
// from any thread at any time, and lookups take no lock at all (the route tree only
// grows, each addition is published whole, and nothing is freed before the router).
//
// Handlers see only the small Request/Response types of request.h; the HTTP library
// stays in the server's own files (server.h).
//
//   Router router;
//   router.Use(server::Recovery);                   // applies to routes added later,
//                                                   // and to the not-found answer
//   auto g = router.Group("/api/v1/system/tasks");
//   g.GET("/:id", [](Context& c) {
//     c.res.Json(200, {{"data", Lookup(c.req.Param("id"))}});
//   });
//   g.GET("", ListTasks);                           // answers the group path itself
//
// The chain of a route is fixed when the route is registered: the middleware of the
// router and of the group (and the group's parents) present at that moment, then the
// route's handlers. Middleware added with Use later applies only to routes registered
// after it, with one exception: the not-found answer always runs the router's current
// middleware followed by the NoRoute handlers.
//
// A middleware that returns without calling `c.Next()` lets the chain go on with the
// next handler; it calls `c.Next()` to run the rest of the chain inside itself (to act
// after it, or to catch what it throws), and `c.Abort()` to stop the chain. Request
// handlers fail by throwing (see internal/server/http_error.h); a recovery middleware
// turns that into an answer, and the thrown value abandons the rest of the chain on
// its way.
//
// Unknown paths that match a route once a trailing slash is added or removed are
// redirected (301 for GET, 307 otherwise) without running middleware; any other
// unknown method/path pair gets the not-found answer (default: 404 "404 page not
// found" as text/plain, when the chain wrote nothing).
//
// Registering the same method and path twice, a path that does not begin with "/", or
// two different parameter names at one position is a programming error and throws
// std::invalid_argument.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "orvel-edge/lib/web/request.h"
#include "orvel-edge/lib/web/url.h"

namespace orvel::edge::web {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// One request on its way through its chain of handlers.
class Context {
 public:
  Context(Request& req, Response& res, const HandlersChain* chain) : req(req), res(res), chain_(chain) {}

  Request& req;
  Response& res;

  // Runs the remaining handlers of the chain.
  void Next();
  // Stops the chain: no later handler runs.
  void Abort() { index_ = kAborted; }
  bool IsAborted() const { return index_ >= kAborted; }

  // Values that middleware hands to later handlers.
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

 private:
  static constexpr size_t kAborted = SIZE_MAX / 2;
  const HandlersChain* chain_;
  size_t index_ = 0;  // the next handler to run
  std::map<std::string, std::any> values_;
};

class Router;

// A group refers to its router, which must outlive it. Copies share the group's
// middleware.
class RouterGroup {
 public:
  // A sub-group below this one; `middleware` runs after this group's.
  RouterGroup Group(std::string_view relative_path, HandlersChain middleware = {});
  // Adds middleware to this group (and its sub-groups) for routes registered after.
  void Use(HandlerFunc middleware);

  // Registers `handlers` (the last is usually the request handler) for method and
  // the group's path joined with `relative_path` ("" answers the group path itself;
  // a trailing "/" is kept).
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers);
  template <class... H>
  void GET(std::string_view p, H&&... h) { Handle("GET", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void POST(std::string_view p, H&&... h) { Handle("POST", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void PUT(std::string_view p, H&&... h) { Handle("PUT", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void PATCH(std::string_view p, H&&... h) { Handle("PATCH", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void DELETE(std::string_view p, H&&... h) { Handle("DELETE", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void HEAD(std::string_view p, H&&... h) { Handle("HEAD", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void OPTIONS(std::string_view p, H&&... h) { Handle("OPTIONS", p, {HandlerFunc(std::forward<H>(h))...}); }

  const std::string& base_path() const { return base_; }

 protected:
  // The middleware of one group; routes collect it from the root down.
  struct GroupNode {
    std::shared_ptr<GroupNode> parent;
    HandlersChain middleware;
  };
  RouterGroup(Router* router, std::string base, std::shared_ptr<GroupNode> node);
  Router* router_;
  std::string base_;
  std::shared_ptr<GroupNode> node_;  // shared with copies of this group
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The handlers for requests that match no route (default: none, then 404 with the
  // body "404 page not found"); the router's middleware runs before them.
  void NoRoute(HandlersChain handlers);

  // Runs the matching chain for a request (called by the server, from any thread).
  // What the chain throws is left to the caller (the server).
  void Serve(Request& req, Response& res) const;

  // Whether a route takes `method` on the decoded `path`. The server asks before it reads
  // a request's body, so that nothing is read or held for a request no route wants.
  bool Takes(std::string_view method, std::string_view path) const;
  // Serve for a request that Takes refused: the redirect or the not-found answer, also
  // when a route for it was added since (its body was never read for it).
  void ServeUnrouted(Request& req, Response& res) const;

 private:
  friend class RouterGroup;
  struct RouteNode;
  struct MethodTree;
  using Params = std::vector<std::pair<std::string, std::string>>;

  static const HandlersChain* Match(const RouteNode& n, std::string_view path, size_t pos, Params* params);
  const HandlersChain* Lookup(std::string_view method, std::string_view path, Params* params) const;
  // Runs `chain` (the route's, or nullptr for none: the redirect or not-found answer).
  void ServeChain(Request& req, Response& res, const HandlersChain* chain) const;
  void AddRoute(const std::string& method, const std::string& path, HandlersChain chain) ORVEL_REQUIRES(mu_);
  void RebuildNoRoute() ORVEL_REQUIRES(mu_);

  // Guards registration: every group's GroupNode, no_route_ and the owners below.
  // Lookups never take it.
  Mutex mu_;
  std::atomic<MethodTree*> methods_{nullptr};            // a list, newest first
  std::atomic<const HandlersChain*> no_route_chain_{nullptr};  // root middleware + no_route_
  HandlersChain no_route_ ORVEL_GUARDED_BY(mu_);
  // What the published pointers point to, kept until the router goes.
  std::vector<std::unique_ptr<MethodTree>> method_trees_ ORVEL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<RouteNode>> route_nodes_ ORVEL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<const HandlersChain>> chains_ ORVEL_GUARDED_BY(mu_);
};

// Route middleware of an upload: bounds the file parts of `field` while the body streams
// (Request::LimitFilePart). Placed before the handler, which then meets a longer part as
// its form's error (wrapping ErrFilePartTooLarge, with `message` as text):
//
//   g.POST("/upload-and-execute", LimitFilePart("file", 100 << 20, "file size too large, max 100MB"), Upload);
HandlerFunc LimitFilePart(std::string field, uint64_t max_bytes, std::string message);

}  // namespace orvel::edge::web
