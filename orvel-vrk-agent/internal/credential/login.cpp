/*
 * Logs in to the cloud over HTTPS and hands back the token from its answer. Login builds the
 * request and the TLS settings once, then lets the back-off helper call one attempt after another.
 * Each attempt sorts its outcome into a token, a permanent refusal that ends the loop, or an
 * ordinary error that is retried. A 200 answer goes through UnmarshalLoginResponse, whose errors
 * count as retryable too.
 */
#include "orvel-vrk-agent/internal/credential/login.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/jsonread.h"
#include "common/jsonwrite.h"
#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/crypto/crypto.h"
#include "orvel-vrk-agent/internal/vrkerr/vrkerr.h"
#include "remote-agent-sdk/httpwrap/httpwrap.h"

namespace orvel::agent::credential {
namespace {

namespace httpwrap = sdk::httpwrap;

// Deeper answers are refused before parsing: the parser recurses once per level.
constexpr size_t kMaxAnswerDepth = 64;

std::string MarshalLoginRequest(const LoginRequest& r) {
  // ordered_json keeps the keys as listed, so email comes before password in the body.
  return JsonMarshal(nlohmann::ordered_json{{"email", r.Email}, {"password", r.Password}});
}

}  // namespace

Result<LoginResponse> UnmarshalLoginResponse(std::string_view body) {
  if (JsonDeeperThan(body, kMaxAnswerDepth)) return Fail(Error::New("json: exceeded max depth"));
  auto doc = ParseJson(body);
  if (!doc) return Fail(doc.error());
  LoginResponse out;
  JsonRecord r(*doc, "LoginResponse");
  r.Field("data", [&](const nlohmann::json& data) -> Status {
    JsonRecord d(data, "LoginResponse.data");
    d.Field("token", out.Data.Token);
    // Returning the inner record's result hands its error to the outer one, where r.Finish()
    // reports it: a numeric token fails as "LoginResponse.data.token".
    return d.Finish();
  });
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return out;
}

Result<std::string> Login(std::string_view host, std::string_view email, std::string_view password,
                          const std::optional<std::string>& certificate, const LoginOptions& opts) {
  static const log::Entry kAppLog("app");
  const log::Entry& log = opts.log != nullptr ? *opts.log : kAppLog;

  // One set of TLS settings and one request for every attempt.
  httpwrap::TlsOptions tls{.verify = certificate.has_value(),
                           .ca_pem = certificate.value_or(""),
                           .system_roots = false};
  httpwrap::Request req{.method = "POST",
                        .url = fmt::format("https://{}/api/vrk/login", host),
                        .payload = MarshalLoginRequest({std::string(email), std::string(password)}),
                        .headers = {{"Content-Type", "application/json"}},
                        .timeout = opts.request_timeout};
  // Declared after req, so it runs first on the way out, while the payload still exists.
  crypto::WipeOnExit wipe_payload(req.payload);

  auto attempt = [&]() -> backoff::Attempt<std::string> {
    auto answer = httpwrap::Do(req, tls);
    if (!answer) return Fail(answer.error());
    if (answer->status == 200) {
      // The status can arrive although reading the body failed; this must come before decoding a
      // partial body.
      if (answer->body_error) return Fail(*answer->body_error);
      auto decoded = UnmarshalLoginResponse(answer->body);
      if (!decoded) return Fail(decoded.error());
      return std::move(decoded->Data.Token);
    }
    // The same credentials would be refused again, so these two statuses stop the retrying.
    if (answer->status == 400 || answer->status == 401) return backoff::Permanent(vrkerr::ErrLoginFailed);
    log.Debug("login failed by status {}, body: {}", answer->status, answer->body);
    return Fail(Errorf("login failed by status {}, retrying...", answer->status));
  };
  auto notify = [&](const Error& err, backoff::Duration wait) {
    log.Debug("timeout to login to VRK server: {}, retrying in {}", err, DurationText(wait));
  };
  return backoff::Retry<std::string>(opts.ctx, opts.policy, attempt, notify,
                                     opts.timing != nullptr ? *opts.timing : backoff::Timing::Real());
}

}  // namespace orvel::agent::credential
