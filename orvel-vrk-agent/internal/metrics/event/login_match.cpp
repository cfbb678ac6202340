#include "orvel-vrk-agent/internal/metrics/event/login_match.h"

#include <fmt/format.h>

#include "orvel-vrk-agent/internal/metrics/event/catalogue.h"

namespace orvel::agent::event {
namespace {

bool IsWord(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The length of the longest run of word bytes at `pos`.
size_t WordRun(std::string_view s, size_t pos) {
  size_t n = 0;
  while (pos + n < s.size() && IsWord(s[pos + n])) ++n;
  return n;
}
size_t NonSpaceRun(std::string_view s, size_t pos) {
  size_t n = 0;
  while (pos + n < s.size() && !IsSpace(s[pos + n])) ++n;
  return n;
}

// The start of the last occurrence of `key` at or after `from`; npos when none. A greedy
// ".*" before `key` tries the occurrences from the last one back.
size_t LastAtOrAfter(std::string_view s, std::string_view key, size_t from, size_t before = std::string_view::npos) {
  size_t j = s.rfind(key, before);
  return (j == std::string_view::npos || j < from) ? std::string_view::npos : j;
}
size_t PreviousAtOrAfter(std::string_view s, std::string_view key, size_t from, size_t j) {
  return j == 0 ? std::string_view::npos : LastAtOrAfter(s, key, from, j - 1);
}

// "<program>.*<key>(\w+) from (\S+)": the leftmost match starts at the first occurrence
// of the program's name (any later start only sees fewer candidates), and the greedy
// ".*" takes the last occurrence of `key` after it at which the rest matches. After a
// longest word run the next byte is not a word byte, so no shorter run can be followed
// by " from ": the user is always the longest run.
std::optional<LoginMatch> MatchUserFrom(std::string_view line, std::string_view program, std::string_view key,
                                        LoginKind kind) {
  size_t start = line.find(program);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t from = start + program.size();
  constexpr std::string_view kFrom = " from ";
  for (size_t j = LastAtOrAfter(line, key, from); j != std::string_view::npos;
       j = PreviousAtOrAfter(line, key, from, j)) {
    size_t user_at = j + key.size();
    size_t user_len = WordRun(line, user_at);
    if (user_len == 0) continue;
    size_t after = user_at + user_len;
    if (line.substr(after, kFrom.size()) != kFrom) continue;
    size_t addr_at = after + kFrom.size();
    size_t addr_len = NonSpaceRun(line, addr_at);
    if (addr_len == 0) continue;
    return LoginMatch{kind, std::string(line.substr(user_at, user_len)), std::string(line.substr(addr_at, addr_len))};
  }
  return std::nullopt;
}

// "login.*session opened for user (\w+)".
std::optional<LoginMatch> MatchLoginSuccess(std::string_view line) {
  size_t start = line.find("login");
  if (start == std::string_view::npos) return std::nullopt;
  const size_t from = start + 5;
  constexpr std::string_view kKey = "session opened for user ";
  for (size_t j = LastAtOrAfter(line, kKey, from); j != std::string_view::npos;
       j = PreviousAtOrAfter(line, kKey, from, j)) {
    size_t user_at = j + kKey.size();
    size_t user_len = WordRun(line, user_at);
    if (user_len > 0) return LoginMatch{LoginKind::kLoginSuccess, std::string(line.substr(user_at, user_len)), ""};
  }
  return std::nullopt;
}

// "login.*authentication failure(?:.*user=(\w+))?": the optional tail can always match
// empty, so the greedy ".*" settles on the last "authentication failure" and never
// backtracks; the preferred tail then takes the last "user=" after it that a word
// byte follows.
std::optional<LoginMatch> MatchLoginFailed(std::string_view line) {
  size_t start = line.find("login");
  if (start == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kKey = "authentication failure";
  size_t j = LastAtOrAfter(line, kKey, start + 5);
  if (j == std::string_view::npos) return std::nullopt;
  const size_t tail = j + kKey.size();
  constexpr std::string_view kUser = "user=";
  for (size_t u = LastAtOrAfter(line, kUser, tail); u != std::string_view::npos;
       u = PreviousAtOrAfter(line, kUser, tail, u)) {
    size_t user_len = WordRun(line, u + kUser.size());
    if (user_len > 0)
      return LoginMatch{LoginKind::kLoginFailed, std::string(line.substr(u + kUser.size(), user_len)), ""};
  }
  return LoginMatch{LoginKind::kLoginFailed, "", ""};
}

}  // namespace

std::optional<LoginMatch> MatchLoginLine(std::string_view line) {
  if (auto m = MatchUserFrom(line, "sshd", "Accepted password for ", LoginKind::kSSHAccepted)) return m;
  if (auto m = MatchUserFrom(line, "sshd", "Failed password for ", LoginKind::kSSHFailed)) return m;
  if (auto m = MatchLoginSuccess(line)) return m;
  return MatchLoginFailed(line);
}

sdk::remoteagent::Event LoginEvent(const LoginMatch& match) {
  switch (match.kind) {
    case LoginKind::kSSHAccepted:
      return MakeEvent(kLoginSuccess, fmt::format(kLoginSuccessSSHValue, match.user, match.address));
    case LoginKind::kSSHFailed:
      return MakeEvent(kLoginFailed, fmt::format(kLoginFailedSSHValue, match.user, match.address));
    case LoginKind::kLoginSuccess:
      return MakeEvent(kLoginSuccess, fmt::format(kLoginSuccessConsoleValue, match.user));
    case LoginKind::kLoginFailed:
      break;
  }
  return MakeEvent(kLoginFailed, fmt::format(kLoginFailedConsoleValue, match.user.empty() ? "unknown" : match.user));
}

}  // namespace orvel::agent::event
