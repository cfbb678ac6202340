#include "remote-agent-sdk/remoteagent/answer_text.h"

#include <fmt/format.h>

#include "common/jsonread.h"
#include "remote-agent-sdk/remoteagent/records.h"

namespace orvel::sdk::remoteagent {
namespace {

// Text that is not JSON is logged by its head only.
constexpr size_t kMaxLoggedText = 1024;
// What every PEM private key's first line holds ("-----BEGIN PRIVATE KEY-----",
// "-----BEGIN EC PRIVATE KEY-----", ...).
constexpr std::string_view kPemKeyMark = "PRIVATE KEY-----";

bool IsSecret(std::string_view name, SecretMembers secrets) {
  for (std::string_view s : secrets) {
    if (name == s) return true;
  }
  return false;
}

// Recursion is bounded: ParseAnswer refuses text nested deeper than kMaxAnswerDepth.
bool HoldsSecret(const nlohmann::json& j, SecretMembers secrets) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (IsSecret(k, secrets) || HoldsSecret(v, secrets)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (HoldsSecret(v, secrets)) return true;
    }
  }
  return false;
}

void DropSecrets(nlohmann::json& j, SecretMembers secrets) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (IsSecret(it.key(), secrets)) {
        it = j.erase(it);
      } else {
        DropSecrets(*it, secrets);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) DropSecrets(v, secrets);
  }
}

}  // namespace

nlohmann::json ParseAnswer(std::string_view body) {
  if (JsonDeeperThan(body, kMaxAnswerDepth)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(body, nullptr, false);
}

std::string LoggableAnswer(std::string_view body, const nlohmann::json& parsed, SecretMembers secrets) {
  if (parsed.is_discarded()) {
    if (body.find(kPemKeyMark) != std::string_view::npos) {
      return fmt::format("({} bytes, not JSON, holding a private key: not shown)", body.size());
    }
    return body.size() <= kMaxLoggedText ? std::string(body) : fmt::format("{}...", body.substr(0, kMaxLoggedText));
  }
  nlohmann::json copy = parsed;
  DropSecrets(copy, secrets);
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RedactedAnswer(std::string_view body, const nlohmann::json& parsed, SecretMembers secrets) {
  const bool secret =
      parsed.is_discarded() ? body.find(kPemKeyMark) != std::string_view::npos : HoldsSecret(parsed, secrets);
  return secret ? LoggableAnswer(body, parsed, secrets) : std::string(body);
}

}  // namespace orvel::sdk::remoteagent
