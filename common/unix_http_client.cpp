#include "common/unix_http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/text_forms.h"
#include "common/strings.h"

namespace orvel {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the operation word of the error texts callers log.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = AsciiLower(op[i]);
  return op;
}

struct Transfer {
  HttpResponse resp;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  uint64_t max_body = 0;
  uint64_t received = 0;
  bool got_headers = false;
  bool stopped = false;    // the callback asked to stop
  bool too_large = false;  // max_body passed
};

size_t OnBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->received += len;
  if (t->max_body > 0 && t->received > t->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->on_chunk != nullptr) {
    if (len > 0 && !(*t->on_chunk)(std::string_view(p, len))) {
      t->stopped = true;
      return 0;
    }
  } else {
    t->resp.body.append(p, len);
  }
  return len;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after "100 Continue" or a redirect) replaces the last one's fields.
    t->resp.headers.clear();
    return size * n;
  }
  std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {
    t->got_headers = true;
    return size * n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(TrimSpace(trimmed.substr(0, colon))),
                                 std::string(TrimSpace(trimmed.substr(colon + 1))));
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Result<HttpResponse> Perform(const std::string& socket_path, const HttpRequest& req, const Context* ctx,
                             const std::function<bool(std::string_view)>* on_chunk) {
  GlobalInit();
  std::string op = OpName(req.method.empty() ? "GET" : req.method);
  auto fail = [&](std::string_view what) { return Fail(Errorf("{} {}: {}", op, Quote(req.url), what)); };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("cannot initialise libcurl");
  CURL* e = easy.get();

  Transfer t;
  t.on_chunk = on_chunk;
  t.max_body = req.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string method = req.method.empty() ? "GET" : req.method;
  bool has_type = false, has_expect = false, has_accept = false;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) {
    has_type = has_type || EqualFold(k, "Content-Type");
    has_expect = has_expect || EqualFold(k, "Expect");
    has_accept = has_accept || EqualFold(k, "Accept");
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl's own defaults that the daemon's peers do not send.
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (req.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  bool send_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (ctx != nullptr && ctx->Done()) {
    Error why = ctx->Err().value_or(ErrContextCanceled);
    return Fail(Wrap(why, "{} {}: {}", op, Quote(req.url), why));
  }
  curl_multi_add_handle(multi.get(), e);
  std::optional<std::stop_callback<std::function<void()>>> wake;
  CURLM* m = multi.get();
  if (ctx != nullptr) wake.emplace(ctx->Token(), std::function<void()>([m] { curl_multi_wakeup(m); }));

  bool ended = false;
  std::optional<std::string> multi_error;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (ctx != nullptr && ctx->Done()) {
      ended = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multi_error = curl_multi_strerror(mc);
      break;
    }
    if (ctx != nullptr && ctx->Done()) {
      ended = true;
      break;
    }
  }
  CURLcode result = CURLE_OK;
  if (!ended && !multi_error) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  wake.reset();  // no wake-up may touch the multi handle from here on
  curl_multi_remove_handle(m, e);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);

  if (ended) {
    Error why = ctx->Err().value_or(ErrContextCanceled);
    return Fail(Wrap(why, "{} {}: {}", op, Quote(req.url), why));
  }
  if (multi_error) return fail(*multi_error);
  if (t.too_large) return fail("http: response body too large");
  if (result == CURLE_WRITE_ERROR && t.stopped) return std::move(t.resp);
  switch (result) {
    case CURLE_OK:
      return std::move(t.resp);
    case CURLE_OPERATION_TIMEDOUT:
      return Fail(Wrap(ErrDeadlineExceeded, "{} {}: {} ({})", op, Quote(req.url), ErrDeadlineExceeded,
                       t.got_headers ? "Client.Timeout or context cancellation while reading body"
                                     : "Client.Timeout exceeded while awaiting headers"));
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno != 0) {
        return fail(fmt::format("dial unix {}: connect: {}", socket_path, ErrnoText(static_cast<int>(os_errno))));
      }
      return fail(fmt::format("dial unix {}: connect: {}", socket_path, errbuf[0] ? errbuf : "connection refused"));
    }
    case CURLE_GOT_NOTHING:
      return fail("EOF");
    case CURLE_PARTIAL_FILE:
      return fail("unexpected EOF");
    default:
      return fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
  }
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

Result<HttpResponse> UnixHttpClient::Do(const HttpRequest& req) const {
  return Perform(socket_path_, req, nullptr, nullptr);
}

Result<HttpResponse> UnixHttpClient::Do(const HttpRequest& req, const Context& ctx) const {
  return Perform(socket_path_, req, &ctx, nullptr);
}

Result<HttpResponse> UnixHttpClient::Stream(const HttpRequest& req, const Context& ctx,
                                            const std::function<bool(std::string_view)>& on_chunk) const {
  return Perform(socket_path_, req, &ctx, &on_chunk);
}

}  // namespace orvel
