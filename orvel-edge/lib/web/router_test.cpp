/*
 * Checks which handler a Router picks for a request, what runs around it, and how Request and
 * Response read and write queries, cookies and JSON. The router tests register handlers on a
 * Router, then send requests through Call, which builds a Request by hand and passes it straight
 * to Router::Serve. Handlers made by Named answer their own name and the captured parameters, so
 * one body comparison shows both which route won and what it captured. Several tests depend on the
 * order of registrations and Use calls. The last tests use Request, Response and the escaping
 * helpers without a router.
 */
#include "orvel-edge/lib/web/router.h"

#include "orvel-edge/lib/web/route_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace orvel::edge::web {
namespace {

// The outcome of one request: status and body are pulled out for short comparisons, and res keeps
// the whole response for checks on headers and content type.
struct Answer {
  int status;
  std::string body;
  Response res;
};

// Splits the target at the first question mark: "/audits/?limit=3" gives the path "/audits/" and
// the raw query "limit=3", while req.target keeps the whole. Without a question mark, q is npos
// and substr takes the entire target as the path. The path must unescape properly, since the
// result is dereferenced unchecked.
Answer Call(const Router& router, std::string method, std::string target, Headers headers = {}) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  size_t q = target.find('?');
  req.path = *PathUnescape(target.substr(0, q));
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  req.headers = std::move(headers);
  Response res;
  router.Serve(req, res);
  // A status of 0 means that nothing set one, which is reported here as 200.
  return {res.status() == 0 ? 200 : res.status(), res.body(), res};
}

// A handler that answers its name and the path parameters it got.
HandlerFunc Named(std::string name) {
  // The name is captured by value because the handler outlives the call to Named.
  return [name](Context& c) {
    std::string out = name;
    for (const auto& [k, v] : c.req.Params()) out += " " + k + "=" + v;
    c.res.Data(200, "text/plain", out);
  };
}

TEST(HttpRouter, MatchesStaticParamsWildcardsAndGroups) {
  Router r;
  r.GET("/a/b", Named("static"));
  r.GET("/a/:id", Named("param"));
  r.GET("/a/:id/c", Named("param-c"));
  // Together with "/x/y/w" below, this makes "/x/y/z" enter the static "y" first, find no "z"
  // there, and come back to match ":id" with id=y.
  r.GET("/x/:id/z", Named("x-param"));
  r.GET("/x/y/w", Named("x-static"));
  // The wildcard's value keeps its leading slash, so "/static/" matches with filepath=/ rather
  // than with an empty value.
  r.GET("/static/*filepath", Named("files"));
  r.POST("/a/b", Named("post"));
  // The group's trailing slash and the route's leading one join into a single slash: the route is
  // "/api/_/ping".
  auto api = r.Group("/api/");
  api.GET("/_/ping", Named("ping"));
  auto audits = r.Group("/audits");
  audits.GET("", Named("audits"));
  audits.GET("/profile", Named("profile"));
  // The nested prefix has no leading slash; joining supplies it, giving "/api/v1/system/tasks/:id"
  // for the route below.
  auto tasks = r.Group("/api/v1").Group("system/tasks");
  tasks.DELETE("/:id", Named("task-delete"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/a/b", 200, "static"},
      {"GET", "/a/42", 200, "param id=42"},
      {"GET", "/a/b/c", 200, "param-c id=b"},  // the static "b" has no "c": back to ":id"
      {"GET", "/x/y/z", 200, "x-param id=y"},
      {"GET", "/x/y/w", 200, "x-static"},
      {"GET", "/a/hello%20world", 200, "param id=hello world"},
      {"GET", "/static/css/site.css", 200, "files filepath=/css/site.css"},
      {"GET", "/static/", 200, "files filepath=/"},
      {"POST", "/a/b", 200, "post"},
      {"GET", "/api/_/ping", 200, "ping"},
      {"GET", "/audits", 200, "audits"},
      {"GET", "/audits/profile?x=1", 200, "profile"},
      {"DELETE", "/api/v1/system/tasks/task-1", 200, "task-delete id=task-1"},
      {"PUT", "/a/b", 404, "404 page not found"},  // no method-not-allowed answer
      {"GET", "/a", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"DELETE", "/audits/configuration", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    Answer a = Call(r, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(Call(r, "GET", "/nothing").res.content_type(), "text/plain");
}

TEST(HttpRouter, RedirectsATrailingSlash) {
  Router r;
  r.GET("/audits", Named("audits"));
  r.POST("/dir/", Named("dir"));
  // The Location must drop the slash from the path yet keep the query. GET is redirected with 301,
  // but POST below with 307, which obliges a client to repeat the same method and body.
  Answer get = Call(r, "GET", "/audits/?limit=3");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.res.headers.Get("Location"), "/audits?limit=3");
  Answer post = Call(r, "POST", "/dir");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.res.headers.Get("Location"), "/dir/");
}

// The server asks before it reads a body whether a route takes the request; one that
// none takes is answered as the router answers an unknown route (a redirect, or not
// found), even when its route was added after the question.
TEST(HttpRouter, TellsWhetherARouteTakesARequestAndAnswersOneThatNoneTakes) {
  Router r;
  r.POST("/echo", Named("echo"));
  r.PUT("/users/:id", Named("user"));
  r.Use([](Context& c) { c.res.headers.Set("X-Seen", "middleware"); });
  struct Case {
    const char* method;
    const char* path;
    bool takes;
  } cases[] = {
      {"POST", "/echo", true},   {"PUT", "/users/7", true}, {"OPTIONS", "/echo", false}, {"GET", "/echo", false},
      {"POST", "/echo/", false}, {"PUT", "/users/", false}, {"POST", "/nothing", false}, {"post", "/echo", false},
  };
  // Takes is true for an exact match only: "/echo/" would be redirected, so no route takes it, and
  // "post" fails because methods are compared with their case.
  for (const Case& c : cases) EXPECT_EQ(r.Takes(c.method, c.path), c.takes) << c.method << " " << c.path;

  // Calls ServeUnrouted directly, as a caller would after Takes has answered false.
  auto unrouted = [&](std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.target = req.path = std::move(path);
    Response res;
    r.ServeUnrouted(req, res);
    return res;
  };
  // Serve would now find this route. ServeUnrouted must still answer 404, so that a request
  // already judged to have no route does not reach a handler added in between.
  r.OPTIONS("/echo", Named("added since"));
  Response none = unrouted("OPTIONS", "/echo");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "404 page not found");
  // Middleware runs for unrouted requests too, so headers it sets are present on the 404.
  EXPECT_EQ(none.headers.Get("X-Seen"), "middleware");
  Response moved = unrouted("POST", "/echo/");
  EXPECT_EQ(moved.status(), 307);
  EXPECT_EQ(moved.headers.Get("Location"), "/echo");
}

TEST(HttpRouter, RunsMiddlewareInOrderWithNextAndAbort) {
  Router r;
  std::vector<std::string> trace;
  // Code after Next runs once the rest of the chain has returned, so "root<" comes last in the
  // trace.
  r.Use([&](Context& c) {
    trace.push_back("root>");
    c.Next();
    trace.push_back("root<");
  });
  // Returning without Next lets the chain go on.
  r.Use([&](Context&) { trace.push_back("plain"); });
  auto g = r.Group("/g", {[&](Context& c) {
    trace.push_back("group>");
    // Query returns an optional, and "?stop" without a value yields an empty string that is
    // present, so the condition holds.
    if (c.req.Query("stop")) {
      c.res.Data(403, "text/plain", "stopped");
      // Abort keeps the handler and "after-handler" from running, and the return skips "group<".
      // The root middleware is still inside its own Next call, so "root<" is recorded all the
      // same.
      c.Abort();
      return;
    }
    // Stored as a std::string on purpose: any_cast in the handler needs the exact type and would
    // throw for a plain string literal.
    c.Set("who", std::string("group"));
    c.Next();
    trace.push_back("group<");
  }});
  g.GET("/h", [&](Context& c) {
    const std::any* who = c.Get("who");
    trace.push_back("handler:" + (who ? std::any_cast<std::string>(*who) : std::string("?")));
    c.res.Data(200, "text/plain", "ok");
  }, [&](Context&) { trace.push_back("after-handler"); });

  EXPECT_EQ(Call(r, "GET", "/g/h").body, "ok");
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "plain", "group>", "handler:group", "after-handler",
                                             "group<", "root<"}));
  trace.clear();
  Answer stopped = Call(r, "GET", "/g/h?stop");
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "plain", "group>", "root<"}));
}

TEST(HttpRouter, MiddlewareAppliesToLaterRoutesAndAlwaysToNotFound) {
  Router r;
  // Set before Use is called, yet its answer carries the mark: the not-found chain takes in
  // middleware added later, unlike a route's chain.
  r.NoRoute({[](Context& c) { c.res.Data(404, "text/plain", "custom " + c.res.headers.Get("X-Mark")); }});
  r.GET("/before", [](Context& c) { c.res.Data(200, "text/plain", "before " + c.res.headers.Get("X-Mark")); });
  auto g = r.Group("/g");
  g.GET("/before", [](Context& c) { c.res.Data(200, "text/plain", "g-before " + c.res.headers.Get("X-Mark")); });
  // Routes registered before this line keep the chain they had, so their bodies end in an empty
  // mark. The group was also created earlier, but its "/after" route is marked: what counts is
  // when the route is registered, not when its group was made.
  r.Use([](Context& c) { c.res.headers.Set("X-Mark", "marked"); });
  r.GET("/after", [](Context& c) { c.res.Data(200, "text/plain", "after " + c.res.headers.Get("X-Mark")); });
  g.GET("/after", [](Context& c) { c.res.Data(200, "text/plain", "g-after " + c.res.headers.Get("X-Mark")); });

  EXPECT_EQ(Call(r, "GET", "/before").body, "before ");
  EXPECT_EQ(Call(r, "GET", "/g/before").body, "g-before ");
  EXPECT_EQ(Call(r, "GET", "/after").body, "after marked");
  EXPECT_EQ(Call(r, "GET", "/g/after").body, "g-after marked");
  Answer nf = Call(r, "GET", "/missing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "custom marked");
}

TEST(HttpRouter, NotFoundMiddlewareWithoutHandlerKeepsTheDefaultAnswer) {
  Router r;
  int seen = 0;
  r.Use([&](Context& c) {
    ++seen;
    // No handler follows, so Next has nothing more to run and the default 404 must still be
    // written.
    c.Next();
  });
  Answer nf = Call(r, "GET", "/missing");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found");
}

TEST(HttpRouter, RefusesConflictingRegistrations) {
  Router r;
  r.GET("/a/:id", Named("a"));
  EXPECT_THROW(r.GET("/a/:id", Named("again")), std::invalid_argument);
  // Refused although the full path is new: the parameter in this position is already called "id"
  // for GET, and a second name for it conflicts.
  EXPECT_THROW(r.GET("/a/:name/x", Named("other-name")), std::invalid_argument);
  EXPECT_THROW(r.GET("/f/*rest/x", Named("wild-not-last")), std::invalid_argument);
  // Routes conflict only within one method, so the same path is free for POST.
  EXPECT_NO_THROW(r.POST("/a/:id", Named("other method")));
  EXPECT_EQ(Call(r, "GET", "/a/1").body, "a id=1");
  // The list of routes holds what was taken, never what was refused.
  EXPECT_EQ(Routes(r), (std::vector<std::string>{"GET /a/:id", "POST /a/:id"}));
}

TEST(HttpRouter, ListsItsRoutesByPathThenMethod) {
  Router r;
  auto api = r.Group("/api/v1");
  api.PUT("/users/:name", Named("put"));
  api.GET("/users", Named("list"));
  r.GET("/audits", Named("audits"));
  api.DELETE("/users/:name", Named("delete"));
  api.Group("/files").GET("/*path", Named("file"));
  // Paths sort first, so "/api" precedes "/audits"; for the shared "/users/:name", DELETE precedes
  // PUT although PUT was registered earlier.
  EXPECT_EQ(Routes(r), (std::vector<std::string>{"GET /api/v1/files/*path", "GET /api/v1/users",
                                                   "DELETE /api/v1/users/:name", "PUT /api/v1/users/:name",
                                                   "GET /audits"}));
}

TEST(HttpRouter, RegistersWhileServingFromOtherThreads) {
  auto r = std::make_shared<Router>();
  constexpr int kRoutes = 300;
  // The highest route number known to be in place; -1 means none yet.
  std::atomic<int> registered{-1};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int i = t;
      while (!done) {
        // Must be read before the request is sent. Read afterwards, it could cover a route
        // registered after a correct 404, and the probe would be counted as wrong.
        int known = registered.load();
        int probe = i++ % kRoutes;
        Answer a = Call(*r, "GET", "/r/" + std::to_string(probe) + "/x");
        // With known at 10, probe 7 must answer "route 7", while probe 12 may get 404 or 200,
        // since its registration may finish at any moment.
        bool ok = probe <= known ? a.body == "route " + std::to_string(probe) : (a.status == 404 || a.status == 200);
        if (!ok) ++wrong;
      }
    });
  }
  for (int i = 0; i < kRoutes; ++i) {
    auto g = r->Group("/r/" + std::to_string(i));
    g.GET("/x", [i](Context& c) { c.res.Data(200, "text/plain", "route " + std::to_string(i)); });
    // Published only after GET has returned, so a reader that sees i can rely on route i.
    registered = i;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(Call(*r, "GET", "/r/299/x").body, "route 299");
}

TEST(HttpRequest, ReadsQueryAndCookiesAsClientsSendThem) {
  Request req;
  // Only the ampersand separates pairs, so "c=%41;d=1" is a single pair and is dropped whole,
  // leaving no "d" either.
  req.raw_query = "a=1&b=x+y&a=2&event&bad=%zz&c=%41;d=1";
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.QueryAll("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req.Query("b"), "x y");
  EXPECT_EQ(req.Query("event"), "");
  EXPECT_EQ(req.Query("bad"), std::nullopt);  // a pair that does not decode is dropped
  EXPECT_EQ(req.Query("c"), std::nullopt);    // so is one with a semicolon
  EXPECT_EQ(req.Query("missing"), std::nullopt);

  req.headers.Add("Cookie", "a=1; authorization-https=Bearer%20abc; q=\"quoted\"");
  // A second Cookie header is searched as well, and the rejected "bad" value does not stop "later"
  // from being found.
  req.headers.Add("Cookie", "bad=x\\y; later=2");
  EXPECT_EQ(req.Cookie("authorization-https"), "Bearer%20abc");  // raw, the caller decodes
  EXPECT_EQ(req.Cookie("q"), "quoted");
  EXPECT_EQ(req.Cookie("bad"), std::nullopt);
  EXPECT_EQ(req.Cookie("later"), "2");
  EXPECT_EQ(req.Cookie("authorization-http"), std::nullopt);

  EXPECT_EQ(*QueryUnescape("Bearer+a%2Fb"), "Bearer a/b");
  EXPECT_EQ(QueryUnescape("%4").error().message(), "invalid URL escape \"%4\"");
  // The plus sign has to become %2B, because a bare plus is read back as a space.
  EXPECT_EQ(QueryEscape("2024-03-05T10:07:00+01:00"), "2024-03-05T10%3A07%3A00%2B01%3A00");
}

TEST(HttpRequest, RedactsTokensInQueries) {
  EXPECT_EQ(RedactQueryToken("/ws?token=abc"), "/ws?token=*");
  EXPECT_EQ(RedactQueryToken("/ws?a=1&token=abc&token=def&b"), "/ws?a=1&token=*&token=*&b");
  // The key is compared after decoding, where %74 is "t", but is written back as it was sent. Text
  // from the hash sign on is not part of the query and stays unchanged.
  EXPECT_EQ(RedactQueryToken("/ws?%74oken=abc#frag?token=x"), "/ws?%74oken=*#frag?token=x");
  EXPECT_EQ(RedactQueryToken("/ws?tokens=abc&token"), "/ws?tokens=abc&token=*");
  EXPECT_EQ(RedactQueryToken("/ws/token=abc"), "/ws/token=abc");
  EXPECT_EQ(RedactQueryToken("/ws?"), "/ws?");
}

TEST(HttpResponse, WritesCookiesAndJsonAsTheDaemonsPeersExpect) {
  struct Case {
    std::string value, domain;
    // A positive age is written as given, a negative one becomes Max-Age=0, which makes a client
    // drop the cookie, and zero leaves the attribute out, which makes it a session cookie.
    int max_age;
    bool secure;
    std::string want;
  } cases[] = {
      {"Bearer tok", "device.local", 86400, true,
       "authorization-https=Bearer+tok; Path=/; Domain=device.local; Max-Age=86400; HttpOnly; Secure"},
      {"v", "10.0.0.1", 3600, false, "authorization-https=v; Path=/; Domain=10.0.0.1; Max-Age=3600; HttpOnly"},
      {"v", "10.0.0.1:8443", -1, false, "authorization-https=v; Path=/; Max-Age=0; HttpOnly"},
      {"v", "", 0, false, "authorization-https=v; Path=/; HttpOnly"},
  };
  for (const auto& c : cases) {
    Response res;
    res.SetCookie("authorization-https", c.value, c.max_age, "/", c.domain, c.secure, true);
    EXPECT_EQ(res.headers.Get("Set-Cookie"), c.want);
  }

  Response res;
  res.Json(200, {{"data", {{"z", "<a&b>"}, {"a", 1}}}, {"message", "ok"}});
  EXPECT_EQ(res.body(), R"({"data":{"z":"\u003ca\u0026b\u003e","a":1},"message":"ok"})");
  EXPECT_EQ(res.content_type(), "application/json; charset=utf-8");
  // Bytes that are not UTF-8 do not make the answer fail.
  EXPECT_EQ(JsonMarshal(nlohmann::json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace orvel::edge::web
