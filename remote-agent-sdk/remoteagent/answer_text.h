// How the SDK reads a cloud's answer and shows it in logs and errors without its secrets.
//
//   constexpr std::string_view kRegisterSecrets[] = {"privateKey", "enrollmentPK"};
//   nlohmann::json answer = ParseAnswer(body);        // discarded when not usable JSON
//   log.Debug("register response: {}", LoggableAnswer(body, answer, kRegisterSecrets));
//   return Fail(Errorf("failed, http:{{code:{}, payload:{}, ...", status,
//                      RedactedAnswer(body, answer, kRegisterSecrets)));
//
// Private keys the cloud hands out travel in named members ("enrollmentPK",
// "privateKey"); those members are left out wherever they nest. Text that is not JSON is
// never searched member by member: when it holds a PEM private key at all, it is not
// shown.
//
// Plain functions of their arguments; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvel::sdk::remoteagent {

// The names of the members that hold secrets.
using SecretMembers = std::span<const std::string_view>;

// The answer's text as JSON; text that does not parse, or that nests deeper than
// kMaxAnswerDepth (records.h), reads as a discarded value, which holds no members.
nlohmann::json ParseAnswer(std::string_view body);

// For debug lines: the parsed answer written compactly without the `secrets` members;
// text that is not JSON by its first 1024 bytes.
std::string LoggableAnswer(std::string_view body, const nlohmann::json& parsed, SecretMembers secrets);

// For error texts: the body exactly as it came, unless it carries a secret; then as
// LoggableAnswer shows it.
std::string RedactedAnswer(std::string_view body, const nlohmann::json& parsed, SecretMembers secrets);

}  // namespace orvel::sdk::remoteagent
