// Login: trades the cloud account for the bearer token that enrolment sends, with a POST
// to "https://<host>/api/vrk/login", retried with back-off (5 s first, x1.5 up to 30 s,
// varied by half either way) for up to 3 minutes.
//
//   auto token = credential::Login(cfg.VRKServer.Host, account.Email, account.Password,
//                                  skip_verify ? std::nullopt : std::optional(ca_pem), {.ctx = ctx});
//   if (!token) return Fail(token.error());   // vrkerr::ErrLoginFailed itself on 400 or 401
//
// With certificate data, the server must chain to one of its certificates (no other
// trust anchor) over TLS 1.2 or later; without, the server is not verified. The token is
// returned only: it is never logged, stored or put into an error text. Safe from any
// thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "orvel-vrk-agent/internal/helper/backoff/backoff.h"
#include "orvel-vrk-agent/internal/log/log.h"

namespace orvel::agent::credential {

struct LoginRequest {
  std::string Email;     // "email"
  std::string Password;  // "password"
};

struct LoginResponse {
  struct {
    std::string Token;  // "token"
  } Data;               // "data"
};

// The cloud's answer to a login, read as the JSON rules of common/jsonread.h say; an
// answer nested deeper than 64 levels is refused unread.
[[nodiscard]] Result<LoginResponse> UnmarshalLoginResponse(std::string_view body);

struct LoginOptions {
  // Ends the retrying early (a stop of the agent); its error is then returned.
  Context ctx{};
  backoff::Policy policy{.initial = std::chrono::seconds(5),
                         .max = std::chrono::seconds(30),
                         .max_elapsed = std::chrono::minutes(3)};
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  const backoff::Timing* timing = nullptr;  // nullptr: the real clock
  const log::Entry* log = nullptr;          // nullptr: source "app"
};

// The token (an empty or absent one is taken as it is). Errors: vrkerr::ErrLoginFailed
// itself when the cloud answers 400 or 401; otherwise the last attempt's error when the
// schedule runs out: the request's own ("Post \"https://...\": dial tcp ..."), the
// answer's decoding error, or "login failed by status %d, retrying...".
[[nodiscard]] Result<std::string> Login(std::string_view host, std::string_view email, std::string_view password,
                                        const std::optional<std::string>& certificate,
                                        const LoginOptions& opts = {});

}  // namespace orvel::agent::credential
