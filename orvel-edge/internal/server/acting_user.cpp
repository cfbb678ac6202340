/*
 * Works out from a request's identity headers who is acting, and derives the keys and ranks by
 * which the servers share out their places. Names, ranks and stream verdicts come from three
 * replaceable callbacks guarded by lookup_mu. Each use copies the callback's shared pointer under
 * the mutex and calls it after unlocking, so a callback may itself install another, and a replaced
 * one lives until its last call ends. UseActingUser hooks the key, account and stream functions
 * into the server options, while PlatformToolsOfClient wraps the rest of the router chain.
 */
#include "orvel-edge/internal/server/acting_user.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/internal/validation/address.h"

namespace orvel::edge::server {

namespace {

std::mutex lookup_mu;
std::shared_ptr<const UserNameLookup> lookup;             // guarded by lookup_mu; null: default
std::shared_ptr<const AccountRankLookup> rank_lookup;     // guarded by lookup_mu; null: default
std::shared_ptr<const StreamBindingCheck> binding_check;  // guarded by lookup_mu; null: default

// strconv.Atoi: an optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // Parsing into an unsigned type accepts no sign here, so "+-5" is refused; the check on end
  // refuses trailing text such as "12a".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The magnitude of INT64_MIN is one more than INT64_MAX, so 9223372036854775808 is still
    // allowed after a minus sign.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated as unsigned, where wrapping is defined: for v = 5, 0 - v is 2^64 - 5, which converts
    // to -5. Negating a signed value would overflow for INT64_MIN.
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

void SetUserNameLookup(UserNameLookup fn) {
  std::lock_guard lock(lookup_mu);
  lookup = fn ? std::make_shared<const UserNameLookup>(std::move(fn)) : nullptr;
}

void SetAccountRankLookup(AccountRankLookup fn) {
  std::lock_guard lock(lookup_mu);
  rank_lookup = fn ? std::make_shared<const AccountRankLookup>(std::move(fn)) : nullptr;
}

void SetAdministratorLookup(AdministratorLookup fn) {
  // The lambda below is never empty, even around an empty function, so null has to be passed on
  // separately to restore the default.
  if (!fn) return SetAccountRankLookup(nullptr);
  SetAccountRankLookup(
      [fn = std::move(fn)](int64_t id) { return fn(id) ? web::Rank::kPrivileged : web::Rank::kOrdinary; });
}

void SetStreamBindingCheck(StreamBindingCheck fn) {
  std::lock_guard lock(lookup_mu);
  binding_check = fn ? std::make_shared<const StreamBindingCheck>(std::move(fn)) : nullptr;
}

int64_t GetUserID(const web::Request& req) { return ParseInt(req.Header("X-Auth-Uid")).value_or(0); }

std::string GetUserName(const web::Request& req) {
  if (std::string name = req.Header("X-Auth-Servicename"); !name.empty()) return name;
  if (std::string name = req.Header("X-Auth-Username"); !name.empty()) return name;
  if (auto id = ParseInt(req.Header("X-Auth-Uid"))) {
    std::shared_ptr<const UserNameLookup> fn;
    {
      std::lock_guard lock(lookup_mu);
      fn = lookup;
    }
    if (fn) {
      // A failed lookup is not reported; the name falls through to "System".
      if (Result<std::string> name = (*fn)(*id); name) return *name;
    }
  }
  return "System";
}

std::string GetUserOrigin(const web::Request& req) { return req.Header("X-Real-IP"); }

std::string GetApiTokenID(const web::Request& req) { return req.Header(kApiTokenIDHeader); }

std::string GetSessionID(const web::Request& req) { return req.Header(kSessionIDHeader); }

web::StreamCheck StreamGrant(const web::Request& req) {
  auto uid = ParseInt(req.Header("X-Auth-Uid"));
  if (!uid) return nullptr;
  StreamBinding binding{.uid = *uid, .session_id = GetSessionID(req), .token_id = GetApiTokenID(req), .uri = {}};
  if (binding.session_id.empty() && binding.token_id.empty()) return nullptr;
  // Decided by the header's presence, so one that is present but empty is still used instead of
  // the target.
  binding.uri = req.headers.Has("X-Original-URI") ? req.Header("X-Original-URI") : req.target;
  // The closure owns its copy of the binding, as it is called after this function has returned. It
  // fetches the judge at each check, so a newly installed one also applies to streams already
  // running.
  return [binding = std::move(binding)] {
    std::shared_ptr<const StreamBindingCheck> fn;
    {
      std::lock_guard lock(lookup_mu);
      fn = binding_check;
    }
    // Nothing here can tell whether the session or token still lives: the stream ends
    // rather than outlive it unseen.
    return fn && (*fn)(binding);
  };
}

std::string AccountClient(const web::Request& req) {
  auto id = ParseInt(req.Header("X-Auth-Uid"));
  // The key is built from the parsed number, so "5", "+5" and "005" all give "account 5".
  return id ? "account " + std::to_string(*id) : std::string();
}

std::string StreamClient(const web::Request& req) {
  std::string account = AccountClient(req);
  return account.empty() ? "pid " + std::to_string(req.peer_pid) : account;
}

std::string SourceClient(const web::Request& req) {
  const std::string address = req.Header("X-Real-IP");
  if (address.empty()) return "pid " + std::to_string(req.peer_pid);
  if (auto ip = validation::ParseIP(address)) {
    // An IPv4 address sits in the last four of the 16 bytes. For IPv6, the first eight are joined
    // in pairs: 0x20 and 0x01 give 0x20 << 8 | 0x01 = 0x2001, so all hosts of one /64 share a key.
    const auto& b = ip->bytes;
    if (ip->IsIPv4()) return fmt::format("address {}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // One host of an IPv6 network commonly holds its whole /64.
    return fmt::format("address {:x}:{:x}:{:x}:{:x}::/64", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                       b[6] << 8 | b[7]);
  }
  // nginx writes an address; other text comes only from a local program, and must not
  // make the tables keyed by it large.
  return "address " + address.substr(0, kSourceAddressLength);
}

web::Rank AccountRank(const web::Request& req) {
  auto id = ParseInt(req.Header("X-Auth-Uid"));
  // Without a readable id, or with no lookup installed, the answer is the lowest rank, so a
  // failure here grants no reserved place.
  if (!id) return web::Rank::kOrdinary;
  std::shared_ptr<const AccountRankLookup> fn;
  {
    std::lock_guard lock(lookup_mu);
    fn = rank_lookup;
  }
  return fn ? (*fn)(*id) : web::Rank::kOrdinary;
}

bool ActsForAdministrator(const web::Request& req) { return AccountRank(req) == web::Rank::kPrivileged; }

web::AnswerClient LongAnswerClient(const web::Request& req) {
  return {.key = StreamClient(req), .rank = AccountRank(req)};
}

cmdutils::ToolClient PlatformToolsClient(const web::Request& req) {
  web::AnswerClient who = LongAnswerClient(req);
  cmdutils::ToolRank rank = cmdutils::ToolRank::kOrdinary;
  if (who.rank == web::Rank::kPrivileged) {
    rank = cmdutils::ToolRank::kPrivileged;
  } else if (who.rank == web::Rank::kOperator && web::MayChange(req.method)) {
    rank = cmdutils::ToolRank::kChange;
  }
  return {.key = std::move(who.key), .rank = rank, .unbounded = false, .stop = req.ctx.Token()};
}

void PlatformToolsOfClient(web::Context& c) {
  // Told only when a tool is to run: the account's rank is read from the account store.
  cmdutils::ToolClientScope scope([&c] { return PlatformToolsClient(c.req); });
  try {
    c.Next();
  } catch (const cmdutils::ToolsBusy& busy) {
    // Set before the throw, which leaves this function. Exceptions other than ToolsBusy pass
    // through unchanged.
    c.res.headers.Set("Retry-After", std::to_string(cmdutils::kToolsRetryAfterSeconds));
    throw HttpError(503, busy.what());
  }
}

void UseActingUser(web::ServerOptions& options) {
  options.answer_client = LongAnswerClient;
  options.slot_account = AccountClient;
  options.stream_grant = StreamGrant;
}

}  // namespace orvel::edge::server
