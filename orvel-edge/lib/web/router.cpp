/*
 * Keeps one tree of path segments per HTTP method and answers requests from these trees.
 * Registration joins the group's path, gathers middleware from the root group down into one
 * finished chain, and hangs that chain on the node where the path ends. Serving walks the method's
 * tree, collects path parameters on the way and runs the chain through a Context; without a match
 * it redirects or runs the not-found chain. Writers hold mu_ and publish with release stores,
 * which readers pair with acquire loads. A separate table under its own mutex keeps the route
 * texts for listing.
 */
#include "orvel-edge/lib/web/router.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/path.h"
#include "orvel-edge/lib/web/route_list.h"

namespace orvel::edge::web {

namespace {

// The group's path and a relative path joined and cleaned, keeping a trailing slash
// of the relative path ("/api/" + "/_/ping" -> "/api/_/ping", "/dir" + "x/" -> "/dir/x/").
std::string JoinPaths(std::string_view absolute, std::string_view relative) {
  // Returned uncleaned and without an added slash, so a route registered with "" answers exactly
  // the group's path.
  if (relative.empty()) return std::string(absolute);
  std::string joined = CleanPath(std::string(absolute) + "/" + std::string(relative));
  if (relative.back() == '/' && joined.back() != '/') joined += '/';
  return joined;
}

// Escapes text for a double-quoted HTML attribute, here the link in the 301 body. Replacements go
// to a separate string, so the "&" they bring in is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Each router's routes as taken, "METHOD /path" (kept beside the routers, whose lookups
// never need them).
std::mutex route_lists_mu;
// Keyed by address, so the destructor must erase the entry: a later router built at the same
// address would otherwise inherit the old list.
std::map<const Router*, std::vector<std::string>> route_lists;

}  // namespace

// ---- Context ------------------------------------------------------------------------

void Context::Next() {
  while (index_ < chain_->size()) {
    // Advanced before the handler runs, so a nested Next() starts at the following handler. With
    // three handlers, if the first calls Next(), that call runs the other two and leaves index_ at
    // 3, and the outer loop then ends instead of running them again. Abort() sets index_ far above
    // any chain's size, which ends the nested loops too.
    size_t i = index_++;
    (*chain_)[i](*this);
  }
}

// The pointer leads into values_: it stays valid while the Context lives, but a later Set of the
// same key changes what it shows.
const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

HandlerFunc LimitFilePart(std::string field, uint64_t max_bytes, std::string message) {
  // One closure serves many requests, so the captured strings are copied on each call, not moved
  // out. It returns without calling Next(); the loop in Context::Next goes on to the upload
  // handler.
  return [field = std::move(field), max_bytes, message = std::move(message)](Context& c) {
    c.req.LimitFilePart(field, max_bytes, message);
  };
}

// ---- The route tree -------------------------------------------------------------------

// A node of one method's tree: one path segment. Only the registering thread (holding
// mu_) writes; it fills a node completely before publishing it with a release store,
// and never changes a published pointer again, so readers follow the acquire-loaded
// pointers without a lock.
struct Router::RouteNode {
  explicit RouteNode(std::string_view seg = {}) : segment(seg) {}

  const std::string segment;                     // of a static child
  // Set once, before this node is published: new siblings go in at the head of the list, so no
  // published node has to be relinked.
  std::atomic<RouteNode*> next_sibling{nullptr};  // the parent's next static child
  std::atomic<RouteNode*> statics{nullptr};       // the first static child
  // The one child shared by all routes with a parameter at this position, which is why they must
  // agree on its name.
  std::atomic<RouteNode*> param{nullptr};
  std::string param_name;  // written before `param` is published
  std::atomic<const HandlersChain*> catch_all{nullptr};
  std::string catch_all_name;  // written before `catch_all` is published
  // Null while the node is only a step towards longer routes: "/a/b" alone leaves "a" without
  // handlers.
  std::atomic<const HandlersChain*> handlers{nullptr};
};

struct Router::MethodTree {
  explicit MethodTree(std::string m) : method(std::move(m)) {}
  const std::string method;
  // Stands for the position after the leading "/". The route "/" itself is a static child with an
  // empty segment.
  RouteNode root;
  std::atomic<MethodTree*> next{nullptr};
};

// Matches the segments of `path` from `pos` (just after a "/"; npos once every segment
// is used) below `n`: a static child first, then the parameter, then the wildcard.
const HandlersChain* Router::Match(const RouteNode& n, std::string_view path, size_t pos, Params* params) {
  // A node without handlers yields nullptr here, which sends the callers back to try their
  // parameter or wildcard.
  if (pos == std::string_view::npos) return n.handlers.load(std::memory_order_acquire);
  size_t slash = path.find('/', pos);
  std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
  // For "/a/b" at pos 1, seg is "a" and next is 3. For "/a/" next is 3 as well, the path's length,
  // so one more, empty segment follows and "/a/" stays distinct from "/a".
  size_t next = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  for (const RouteNode* c = n.statics.load(std::memory_order_acquire); c != nullptr;
       c = c->next_sibling.load(std::memory_order_acquire)) {
    if (c->segment != seg) continue;
    if (const HandlersChain* h = Match(*c, path, next, params)) return h;
    // Segments are unique among siblings, so no other static child can fit. With "/users/me/x" and
    // "/users/:id/y", the path "/users/me/y" fails below "me" and goes on to the parameter with id
    // "me".
    break;
  }
  // A parameter never takes an empty segment: "/users/" does not match "/users/:id". The acquire
  // load also makes param_name, written before the release store, visible here.
  if (const RouteNode* p = n.param.load(std::memory_order_acquire); p != nullptr && !seg.empty()) {
    size_t mark = params != nullptr ? params->size() : 0;
    if (params != nullptr) params->emplace_back(n.param_name, seg);
    if (const HandlersChain* h = Match(*p, path, next, params)) return h;
    // Takes back the value recorded for this failed branch, so a wildcard tried next does not
    // report it.
    if (params != nullptr) params->resize(mark);
  }
  if (const HandlersChain* h = n.catch_all.load(std::memory_order_acquire)) {
    // The rest of the path from the slash before this segment.
    if (params != nullptr) params->emplace_back(n.catch_all_name, path.substr(pos - 1));
    return h;
  }
  return nullptr;
}

const HandlersChain* Router::Lookup(std::string_view method, std::string_view path, Params* params) const {
  // Match relies on this: it starts at index 1, which must lie just after a slash.
  if (path.empty() || path.front() != '/') return nullptr;
  for (const MethodTree* t = methods_.load(std::memory_order_acquire); t != nullptr;
       t = t->next.load(std::memory_order_acquire)) {
    // Methods compare exactly and each has one tree, so a HEAD request is not answered by a GET
    // route.
    if (t->method == method) return Match(t->root, path, 1, params);
  }
  return nullptr;
}

// The path must begin with "/", which Handle has checked. A call that throws may leave new nodes
// behind, but without handlers they match nothing.
void Router::AddRoute(const std::string& method, const std::string& path, HandlersChain chain) {
  MethodTree* tree = nullptr;
  // Relaxed loads are enough here, since mu_ is held and no other thread can be writing.
  for (MethodTree* t = methods_.load(std::memory_order_relaxed); t != nullptr; t = t->next.load(std::memory_order_relaxed)) {
    if (t->method == method) tree = t;
  }
  if (tree == nullptr) {
    auto fresh = std::make_unique<MethodTree>(method);
    fresh->next.store(methods_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    tree = fresh.get();
    // Ownership comes before publication: once the release store is done, a reader may follow the
    // pointer at any moment.
    method_trees_.push_back(std::move(fresh));
    methods_.store(tree, std::memory_order_release);
  }
  auto owned = std::make_unique<const HandlersChain>(std::move(chain));
  // Taken now because owned is emptied when it moves into chains_, before the pointer is
  // published.
  const HandlersChain* handlers = owned.get();
  auto new_node = [&](std::string_view seg) ORVEL_REQUIRES(mu_) {
    route_nodes_.push_back(std::make_unique<RouteNode>(seg));
    return route_nodes_.back().get();
  };
  RouteNode* n = &tree->root;
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (!seg.empty() && seg.front() == '*') {
      if (!last) {
        throw std::invalid_argument(fmt::format("catch-all routes are only allowed at the end of the path in path '{}'", path));
      }
      if (seg.size() == 1) throw std::invalid_argument(fmt::format("wildcards must be named in path '{}'", path));
      // A duplicate must throw before catch_all_name is touched, as readers may already be using
      // that name without a lock.
      if (n->catch_all.load(std::memory_order_relaxed) != nullptr) {
        throw std::invalid_argument(fmt::format("handlers are already registered for path '{}'", path));
      }
      n->catch_all_name = std::string(seg.substr(1));
      chains_.push_back(std::move(owned));
      n->catch_all.store(handlers, std::memory_order_release);
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) throw std::invalid_argument(fmt::format("wildcards must be named in path '{}'", path));
      RouteNode* p = n->param.load(std::memory_order_relaxed);
      if (p == nullptr) {
        p = new_node("");
        n->param_name = std::string(name);
        n->param.store(p, std::memory_order_release);
      } else if (n->param_name != name) {
        throw std::invalid_argument(fmt::format("'{}' in new path '{}' conflicts with existing wildcard ':{}'", seg,
                                                path, n->param_name));
      }
      n = p;
    } else {
      RouteNode* child = n->statics.load(std::memory_order_relaxed);
      while (child != nullptr && child->segment != seg) child = child->next_sibling.load(std::memory_order_relaxed);
      if (child == nullptr) {
        child = new_node(seg);
        child->next_sibling.store(n->statics.load(std::memory_order_relaxed), std::memory_order_relaxed);
        n->statics.store(child, std::memory_order_release);
      }
      n = child;
    }
    if (last) break;
    // After a trailing slash rest is empty but the loop runs once more: "/a/" becomes "a" followed
    // by an empty static segment.
    rest.remove_prefix(slash + 1);
  }
  if (n->handlers.load(std::memory_order_relaxed) != nullptr) {
    throw std::invalid_argument(fmt::format("handlers are already registered for path '{}'", path));
  }
  chains_.push_back(std::move(owned));
  // The route goes live for lookups on other threads with this store, so the chain must be
  // complete and owned by now.
  n->handlers.store(handlers, std::memory_order_release);
}

// ---- Groups and the router ------------------------------------------------------------

RouterGroup::RouterGroup(Router* router, std::string base, std::shared_ptr<GroupNode> node)
    : router_(router), base_(std::move(base)), node_(std::move(node)) {}

RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain middleware) {
  // No lock is needed: the node is not shared yet. It links to its parent rather than copying the
  // middleware, so a later Use on the parent still reaches routes registered through this group
  // afterwards.
  auto node = std::make_shared<GroupNode>();
  node->parent = node_;
  node->middleware = std::move(middleware);
  return RouterGroup(router_, JoinPaths(base_, relative_path), std::move(node));
}

void RouterGroup::Use(HandlerFunc middleware) {
  MutexLock lock(router_->mu_);
  node_->middleware.push_back(std::move(middleware));
  // The not-found chain holds a copy of the root's middleware, so it is rebuilt when the root
  // changes; sub-groups have no part in it.
  if (node_ == router_->node_) router_->RebuildNoRoute();
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers) {
  std::string path = JoinPaths(base_, relative_path);
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument(fmt::format("path must begin with '/': {}", path));
  }
  if (method.empty()) throw std::invalid_argument("HTTP method can not be empty");
  MutexLock lock(router_->mu_);
  std::vector<const GroupNode*> nodes;
  // Collected from this group up to the root, then read in reverse, so the router's middleware
  // runs first and this group's last.
  for (const GroupNode* n = node_.get(); n != nullptr; n = n->parent.get()) nodes.push_back(n);
  HandlersChain chain;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    chain.insert(chain.end(), (*it)->middleware.begin(), (*it)->middleware.end());
  }
  chain.insert(chain.end(), std::make_move_iterator(handlers.begin()), std::make_move_iterator(handlers.end()));
  router_->AddRoute(std::string(method), path, std::move(chain));
  // Reached only if AddRoute did not throw, so refused routes are not listed. This mutex is taken
  // while mu_ is held; code holding it must not then wait for mu_.
  std::lock_guard taken(route_lists_mu);
  route_lists[router_].push_back(std::string(method) + " " + path);
}

Router::Router() : RouterGroup(this, "/", std::make_shared<GroupNode>()) {
  MutexLock lock(mu_);
  // Publishes a not-found chain, even if empty, before any request: ServeChain passes the pointer
  // on without a null check.
  RebuildNoRoute();
}

Router::~Router() {
  std::lock_guard lock(route_lists_mu);
  route_lists.erase(this);
}

std::vector<std::string> Routes(const Router& router) {
  std::vector<std::string> routes;
  {
    std::lock_guard lock(route_lists_mu);
    // Copied under the lock and sorted outside it, so registration does not wait for the sort.
    if (auto it = route_lists.find(&router); it != route_lists.end()) routes = it->second;
  }
  auto path_then_method = [](std::string_view route) {
    const size_t blank = route.find(' ');
    // Splits at the first blank, so "POST /a" sorts as ("/a", "POST"), ahead of "GET /b". The
    // views point into the string being compared and need no copy.
    return std::pair(route.substr(blank + 1), route.substr(0, blank));
  };
  std::ranges::sort(routes, {}, [&](const std::string& r) { return path_then_method(r); });
  return routes;
}

void Router::NoRoute(HandlersChain handlers) {
  MutexLock lock(mu_);
  // Replaces the handlers of an earlier call instead of adding to them.
  no_route_ = std::move(handlers);
  RebuildNoRoute();
}

void Router::RebuildNoRoute() {
  HandlersChain chain = node_->middleware;
  chain.insert(chain.end(), no_route_.begin(), no_route_.end());
  // The chain it replaces may still be running on another thread: it stays owned.
  chains_.push_back(std::make_unique<const HandlersChain>(std::move(chain)));
  no_route_chain_.store(chains_.back().get(), std::memory_order_release);
}

void Router::Serve(Request& req, Response& res) const {
  // Match only appends, so values left from an earlier use of the request must go first.
  req.params_.clear();
  ServeChain(req, res, Lookup(req.method, req.path, &req.params_));
}

bool Router::Takes(std::string_view method, std::string_view path) const {
  return Lookup(method, path, nullptr) != nullptr;
}

void Router::ServeUnrouted(Request& req, Response& res) const {
  req.params_.clear();
  ServeChain(req, res, nullptr);
}

void Router::ServeChain(Request& req, Response& res, const HandlersChain* chain) const {
  bool found = chain != nullptr;
  if (!found) {
    req.params_.clear();
    // "/" is left out because dropping its slash would leave an empty path, which Lookup refuses.
    if (req.method != "CONNECT" && req.path != "/" && !req.path.empty()) {
      std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
      if (Lookup(req.method, alt, nullptr) != nullptr) {
        // req.path is decoded, so it is escaped again for the header; the query was kept undecoded
        // and is appended as received.
        std::string location = EscapePath(alt);
        if (!req.raw_query.empty()) location += "?" + req.raw_query;
        res.headers.Set("Location", location);
        if (req.method == "GET") {
          res.Data(301, "text/html; charset=utf-8",
                   fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location)));
        } else {
          // Unlike 301, status 307 obliges the client to repeat the same method and body at the
          // new address.
          res.Data(307, "", "");
        }
        return;
      }
    }
    chain = no_route_chain_.load(std::memory_order_acquire);
  }
  Context c(req, res, chain);
  c.Next();
  // Applies only when no route matched; a matched route that wrote nothing is left unwritten for
  // the caller.
  if (!found && !res.Written()) res.Data(404, "text/plain", "404 page not found");
}

}  // namespace orvel::edge::web
