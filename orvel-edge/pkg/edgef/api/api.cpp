/*
 * Builds one HTTP request for the daemon's core socket, sends it and turns every outcome into an
 * Answer. Request looks up the base URL of the origin, joins the path to it and checks the result
 * before a client is made. A target that fails the check gives 400, a failed exchange gives 500,
 * and otherwise the server's own status is kept, with GetErrorMessage choosing the error text
 * outside 200..299. Calls share just the constant origin table.
 */
#include "orvel-edge/pkg/edgef/api/api.h"

#include <map>

#include <nlohmann/json.hpp>

#include "common/root.h"
#include "common/unix_http_client.h"
#include "orvel-edge/pkg/edgef/paths.h"

namespace orvel::edge::edgef::api {
namespace {

constexpr std::string_view kInvalidInputPrefix = "invalid input, err: ";

const std::map<std::string_view, std::string_view, std::less<>>& Origins() {
  static const std::map<std::string_view, std::string_view, std::less<>> origins = {
      {kOriginCore, "http://_/api/v1"},
  };
  return origins;
}

// A target the HTTP layer would refuse or misread: the request cannot be built.
bool IsBadTarget(std::string_view url) {
  for (char ch : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string OriginBase(std::string_view origin) {
  auto it = Origins().find(origin);
  return it == Origins().end() ? std::string() : std::string(it->second);
}

std::string PathJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    // Only the start of the next part is looked at, so "a/" and "b" give "a//b". An empty first
    // part still counts as a part: "" and "device" give "/device".
    if (!first && !p.starts_with('/')) out += '/';
    out += p;
    first = false;
  }
  return out;
}

std::string GetErrorMessage(int status, std::string_view body) {
  if (status == 400) {
    // The false turns exceptions off: malformed text yields a discarded value, is_object() is then
    // false, and the whole body is returned.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
      auto err = doc.find("error");
      if (err != doc.end() && err->is_object()) {
        auto msg = err->find("message");
        if (msg != err->end() && msg->is_string()) {
          std::string_view text = msg->get_ref<const std::string&>();
          if (text.starts_with(kInvalidInputPrefix)) text.remove_prefix(kInvalidInputPrefix.size());
          // The view points into doc, so the text must be copied before doc is destroyed.
          return std::string(text);
        }
      }
    }
  }
  return std::string(body);
}

Answer Request(const Context* ctx, std::string_view origin, std::string_view method, std::string_view path,
               std::string_view body) {
  std::optional<Context::CancelFunc> cancel;
  // Declared outside the if because ctx may point to it until the exchange is over.
  Context own;
  if (ctx == nullptr) {
    auto [c, f] = Context::WithTimeout(Context(), kDefaultDeadline);
    own = c;
    cancel = f;
    ctx = &own;
  }
  const std::string url = PathJoin({OriginBase(origin), path});
  Answer a;
  // The empty method needs its own test, since IsBadTarget finds nothing wrong with an empty
  // string.
  if (method.empty() || IsBadTarget(url) || IsBadTarget(method)) {
    a.status = 400;
    a.error = Errorf("net/http: invalid request {} {}", method, url);
  } else {
    UnixHttpClient client(RootPath(kCoreSocketPath));
    HttpRequest req{.method = std::string(method),
                    .url = url,
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::string(body),
                    .timeout = kClientTimeout};
    auto r = client.Do(req, *ctx);
    if (!r) {
      a.status = 500;
      a.error = r.error();
    } else {
      a.status = r->status;
      a.body = std::move(r->body);
      // Reads a.body, so it has to come after the move out of the response.
      if (a.status < 200 || a.status > 299) a.error = Error::New(GetErrorMessage(a.status, a.body));
    }
  }
  // Ends only the context made here; a caller's context stays the caller's to cancel. No branch
  // above returns early, so this is reached after a refused target too.
  if (cancel) (*cancel)();
  return a;
}

}  // namespace orvel::edge::edgef::api
