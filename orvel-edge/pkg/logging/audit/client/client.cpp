#include "orvel-edge/pkg/logging/audit/client/client.h"

#include <memory>
#include <mutex>

#include "common/jsonread.h"
#include "common/root.h"
#include "common/unix_http_client.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/pkg/logging/audit/models/audit_const.h"

namespace orvel::edge::audit::client {
namespace {

constexpr std::string_view kSystemSource = "System";
constexpr std::string_view kAnonymousSource = "Anonymous";

// The text of a message argument; a JSON detail is always passed as text.
std::string ArgText(const FormatArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg.value())) return *s;
  return models::FormatMessage("%v", {arg});
}

// The client of the audit socket. It keeps one connection open between posts, so that
// a post costs one request rather than a connection set-up and tear-down on both
// sides; the connection is made anew when the service has closed it. Made again when
// the socket's path changes (a test's root).
std::shared_ptr<const UnixHttpClient> AuditSocketClient() {
  static std::mutex mu;
  static std::shared_ptr<const UnixHttpClient> client;
  std::string path = RootPath(kAuditSocketPath);
  std::lock_guard lock(mu);
  if (!client || client->socket_path() != path) client = std::make_shared<const UnixHttpClient>(path, 1);
  return client;
}

}  // namespace

void PostByUser(const web::Request* req, std::string_view auditId, const Detail& detail,
                std::initializer_list<FormatArg> args) {
  std::string source(kAnonymousSource);
  std::string source_ip;
  if (req != nullptr) {
    source = server::GetUserName(*req);
    source_ip = server::GetUserOrigin(*req);
    // An act done with an API token names its owner as the source and the token here.
    if (std::string token = server::GetApiTokenID(*req); !token.empty()) {
      Detail with_token = detail.is_object() ? detail : Detail::object();
      with_token[std::string(kApiTokenDetailKey)] = std::move(token);
      (void)post(auditId, source, source_ip, with_token, std::span<const FormatArg>(args.begin(), args.size()));
      return;
    }
  }
  (void)post(auditId, source, source_ip, detail, std::span<const FormatArg>(args.begin(), args.size()));
}

void PostByUser(const web::Context& c, std::string_view auditId, const Detail& detail,
                std::initializer_list<FormatArg> args) {
  PostByUser(&c.req, auditId, detail, args);
}

Status Post(std::string_view auditId, std::span<const FormatArg> args) {
  if (args.size() < 2) return post(auditId, kSystemSource, "", Detail(), args);
  Detail detail;
  auto parsed = ParseJson(ArgText(args[1]));
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to unmarshal detail: {}", parsed.error()));
  if (!parsed->is_object() && !parsed->is_null()) {
    const Error cause = ValueReadError(JsonTypeName(*parsed), ValueKind::kObject);
    return Fail(Wrap(cause, "failed to unmarshal detail: {}", cause));
  }
  detail = std::move(*parsed);
  return post(auditId, kSystemSource, "", detail, args.first(1));
}

Status post(std::string_view auditId, std::string_view source, std::string_view sourceIp, const Detail& detail,
            std::span<const FormatArg> args) {
  auto entry = models::DefaultCatalogue().Lookup(auditId);
  if (!entry) return Fail(ErrAuditIdNotFound);
  models::PostEntry p;
  p.auditId = auditId;
  p.source = source;
  p.sourceIp = sourceIp;
  // A format posted without arguments goes out as written, placeholders included.
  p.message = !entry->messageF.empty() && !args.empty() ? models::FormatMessage(entry->messageF, args)
                                                        : entry->messageF;
  if (detail.is_object() && !detail.empty()) p.detail = models::JsonText(detail);
  return postRaw(p);
}

Status postRaw(const models::PostEntry& entry) {
  HttpRequest req;
  req.method = "POST";
  req.url = "http://_/audits";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = models::JsonText(entry.ToJson());
  // The whole post, a reconnection included, is bounded by this.
  req.timeout = kPostTimeout;
  auto res = AuditSocketClient()->Do(req);
  if (!res) return Fail(Wrap(res.error(), "client do request failed.(error:{})", res.error()));
  if (res->status != 200) return Fail(Errorf("client do request failed.(return code:{})", res->status));
  return {};
}

}  // namespace orvel::edge::audit::client
