// The daemon's HTTP router: routes with path parameters (":name") and a trailing
// wildcard ("*name"), groups, middleware chains, and a not-found handler. One router is
// shared by every socket of the process and grows while it serves: registration and
// lookup are mutually excluded, so routes may be added from any thread at any time.
//
// Handlers see only the small Request/Response types below; the HTTP library stays in
// the server's own files (server.h).
//
//   auto router = std::make_shared<Router>();
//   router->Use(server::Recovery);                  // applies to routes added later,
//                                                   // and to the not-found answer
//   auto g = router->Group("/api/v1/system/tasks");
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
// As in gin, a middleware that returns without calling `c.Next()` lets the chain go on
// with the next handler; it calls `c.Next()` to run the rest of the chain inside itself
// (to act after it, or to catch what it throws), and `c.Abort()` to stop the chain.
// Request handlers fail by throwing (see internal/server/http_error.h); a recovery
// middleware turns that into an answer, and the thrown value abandons the rest of the
// chain on its way.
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
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "common/jsonwrite.h"

namespace orvel::edge::web {

// Form reading errors, as the handlers' messages quote them.
inline const Error ErrNotMultipart = Error::New("request Content-Type isn't multipart/form-data");
inline const Error ErrMissingFile = Error::New("http: no such file");

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Set(std::string name, std::string value);  // replaces every earlier value
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One file part of a multipart form, spooled to disk while the body was read.
struct UploadedFile {
  std::string field;     // the form field's name
  std::string filename;  // base name of the client's file name; never used as a path
  std::string path;      // the spooled copy, removed before the answer is sent (after
                         // the stream of a Stream answer)
  uint64_t size = 0;
  Headers headers;
};

struct MultipartForm {
  std::multimap<std::string, std::string> values;
  std::vector<UploadedFile> files;

  // The first value of a field, nullopt when absent.
  std::optional<std::string> Value(std::string_view name) const;
  // The first file of a field, nullptr when absent.
  const UploadedFile* File(std::string_view name) const;
};

class Request {
 public:
  std::string method;
  std::string target;     // the request-target as received ("/a/b?x=1")
  std::string path;       // decoded path of the target
  std::string raw_query;  // after "?", undecoded
  Headers headers;        // as received, "Host" included
  std::string remote_addr;  // the peer as the server knows it ("" on a Unix socket)
  int version = 11;         // HTTP version times ten (10 or 11)
  // The declared body length ("Content-Length"); -1 when unknown (chunked).
  int64_t content_length = 0;
  // Ends when the client hangs up, when a stream is stopped by the server's shutdown,
  // or when the server cuts the request after its grace period. Pass it to work that
  // should end with the request.
  orvel::Context ctx;

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // A path parameter of the matched route ("" when the route has none of that name).
  // A wildcard's value starts with "/".
  std::string Param(std::string_view name) const;
  // The first value of a query parameter; nullopt when absent ("?event" gives "").
  std::optional<std::string> Query(std::string_view key) const;
  std::vector<std::string> QueryAll(std::string_view key) const;
  // The raw value of a cookie as sent (not URL-decoded; QueryUnescape it when the
  // writer escaped it); nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;

  // The body of a request that is not a multipart form, read by the server before the
  // handler runs (bounded: larger bodies are answered 413 by the server).
  const std::string& Body() const { return body_; }
  // The multipart form. Its body is read from the connection and its file parts are
  // spooled to disk on the first call (so call it on the request's own thread, from
  // the handler), after the handler had the chance to refuse the request unread.
  // Errors: ErrNotMultipart for another content type, otherwise a text that suits
  // "invalid input, err: %s" ("multipart: NextPart: EOF", "multipart: message too
  // large", ...). Later calls return the same result.
  Result<const MultipartForm*> Form() const;
  // The first file of a form field; ErrMissingFile ("http: no such file") when the
  // form has none, or the form's error.
  Result<const UploadedFile*> FormFile(std::string_view field) const;

  // Set by the server and the router.
  std::vector<std::pair<std::string, std::string>> params;
  std::string body_;
  mutable std::optional<MultipartForm> form_;
  mutable std::optional<Error> form_error_;
  // Reads the multipart body on the first Form() call (set by the server).
  mutable std::function<Result<MultipartForm>()> form_reader_;
};

// The body writer of a Stream answer; valid only while its `produce` runs.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Writes and flushes one chunk; false once the client is gone, too slow (the write
  // time-out passed), or Done() ended. The stream must then end. Safe from any thread.
  virtual bool Write(std::string_view data) = 0;
  // Ends when the client hangs up or the server stops (the request's ctx).
  virtual const orvel::Context& Done() const = 0;
};

class Response {
 public:
  Headers headers;

  // A JSON body ("application/json; charset=utf-8"), written as JsonMarshal writes it.
  void Json(int status, const nlohmann::ordered_json& body);
  void Json(int status, const nlohmann::json& body);
  // Braced bodies ({{"data", x}}) keep their members in the order written.
  void Json(int status, std::initializer_list<nlohmann::detail::json_ref<nlohmann::ordered_json>> body) {
    Json(status, nlohmann::ordered_json(body));
  }
  void Data(int status, std::string content_type, std::string body);
  // A body streamed from a file on disk, opened after the handler returns. With status
  // 200 it honours "Range" (one range) and "If-Modified-Since". A missing file answers
  // 404; a failure after the first byte aborts the connection, so the client cannot
  // take a cut-short file for a whole one.
  void File(int status, std::string content_type, std::string path);
  // A body produced after the handler returns, on the connection's thread, sent
  // chunked (close-delimited to HTTP/1.0 clients). The status and headers go out before
  // `produce` runs. `produce` returning ends the body cleanly; an exception from it is
  // logged and aborts the connection (the client sees a truncated transfer). Used for
  // server-sent streams and exports.
  void Stream(int status, std::string content_type, std::function<void(StreamWriter&)> produce);

  // A "Set-Cookie" header as gin's SetCookie writes it: the value query-escaped,
  // "; Path=", "; Domain=" (left out when not a valid cookie domain, e.g. with a port),
  // "; Max-Age=" (>0: the value, <0: 0), "; HttpOnly", "; Secure".
  void SetCookie(std::string_view name, std::string_view value, int max_age, std::string_view path,
                 std::string_view domain, bool secure, bool http_only);

  // Runs once the answer has been sent or has failed (e.g. to remove a file served
  // with File). Several may be added; they run in order.
  void OnFinish(std::function<void()> fn) { on_finish_.push_back(std::move(fn)); }

  bool Written() const { return status_ != 0; }
  int status() const { return status_; }

  // Read by the server.
  enum class Kind { kNone, kBody, kFile, kStream };
  Kind kind_ = Kind::kNone;
  int status_ = 0;
  std::string content_type_;
  std::string body_;
  std::string file_;
  std::function<void(StreamWriter&)> stream_;
  std::vector<std::function<void()>> on_finish_;
};

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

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
  struct Node {
    std::shared_ptr<Node> parent;
    HandlersChain middleware;
  };
  RouterGroup(Router* router, std::string base, std::shared_ptr<Node> node);
  Router* router_;
  std::string base_;
  std::shared_ptr<Node> node_;  // shared with copies of this group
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

 private:
  friend class RouterGroup;
  struct Tree;
  void AddRoute(const std::string& method, const std::string& path, HandlersChain chain);
  void RebuildNoRoute();  // mu_ held
  mutable std::mutex mu_;  // guards everything below and every group's Node
  std::unique_ptr<Tree> tree_;
  HandlersChain no_route_;
  std::shared_ptr<const HandlersChain> all_no_route_;  // root middleware + no_route_
};

// Go's url.QueryEscape: blanks as "+", everything but [A-Za-z0-9-_.~] as %XX.
std::string QueryEscape(std::string_view s);
// `uri` (a path with a query) with the value of every query parameter "token" replaced
// by "*": one-time tokens travel in queries and must never reach a log or a dump.
std::string RedactQueryToken(std::string_view uri);
// Go's url.QueryUnescape ("+" is a blank); an error on a bad "%" escape.
Result<std::string> QueryUnescape(std::string_view s);
// Go's url.PathUnescape ("+" stays); an error on a bad "%" escape.
Result<std::string> PathUnescape(std::string_view s);
// Go's url.ParseQuery, keeping the pairs that decode (in order).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// The JSON text of answers and event streams (common/jsonwrite.h).
using orvel::JsonMarshal;

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace orvel::edge::web
